#include "server/log_server_link.h"

#include <cstring>

#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/os_log.h"
#include "norvlogger/os_thread.h"
#include "os/os_guid.h"
#include "os/os_string.h"
#include "records/log_message_text.h"
#include "records/log_names.h"

namespace {

const int kNoText = -10000;
const int kTries = 3;
const unsigned int kMessagePauseMs = 10;
const unsigned int kSettingsPauseMs = 5;
const size_t kMaxPayloadText = 2147483647u;
// A frame buffer this large is not kept for the next record.
const size_t kKeepFrame = 1024 * 1024;

bool IsMessage(const CLogObject* record) {
  return record->LogObjType() == LOGMSG;
}

}  // namespace

CLogServerLink::CLogServerLink() {}

CLogServerLink::~CLogServerLink() {
  for (CCheckLSStatusThread* monitor : monitors_) delete monitor;
  monitors_.clear();
  socket_.ShutDown();
}

CCheckLSStatusThread* CLogServerLink::GetServerThread(const char* name) {
  const char* key = name != nullptr ? name : norvnames::kDefaultHostName;
  CMonitoredSectionLock lock(monitorLock_);
  for (CCheckLSStatusThread* monitor : monitors_) {
    if (COsString::Compare(monitor->HostName(), key, true) == 0) {
      return monitor;
    }
  }
  return nullptr;
}

void CLogServerLink::SetServerThread(const CLogSettings* settings) {
  if (settings == nullptr) return;
  const char* key = settings->HostName() != nullptr
                        ? settings->HostName()
                        : norvnames::kDefaultHostName;
  CMonitoredSectionLock lock(monitorLock_);
  for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
    if (COsString::Compare((*it)->HostName(), key, true) == 0) {
      CCheckLSStatusThread* old = *it;
      monitors_.erase(it);
      // Waits for the old monitor's running test cycle.
      old->Stop();
      delete old;
      break;
    }
  }
  CCheckLSStatusThread* monitor = nullptr;
  try {
    monitor = new CCheckLSStatusThread(COsGuid::NewGuid().c_str(), settings);
    monitors_.push_back(monitor);
  } catch (...) {
    delete monitor;
    return;
  }
  monitor->Start();
}

void CLogServerLink::StopMonitors() {
  CMonitoredSectionLock lock(monitorLock_);
  for (CCheckLSStatusThread* monitor : monitors_) monitor->Stop();
}

int CLogServerLink::SendFrame(unsigned int frameType) {
  const size_t length = frame_.size() - CLogSocket::kHeaderSize;
  int result = kNoText;
  if (length <= kMaxPayloadText) {
    CLogSocket::PutHeader(&frame_[0], static_cast<unsigned int>(length),
                          frameType);
    result = static_cast<int>(socket_.SendData(
        frame_.data(), static_cast<unsigned int>(frame_.size())));
  }
  if (frame_.capacity() > kKeepFrame) std::string().swap(frame_);
  return result;
}

int CLogServerLink::SendLogMessage(const CLogObjectMessage* message) {
  if (message == nullptr) return kNoText;
  try {
    // The element is written straight into the frame, byte for byte what
    // SerializeToMemory gives, without building a document per message.
    frame_.assign(CLogSocket::kHeaderSize, '\0');
    if (!norvrecords::AppendLogMessageXml(*message, frame_)) return kNoText;
    return SendFrame(LOGFRAME_MESSAGE);
  } catch (...) {
    std::string().swap(frame_);
    return kNoText;
  }
}

int CLogServerLink::SendLogConfig(CLogSettings* settings) {
  if (settings == nullptr) return kNoText;
  char* text = nullptr;
  settings->SerializeToMemory(&text);
  if (text == nullptr) return kNoText;
  int result = kNoText;
  try {
    frame_.assign(CLogSocket::kHeaderSize, '\0');
    frame_.append(text);
    result = SendFrame(LOGFRAME_SETTINGS);
  } catch (...) {
    std::string().swap(frame_);
  }
  delete[] text;
  return result;
}

size_t CLogServerLink::ForwardRecords(Records& batch, size_t position,
                                      CLogSettings* settings,
                                      CCheckLSStatusThread* monitor) {
  int tries = 0;
  size_t current = position;
  for (;;) {
    if (socket_.ConnectToLogServer(settings) != 0) {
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
                line_.clear();
                if (!message->AppendLogData(line_)) line_.assign(" \n");
                COsLog::GetInstance()->WriteLogToPort(line_);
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
        socket_.ShutDown();
        COsThread::Sleep(isMessage ? kMessagePauseMs : kSettingsPauseMs);
        failed = true;
        break;
      }
      if (!failed) {
        socket_.ShutDown();
        COsThread::Sleep(lastWasMessage ? kMessagePauseMs : kSettingsPauseMs);
        return batch.size();
      }
    }
    // The record at `current` goes to the local files.
    if (tries >= kTries) return current;
  }
}
