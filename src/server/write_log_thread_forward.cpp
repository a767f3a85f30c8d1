#include <cstring>
#include <string>

#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/os_log.h"
#include "norvlogger/os_thread.h"
#include "norvlogger/write_log_thread.h"
#include "os/os_guid.h"
#include "os/os_string.h"
#include "records/log_message_text.h"

namespace {

const char kDefaultHost[] = "Default";
const int kNoText = -10000;
const int kTries = 3;
const unsigned int kMessagePauseMs = 10;
const unsigned int kSettingsPauseMs = 5;
const size_t kMaxPayloadText = 2147483647u;
// A frame buffer this large is not kept for the next record.
const size_t kKeepFrame = 1024 * 1024;

// The frame and the diagnostic line are rebuilt for every record; sends run
// only on a writer's own thread, so one buffer per thread is reused.
thread_local std::string t_frame;
thread_local std::string t_line;

bool IsMessage(const CLogObject* record) {
  return record->LogObjType() == LOGMSG;
}

}  // namespace

CCheckLSStatusThread* CWriteLogThread::GetServerThread(const char* name) {
  const char* key = name != nullptr ? name : kDefaultHost;
  CMonitoredSectionLock lock(monitorLock_);
  for (CCheckLSStatusThread* monitor : *monitorTable_) {
    if (COsString::Compare(monitor->HostName(), key, true) == 0) {
      return monitor;
    }
  }
  return nullptr;
}

void CWriteLogThread::SetServerThread(CLogSettings* settings) {
  if (settings == nullptr) return;
  const char* key =
      settings->HostName() != nullptr ? settings->HostName() : kDefaultHost;
  CMonitoredSectionLock lock(monitorLock_);
  for (auto it = monitorTable_->begin(); it != monitorTable_->end(); ++it) {
    if (COsString::Compare((*it)->HostName(), key, true) == 0) {
      CCheckLSStatusThread* old = *it;
      monitorTable_->erase(it);
      // Waits for the old monitor's running test cycle.
      old->Stop();
      delete old;
      break;
    }
  }
  CCheckLSStatusThread* monitor = nullptr;
  try {
    monitor = new CCheckLSStatusThread(COsGuid::NewGuid().c_str(), settings);
    monitorTable_->push_back(monitor);
  } catch (...) {
    delete monitor;
    return;
  }
  monitor->Start();
}

// Sends t_frame, whose payload follows room for the header, as one frame of
// `frameType`; the buffer is kept for the next frame unless it grew large.
static int SendFrame(CLogSocket& socket, unsigned int frameType) {
  const size_t length = t_frame.size() - CLogSocket::kHeaderSize;
  int result = kNoText;
  if (length <= kMaxPayloadText) {
    CLogSocket::PutHeader(&t_frame[0], static_cast<unsigned int>(length),
                          frameType);
    result = static_cast<int>(socket.SendData(
        t_frame.data(), static_cast<unsigned int>(t_frame.size())));
  }
  if (t_frame.capacity() > kKeepFrame) std::string().swap(t_frame);
  return result;
}

int CWriteLogThread::SendLogMessage(CLogObjectMessage* message) {
  if (message == nullptr) return kNoText;
  try {
    // The element is written straight into the frame, byte for byte what
    // SerializeToMemory gives, without building a document per message.
    t_frame.assign(CLogSocket::kHeaderSize, '\0');
    if (!norvrecords::AppendLogMessageXml(*message, t_frame)) return kNoText;
    return SendFrame(serverSocket_, LOGFRAME_MESSAGE);
  } catch (...) {
    std::string().swap(t_frame);
    return kNoText;
  }
}

int CWriteLogThread::SendLogConfig(CLogSettings* settings) {
  if (settings == nullptr) return kNoText;
  char* text = nullptr;
  settings->SerializeToMemory(&text);
  if (text == nullptr) return kNoText;
  int result = kNoText;
  try {
    t_frame.assign(CLogSocket::kHeaderSize, '\0');
    t_frame.append(text);
    result = SendFrame(serverSocket_, LOGFRAME_SETTINGS);
  } catch (...) {
    std::string().swap(t_frame);
  }
  delete[] text;
  return result;
}

size_t CWriteLogThread::ForwardRecords(LogList& batch, size_t position,
                                       CLogSettings* settings,
                                       CCheckLSStatusThread* monitor) {
  int tries = 0;
  size_t current = position;
  for (;;) {
    if (serverSocket_.ConnectToLogServer(settings) != 0) {
      ++tries;
    } else {
      bool failed = false;
      bool lastWasMessage = true;
      while (current < batch.size()) {
        CLogObject* record = batch[current];
        if (record == nullptr) {
          ++current;
          continue;
        }
        const bool isMessage = IsMessage(record);
        bool sent = false;
        bool unsendable = false;
        try {
          if (isMessage) {
            CLogObjectMessage* message =
                dynamic_cast<CLogObjectMessage*>(record);
            if (message == nullptr) {
              unsendable = true;
            } else {
              // The server hears this host's settings before its first
              // message since the monitor last found it unreachable.
              if (monitor->PreviousLogServerStatus() != LOGSERVER_REACHABLE &&
                  SendLogConfig(settings) > 0) {
                monitor->PreviousLogServerStatus(LOGSERVER_REACHABLE);
                tries = 0;
              }
              if (SendLogMessage(message) > 0) {
                sent = true;
                t_line.clear();
                if (!message->AppendLogData(t_line)) t_line.assign(" ");
                COsLog::GetInstance()->WriteLogToPort(t_line);
              }
            }
          } else {
            CLogSettings* settingsRecord = dynamic_cast<CLogSettings*>(record);
            if (settingsRecord == nullptr) {
              unsendable = true;
            } else if (SendLogConfig(settingsRecord) > 0) {
              sent = true;
            }
          }
        } catch (...) {
          // Counted as a failed send: the record is tried again.
        }
        if (sent || unsendable) {
          // A record whose class does not match its kind is not written
          // locally either.
          if (sent) tries = 0;
          delete record;
          batch[current] = nullptr;
          lastWasMessage = isMessage;
          ++current;
          continue;
        }
        ++tries;
        serverSocket_.ShutDown();
        COsThread::Sleep(isMessage ? kMessagePauseMs : kSettingsPauseMs);
        failed = true;
        break;
      }
      if (!failed) {
        serverSocket_.ShutDown();
        COsThread::Sleep(lastWasMessage ? kMessagePauseMs : kSettingsPauseMs);
        return batch.size();
      }
    }
    if (tries < kTries) continue;
    CLogObject* record = batch[current];
    try {
      WriteLocally(record);
    } catch (...) {
    }
    delete record;
    batch[current] = nullptr;
    return current + 1;
  }
}
