#include "server/log_server_link.h"

#include <chrono>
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
const unsigned int kStatusPauseMs = 100;
const unsigned int kStatusSliceMs = 10;
// A stopping writer waits this long for an undetermined monitor: a server
// that answers decides within milliseconds.
const long long kStopWaitNs = 1000LL * 1000 * 1000;
const int kSendTimedOut = -2;

long long SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A monitor made from settings without a host name is "Default"'s.
const char* MonitorKey(const char* name) {
  return name != nullptr ? name : norvnames::kDefaultHostName;
}

void MarkUnreachable(CCheckLSStatusThread* monitor) {
  // Until its next successful test; the settings go out again after it.
  monitor->PreviousLogServerStatus(LOGSERVER_UNREACHABLE);
  monitor->LogServerStatus(LOGSERVER_UNREACHABLE);
}

bool IsMessage(const CLogObject* record) {
  return record->LogObjType() == LOGMSG;
}

}  // namespace

CLogServerLink::CLogServerLink() : stopWaitingBy_(0) {}

CLogServerLink::~CLogServerLink() {
  for (CCheckLSStatusThread* monitor : monitors_) delete monitor;
  monitors_.clear();
  socket_.ShutDown();
}

CCheckLSStatusThread* CLogServerLink::GetServerThread(const char* name) {
  const char* key = MonitorKey(name);
  CMonitoredSectionLock lock(monitorLock_);
  for (CCheckLSStatusThread* monitor : monitors_) {
    if (COsString::Compare(MonitorKey(monitor->HostName()), key, true) == 0) {
      return monitor;
    }
  }
  return nullptr;
}

void CLogServerLink::SetServerThread(const CLogSettings* settings) {
  if (settings == nullptr) return;
  const char* key = MonitorKey(settings->HostName());
  CMonitoredSectionLock lock(monitorLock_);
  for (auto it = monitors_.begin(); it != monitors_.end(); ++it) {
    if (COsString::Compare(MonitorKey((*it)->HostName()), key, true) == 0) {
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

int CLogServerLink::SendRecord(CLogObject* record, CLogSettings* settings,
                               CCheckLSStatusThread* monitor,
                               bool& settingsSent) {
  if (IsMessage(record)) {
    CLogObjectMessage* message = dynamic_cast<CLogObjectMessage*>(record);
    if (message == nullptr) return 0;
    // The server hears this host's settings before its first message since
    // the monitor last found it unreachable, once per connection until a
    // connection that carried them is confirmed.
    if (monitor->PreviousLogServerStatus() != LOGSERVER_REACHABLE &&
        !settingsSent) {
      const int result = SendLogConfig(settings);
      if (result <= 0) return result < 0 ? result : -1;
      settingsSent = true;
    }
    const int result = SendLogMessage(message);
    return result > 0 ? 1 : (result < 0 ? result : -1);
  }
  CLogSettings* settingsRecord = dynamic_cast<CLogSettings*>(record);
  if (settingsRecord == nullptr) return 0;
  const int result = SendLogConfig(settingsRecord);
  return result > 0 ? 1 : (result < 0 ? result : -1);
}

void CLogServerLink::Delivered(Records& batch, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    CLogObject* record = batch[i];
    if (record == nullptr) continue;
    if (IsMessage(record)) {
      try {
        line_.clear();
        const CLogObjectMessage* message =
            static_cast<const CLogObjectMessage*>(record);
        if (!message->AppendLogData(line_)) line_.assign(" \n");
        COsLog::GetInstance()->WriteLogToPort(line_);
      } catch (...) {
      }
    }
    delete record;
    batch[i] = nullptr;
  }
}

size_t CLogServerLink::ForwardRecords(Records& batch, size_t position,
                                      CLogSettings* settings,
                                      CCheckLSStatusThread* monitor) {
  int tries = 0;
  size_t current = position;
  for (;;) {
    if (socket_.ConnectToLogServer(settings) != 0) {
      // Three attempts went by already: the server is not there.
      MarkUnreachable(monitor);
      return current + 1;
    }
    const size_t first = current;
    bool settingsSent = false;
    bool lastWasMessage = true;
    int failure = 1;
    while (current < batch.size()) {
      CLogObject* record = batch[current];
      if (record == nullptr) {
        ++current;
        continue;
      }
      const bool isMessage = IsMessage(record);
      int result = -1;
      try {
        result = SendRecord(record, settings, monitor, settingsSent);
      } catch (...) {
        // Counted as a failed send: the record is tried again.
      }
      if (result == 0) {
        // A record whose class does not match its kind is not written
        // locally either.
        delete record;
        batch[current] = nullptr;
      }
      if (result < 0) {
        failure = result;
        break;
      }
      lastWasMessage = isMessage;
      ++current;
    }
    if (failure > 0) {
      // Everything went out: known delivered only once the server has
      // closed in order.
      const int confirmed = socket_.ConfirmDelivery();
      if (confirmed == 1) {
        Delivered(batch, first, current);
        if (settingsSent) {
          monitor->PreviousLogServerStatus(LOGSERVER_REACHABLE);
        }
      } else if (confirmed == 0) {
        MarkUnreachable(monitor);
      }
      // A reset leaves the records for the local files as well: sending
      // them again could meet the same fault.
      COsThread::Sleep(lastWasMessage ? kMessagePauseMs : kSettingsPauseMs);
      return current;
    }
    // What this connection carried before the failure is not known to
    // have been read.
    socket_.Abort();
    socket_.ShutDown();
    const bool message = IsMessage(batch[current]);
    if (failure == kSendTimedOut) {
      MarkUnreachable(monitor);
      return current + 1;
    }
    COsThread::Sleep(message ? kMessagePauseMs : kSettingsPauseMs);
    // The record at `current` goes to the local files after three tries.
    if (++tries >= kTries) return current + 1;
  }
}

ELogServerStatus CLogServerLink::AwaitStatus(CCheckLSStatusThread* monitor,
                                             bool (*giveUp)(const void*),
                                             const void* context) {
  for (;;) {
    const ELogServerStatus status = monitor->LogServerStatus();
    if (status != LOGSERVER_UNDETERMINED) {
      if (gaveUpOn_.load() == monitor) gaveUpOn_.store(nullptr);
      return status;
    }
    if (gaveUpOn_.load() == monitor) return status;
    for (unsigned int slept = 0; slept < kStatusPauseMs;
         slept += kStatusSliceMs) {
      const long long by = stopWaitingBy_.load();
      if (by != 0 && SteadyNanos() >= by) return monitor->LogServerStatus();
      if (giveUp != nullptr && giveUp(context)) {
        gaveUpOn_.store(monitor);
        return monitor->LogServerStatus();
      }
      COsThread::Sleep(kStatusSliceMs);
    }
  }
}

void CLogServerLink::StopWaiting(bool stop) {
  stopWaitingBy_.store(stop ? SteadyNanos() + kStopWaitNs : 0);
}
