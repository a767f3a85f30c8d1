#include "norvlogger/write_log_thread.h"

#include <cstring>
#include <string>
#include <utility>

#include "config/log_settings_table.h"
#include "files/log_file_sink.h"
#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/log_thread.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/os_thread.h"
#include "server/log_server_link.h"

namespace {

const char kThreadName[] = "NorvLogger.CWriteLogThread";
const unsigned int kIdlePauseMs = 50;
const unsigned int kIdleSliceMs = 10;
const unsigned int kStopPauseMs = 10;
// Bounds of the room reserved for the next pending list.
const size_t kMinReserve = 16;
const size_t kMaxReserve = 65536;
// Hosts remembered per batch; a batch of more hosts looks the rest up per
// record.
const size_t kRememberedHosts = 4;

}  // namespace

// Settings and monitors are looked up once per host and batch. Entries and
// monitors are released only by a reload, which runs on this thread and is
// preceded by Forget.
struct CWriteLogThread::HostLookup {
  struct Host {
    std::string name;
    bool isNull = false;
    bool hasMonitor = false;
    CLogSettings* settings = nullptr;
    CCheckLSStatusThread* monitor = nullptr;
  };

  explicit HostLookup(CWriteLogThread& writer) : writer_(writer) {}

  void Forget() { used_ = 0; }

  CLogSettings* Settings(const char* name) { return Find(name).settings; }

  // The settings first, then the monitor: the lookup of the settings may
  // make the "Default" entry and its monitor.
  CCheckLSStatusThread* Monitor(const char* name) {
    Host& host = Find(name);
    if (!host.hasMonitor) {
      host.monitor = writer_.GetServerThread(name);
      host.hasMonitor = true;
    }
    return host.monitor;
  }

 private:
  Host& Find(const char* name) {
    for (size_t i = 0; i < used_; ++i) {
      Host& host = hosts_[i];
      if (name == nullptr ? host.isNull : !host.isNull && host.name == name) {
        return host;
      }
    }
    // A full list gives its last place to the newest host.
    Host& host = hosts_[used_ < kRememberedHosts ? used_++ : used_ - 1];
    host.isNull = name == nullptr;
    host.name.assign(name != nullptr ? name : "");
    host.hasMonitor = false;
    host.monitor = nullptr;
    host.settings = writer_.GetLogConfig(name);
    return host;
  }

  CWriteLogThread& writer_;
  Host hosts_[kRememberedHosts];
  size_t used_ = 0;
};

// The idle look at the pending list comes every 50 ms; the pause is taken in
// slices so that a Stop does not wait out the rest of it.
void CWriteLogThread::IdlePause() {
  for (unsigned int slept = 0; slept < kIdlePauseMs && Running();
       slept += kIdleSliceMs) {
    COsThread::Sleep(kIdleSliceMs);
  }
}

CWriteLogThread::CWriteLogThread(const char* id, ELogHostType hostType)
    : CLogContext(id),
      files_(nullptr),
      pendingList_(nullptr),
      settings_(nullptr),
      hostType_(hostType),
      link_(nullptr),
      busy_(false),
      loopThreadId_(0),
      lastBatchSize_(0) {
  std::memset(threadName_, 0, sizeof(threadName_));
  std::strncpy(threadName_, kThreadName, sizeof(threadName_) - 1);
  SetName(kThreadName);
  link_ = new CLogServerLink();
  files_ = new CLogFileSink(hostType);
  // Host threads hold an entry under the log file lock while they append.
  settings_ = new CLogSettingsTable(files_->Lock(), *link_);
  pendingList_ = new LogList();
}

CWriteLogThread::~CWriteLogThread() {
  Stop();
  delete settings_;
  ReleaseBatch(*pendingList_);
  // Destroys the monitors and shuts the socket down.
  delete link_;
  delete pendingList_;
  delete files_;
}

int CWriteLogThread::Start() {
  try {
    SetRunning(true);
    link_->StopWaiting(false);
    // A running writer's thread uses the table and the monitors: loading
    // again would replace a monitor under its feet.
    if (ThreadAlive()) return 0;
    LoadAllLogConfiguration();
    if (contextThread_ == nullptr) {
      // MainLoop is taken through the virtual slot.
      contextThread_ =
          new CLogThreadTpl<CWriteLogThread>(this, &CWriteLogThread::MainLoop);
    }
    if (!contextThread_->IsRunning()) contextThread_->Start();
  } catch (...) {
    // Out of memory: no thread; Stop then returns without waiting.
  }
  return 0;
}

int CWriteLogThread::Stop() {
  try {
    if (OnWriterThread()) {
      // The loop cannot wait for itself: it ends after its current pass,
      // and the owner's Stop or destructor joins it.
      SetRunning(false);
      return 0;
    }
    // Records whose monitor has not decided yet go to the local files.
    link_->StopWaiting(true);
    // Without a live thread nobody would take the list: do not wait then.
    while (ThreadAlive() && !IsLogListEmpty()) COsThread::Sleep(kStopPauseMs);
    while (ThreadAlive() && busy_.load()) COsThread::Sleep(kStopPauseMs);
    SetRunning(false);
    ReleaseThread();
    link_->StopMonitors();
    ReleasePending();
    FlushLogFile();
  } catch (...) {
  }
  return 0;
}

void CWriteLogThread::MainLoop() {
  loopThreadId_.store(COsThread::GetCurrentThreadId());
  LogList batch;
  while (Running()) {
    try {
      busy_.store(false);
      ReleaseBatch(batch);
      if (IsLogListEmpty()) {
        IdlePause();
        continue;
      }
      // Busy before the take: a drain sees records pending or busy, never
      // neither while a batch is in hand.
      busy_.store(true);
      batch = GetLogList();
      if (batch.empty()) {
        busy_.store(false);
        IdlePause();
        continue;
      }
      lastBatchSize_.store(batch.size());
      if (hostType_ == LOGHOST_CLIENT) {
        ClientDispatch(batch);
      } else if (hostType_ == LOGHOST_LOCAL) {
        LocalDispatch(batch);
      }
      // Every line of a batch is in its file before the next batch.
      FlushLogFile();
    } catch (...) {
      FlushLogFile();
      // Dispatch catches per record; what reaches here is an allocation
      // failure around the batch. Pause and try again.
      IdlePause();
    }
  }
  FlushLogFile();
  busy_.store(false);
  SetRunning(false);
  ReleaseBatch(batch);
  loopThreadId_.store(0);
}

void CWriteLogThread::PushToLogList(CLogObject* record) {
  AppendToLogList(record);
}

bool CWriteLogThread::AppendToLogList(CLogObject* record) {
  if (!Running() || record == nullptr) return false;
  try {
    CMonitoredSectionLock lock(pendingListLock_);
    pendingList_->push_back(record);
  } catch (...) {
    // The caller has handed the record over; it cannot be queued.
    delete record;
  }
  return true;
}

CWriteLogThread::LogList CWriteLogThread::GetLogList() {
  LogList taken;
  LogList fresh;
  try {
    // Reserved outside the lock, so the producers' appends do not grow it.
    size_t expected = lastBatchSize_.load();
    fresh.reserve(expected < kMinReserve   ? kMinReserve
                  : expected > kMaxReserve ? kMaxReserve
                                           : expected);
  } catch (...) {
  }
  {
    CMonitoredSectionLock lock(pendingListLock_);
    pendingList_->swap(fresh);
  }
  taken.swap(fresh);
  // Records that are neither messages nor settings are dropped here, after
  // the lock, keeping the order of the rest.
  size_t kept = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    CLogObject* record = taken[i];
    ELogObjType kind = record->LogObjType();
    if (kind == LOGMSG || kind == LOGCONFIG) {
      taken[kept++] = record;
    } else {
      delete record;
    }
  }
  taken.resize(kept);
  return taken;
}

bool CWriteLogThread::IsLogListEmpty() {
  CMonitoredSectionLock lock(pendingListLock_);
  return pendingList_->empty();
}

void CWriteLogThread::LocalDispatch(LogList& batch) {
  HostLookup hosts(*this);
  for (CLogObject*& record : batch) {
    if (record == nullptr) continue;
    try {
      WriteLocally(record, hosts);
    } catch (...) {
    }
    delete record;
    record = nullptr;
  }
}

void CWriteLogThread::ClientDispatch(LogList& batch) {
  HostLookup hosts(*this);
  size_t position = 0;
  while (position < batch.size()) {
    CLogObject* record = batch[position];
    if (record == nullptr) {
      ++position;
      continue;
    }
    try {
      const char* host = record->HostName();
      // The file is read again first, so this record's lookup sees it.
      if (record->LogObjType() == LOGCONFIG) {
        hosts.Forget();
        UpdateConfig(host);
      }
      CLogSettings* settings = hosts.Settings(host);
      CCheckLSStatusThread* monitor = hosts.Monitor(host);
      // A monitor leaves the undetermined state at the end of its first
      // test cycle; a stopping writer waits for that only briefly.
      if (monitor != nullptr &&
          link_->AwaitStatus(monitor) == LOGSERVER_REACHABLE &&
          settings != nullptr && settings->ServerUsed()) {
        const size_t end =
            link_->ForwardRecords(batch, position, settings, monitor);
        // What is left before `end` was not known to be delivered; from
        // `end` on, records go through the lookups again.
        for (; position < end; ++position) {
          if (batch[position] == nullptr) continue;
          WriteLocally(batch[position], hosts);
          delete batch[position];
          batch[position] = nullptr;
        }
        continue;
      }
      WriteLocally(record, hosts);
    } catch (...) {
    }
    // Forwarding nulls the slots of the records it released.
    delete batch[position];
    batch[position] = nullptr;
    ++position;
  }
}

void CWriteLogThread::WriteLocally(CLogObject* record, HostLookup& hosts) {
  // The kind is a field anyone may set: trust it only with the class.
  if (record->LogObjType() == LOGMSG) {
    if (CLogObjectMessage* message = dynamic_cast<CLogObjectMessage*>(record)) {
      files_->Append(message, hosts.Settings(message->HostName()), true);
    }
  } else if (record->LogObjType() == LOGCONFIG) {
    if (CLogSettings* settings = dynamic_cast<CLogSettings*>(record)) {
      // The table was read from the file before this record, which may be
      // older than the file, rewrote it: read it again so that table and
      // file agree. The monitor stays; only a reload before a record may
      // replace it.
      if (WriteConfigToFile(settings) == 0 && hostType_ == LOGHOST_CLIENT) {
        hosts.Forget();
        UpdateConfig(settings->HostName(), false);
      }
    }
  }
}

void CWriteLogThread::LoadAllLogConfiguration() {
  settings_->LoadAllLogConfiguration();
}

CLogSettings* CWriteLogThread::GetLogConfig(const char* name) {
  return settings_->GetLogConfig(name);
}

void CWriteLogThread::UpdateConfig(const char* name, bool replaceMonitor) {
  settings_->UpdateConfig(name, replaceMonitor);
}

int CWriteLogThread::WriteConfigToFile(CLogSettings* settings) {
  return settings_->WriteConfigToFile(settings);
}

int CWriteLogThread::WriteLogToFile(CLogObjectMessage* record) {
  if (record == nullptr) return -1;
  try {
    // Held across the lookup: a reload releases entries only under it.
    CMonitoredSectionLock lock(files_->Lock());
    return files_->Append(record, GetLogConfig(record->HostName()), false);
  } catch (...) {
    return -1;
  }
}

int CWriteLogThread::UpdateLogFile(std::string path, CLogSettings* settings) {
  return files_->UpdateLogFile(path, settings);
}

std::string CWriteLogThread::SetSlash(std::string text) {
  return CLogFileSink::SetSlash(std::move(text));
}

int CWriteLogThread::FlushLogFile() { return files_->Flush(); }

CCheckLSStatusThread* CWriteLogThread::GetServerThread(const char* name) {
  return link_->GetServerThread(name);
}

void CWriteLogThread::SetServerThread(CLogSettings* settings) {
  link_->SetServerThread(settings);
}

int CWriteLogThread::SendLogMessage(CLogObjectMessage* message) {
  return link_->SendLogMessage(message);
}

int CWriteLogThread::SendLogConfig(CLogSettings* settings) {
  return link_->SendLogConfig(settings);
}

bool CWriteLogThread::OnWriterThread() const {
  long long id = loopThreadId_.load();
  return id != 0 && id == COsThread::GetCurrentThreadId();
}

bool CWriteLogThread::ThreadAlive() const {
  return contextThread_ != nullptr && contextThread_->IsRunning();
}

void CWriteLogThread::ReleasePending() {
  LogList left;
  {
    CMonitoredSectionLock lock(pendingListLock_);
    pendingList_->swap(left);
  }
  ReleaseBatch(left);
}

void CWriteLogThread::ReleaseBatch(LogList& batch) {
  for (CLogObject* record : batch) delete record;
  batch.clear();
}
