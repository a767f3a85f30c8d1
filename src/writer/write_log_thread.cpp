#include "norvlogger/write_log_thread.h"

#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>

#include "config/log_settings_table.h"
#include "config/saved_settings.h"
#include "files/log_file_sink.h"
#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/log_thread.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/os_thread.h"
#include "os/os_prefetch.h"
#include "server/log_server_link.h"
#include "writer/log_queue.h"

namespace {

const char kThreadName[] = "NorvLogger.CWriteLogThread";
const unsigned int kIdlePauseMs = 50;
// After a small batch the writer lets the next one gather this long.
const unsigned int kGatherMs = 1;
const size_t kGatherBelow = 1024;
const unsigned int kStopPauseMs = 10;
// Bounds of the room reserved for the next pending list.
const size_t kMinReserve = 16;
const size_t kMaxReserve = 65536;
// Hosts remembered per batch; a batch of more hosts looks the rest up per
// record.
const size_t kRememberedHosts = 4;

// Every record of a batch was last written on another core, so each of its
// lines is a miss: the lines of the record this many places on are asked
// for while one is handled, and arrive meanwhile.
const size_t kPrefetchAhead = 4;

void PrefetchRecord(const CWriteLogThread::LogList& batch, size_t at) {
  if (at >= batch.size() || batch[at] == nullptr) return;
  // The writer writes them too (the record is destroyed and its block
  // given back), so they are asked for as for a write.
  const char* record = reinterpret_cast<const char*>(batch[at]);
  for (size_t offset = 0; offset < sizeof(CLogObjectMessage); offset += 64) {
    norvos::PrefetchForWrite(record + offset);
  }
  norvos::PrefetchForWrite(record + sizeof(CLogObjectMessage) - 1);
}

// The kind is a field anyone may set: a record is a message only with the
// class. Nearly every one is of the class itself, which its type tells
// faster than the cast.
CLogObjectMessage* AsMessage(CLogObject* record) {
  if (record->LogObjType() != LOGMSG) return nullptr;
  if (typeid(*record) == typeid(CLogObjectMessage)) {
    return static_cast<CLogObjectMessage*>(record);
  }
  return dynamic_cast<CLogObjectMessage*>(record);
}

// While a monitor makes up its mind, producers held at the bound for long
// would wait with it: the records then go to the local files.
bool ProducersWaitLong(const void* queue) {
  return static_cast<const CLogQueue*>(queue)->AtBound();
}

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
  CCheckLSStatusThread* Monitor(Host& host, const char* name) {
    if (!host.hasMonitor) {
      host.monitor = writer_.GetServerThread(name);
      host.hasMonitor = true;
    }
    return host.monitor;
  }

  Host& Find(const char* name) {
    for (size_t i = 0; i < used_; ++i) {
      Host& host = hosts_[i];
      if (name == nullptr ? host.isNull
                          : !host.isNull &&
                                std::strcmp(host.name.c_str(), name) == 0) {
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

 private:
  CWriteLogThread& writer_;
  Host hosts_[kRememberedHosts];
  size_t used_ = 0;
};

// A producer wakes the writer only when it sleeps; the 50 ms bound stays as
// the look of last resort.
void CWriteLogThread::IdlePause() {
  if (Running()) queue_->Sleep(kIdlePauseMs);
}

CWriteLogThread::CWriteLogThread(const char* id, ELogHostType hostType)
    : CLogContext(id),
      files_(nullptr),
      queue_(nullptr),
      settings_(nullptr),
      hostType_(hostType),
      link_(nullptr),
      busy_(false),
      loopThreadId_(0),
      lastBatchSize_(0),
      batchBytes_(0),
      failures_(0),
      failuresAtMark_(0) {
  std::memset(threadName_, 0, sizeof(threadName_));
  std::strncpy(threadName_, kThreadName, sizeof(threadName_) - 1);
  SetName(kThreadName);
  link_ = new CLogServerLink();
  files_ = new CLogFileSink(hostType);
  // Host threads hold an entry under the log file lock while they append.
  settings_ = new CLogSettingsTable(files_->Lock(), *link_);
  queue_ = new CLogQueue();
}

CWriteLogThread::~CWriteLogThread() {
  Stop();
  delete settings_;
  ReleasePending();
  // Destroys the monitors and shuts the socket down.
  delete link_;
  delete queue_;
  delete files_;
}

int CWriteLogThread::Start() {
  try {
    queue_->Open();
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
    // A mark behind what is queued now: other threads that keep writing
    // cannot hold the drain up. Without a live thread nobody would take the
    // list: do not wait then.
    if (ThreadAlive()) {
      CLogQueueMark* mark = new CLogQueueMark();
      queue_->Push(mark, 0, nullptr);
      bool ok = false;
      while (!mark->Wait(kStopPauseMs, ok) && ThreadAlive()) {
      }
      mark->Drop();
    }
    SetRunning(false);
    queue_->Close();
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
  std::vector<CLogQueueMark*> marks;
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
      // Taken while producers have long waited for room: this batch goes
      // to the local files at disk speed, without trying a server.
      const bool atBound = queue_->AtBound();
      batch = TakeBatch(marks, batchBytes_);
      lastBatchSize_.store(batch.size());
      if (hostType_ == LOGHOST_CLIENT) {
        ClientDispatch(batch, !atBound);
      } else if (hostType_ == LOGHOST_LOCAL) {
        LocalDispatch(batch);
      }
      // Every line of a batch is in its file before the next batch.
      if (FlushLogFile() != 0) ++failures_;
      FinishBatch(marks);
      // Taking records one by one would pull the list's and the records'
      // cache lines back and forth between the producers and the writer
      // on every write; a record still reaches its file within a few ms.
      if (lastBatchSize_.load() < kGatherBelow && Running()) {
        COsThread::Sleep(kGatherMs);
      }
    } catch (...) {
      // The rest of the batch is not handed on.
      ++failures_;
      FlushLogFile();
      FinishBatch(marks);
      // Dispatch catches per record; what reaches here is an allocation
      // failure around the batch. Pause and try again.
      IdlePause();
    }
  }
  FlushLogFile();
  busy_.store(false);
  SetRunning(false);
  ReleaseBatch(batch);
  FinishBatch(marks);
  loopThreadId_.store(0);
}

void CWriteLogThread::PushToLogList(CLogObject* record) {
  AppendToLogList(record);
}

bool CWriteLogThread::AppendToLogList(CLogObject* record) {
  return Append(record, nullptr);
}

bool CWriteLogThread::AppendStamped(CLogObjectMessage* record) {
  return Append(record, record);
}

bool CWriteLogThread::Append(CLogObject* record, CLogObjectMessage* stamp) {
  if (!Running() || record == nullptr) return false;
  const CLogObjectMessage* message =
      stamp != nullptr ? stamp : dynamic_cast<const CLogObjectMessage*>(record);
  queue_->Push(record,
               message != nullptr ? message->Footprint()
                                  : CLogQueue::kOtherRecordBytes,
               stamp);
  return true;
}

bool CWriteLogThread::Flush(unsigned int timeoutMs) {
  try {
    // The writer cannot wait for itself, and without a running thread
    // nothing queued will be written.
    if (OnWriterThread()) return false;
    if (!Running() || !ThreadAlive()) return IsLogListEmpty();
    CLogQueueMark* mark = new CLogQueueMark();
    queue_->Push(mark, 0, nullptr);
    bool ok = false;
    const bool completed = mark->Wait(timeoutMs, ok);
    mark->Drop();
    return completed && ok;
  } catch (...) {
    return false;
  }
}

CWriteLogThread::LogList CWriteLogThread::GetLogList() {
  std::vector<CLogQueueMark*> marks;
  size_t bytes = 0;
  LogList taken = TakeBatch(marks, bytes);
  // Whoever takes the list this way owns its records, and hands them on
  // itself: the writer cannot vouch for them, nor count them any longer.
  for (CLogQueueMark* mark : marks) Discard(mark);
  queue_->Release(bytes);
  return taken;
}

CWriteLogThread::LogList CWriteLogThread::TakeBatch(
    std::vector<CLogQueueMark*>& marks, size_t& bytes) {
  LogList taken;
  try {
    size_t expected = lastBatchSize_.load();
    taken.reserve(expected < kMinReserve   ? kMinReserve
                  : expected > kMaxReserve ? kMaxReserve
                                           : expected);
  } catch (...) {
  }
  // Records that are neither messages nor settings are dropped here; marks
  // are kept aside.
  LogList others;
  bytes += queue_->TakeAll(taken, others);
  for (CLogObject* record : others) {
    CLogQueueMark* mark = dynamic_cast<CLogQueueMark*>(record);
    if (mark == nullptr) {
      delete record;
      continue;
    }
    try {
      marks.push_back(mark);
    } catch (...) {
      Discard(mark);
    }
  }
  return taken;
}

void CWriteLogThread::FinishBatch(std::vector<CLogQueueMark*>& marks) {
  if (!marks.empty()) {
    // A mark answers for the records handled since the one before it.
    const bool ok = failures_ == failuresAtMark_;
    failuresAtMark_ = failures_;
    for (CLogQueueMark* mark : marks) {
      mark->Complete(ok);
      mark->Drop();
    }
    marks.clear();
  }
  queue_->Release(batchBytes_);
  batchBytes_ = 0;
}

void CWriteLogThread::Discard(CLogObject* record) {
  CLogQueueMark::Discard(record);
}

bool CWriteLogThread::IsLogListEmpty() { return queue_->Empty(); }

void CWriteLogThread::LocalDispatch(LogList& batch) {
  HostLookup hosts(*this);
  for (size_t at = 0; at < kPrefetchAhead; ++at) PrefetchRecord(batch, at);
  for (size_t at = 0; at < batch.size(); ++at) {
    PrefetchRecord(batch, at + kPrefetchAhead);
    CLogObject*& record = batch[at];
    if (record == nullptr) continue;
    try {
      WriteLocally(record, hosts);
    } catch (...) {
    }
    delete record;
    record = nullptr;
  }
}

void CWriteLogThread::ClientDispatch(LogList& batch, bool serverAllowed) {
  HostLookup hosts(*this);
  size_t position = 0;
  for (size_t at = 0; at < kPrefetchAhead; ++at) PrefetchRecord(batch, at);
  while (position < batch.size()) {
    PrefetchRecord(batch, position + kPrefetchAhead);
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
      HostLookup::Host& entry = hosts.Find(host);
      CLogSettings* settings = entry.settings;
      CCheckLSStatusThread* monitor =
          serverAllowed ? hosts.Monitor(entry, host) : nullptr;
      // A monitor leaves the undetermined state at the end of its first
      // test cycle; a stopping writer waits for that only briefly.
      if (monitor != nullptr &&
          link_->AwaitStatus(monitor, &ProducersWaitLong, queue_) ==
              LOGSERVER_REACHABLE &&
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
      WriteLocally(record, settings, hosts);
    } catch (...) {
    }
    // Forwarding nulls the slots of the records it released.
    delete batch[position];
    batch[position] = nullptr;
    ++position;
  }
}

void CWriteLogThread::WriteLocally(CLogObject* record, HostLookup& hosts) {
  CLogObjectMessage* message = AsMessage(record);
  WriteLocally(record,
               message != nullptr ? hosts.Settings(message->HostName())
                                  : nullptr,
               hosts);
}

void CWriteLogThread::WriteLocally(CLogObject* record,
                                   CLogSettings* hostSettings,
                                   HostLookup& hosts) {
  if (record->LogObjType() == LOGMSG) {
    if (CLogObjectMessage* message = AsMessage(record)) {
      if (files_->Append(message, hostSettings, true) != 0) ++failures_;
    }
  } else if (record->LogObjType() == LOGCONFIG) {
    if (CLogSettings* settings = dynamic_cast<CLogSettings*>(record)) {
      // The table was read from the file before this record, which may be
      // older than the file, rewrote it: read it again so that table and
      // file agree. The monitor stays; only a reload before a record may
      // replace it. A record of this process's configuration call is in
      // the file already; storing it again could undo a later change.
      const bool saved = dynamic_cast<CSavedSettings*>(settings) != nullptr;
      if (!saved && WriteConfigToFile(settings) != 0) {
        ++failures_;
      } else if (hostType_ == LOGHOST_CLIENT) {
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
  LogList others;
  const size_t bytes = queue_->TakeAll(left, others);
  for (CLogObject* record : left) delete record;
  for (CLogObject* record : others) Discard(record);
  queue_->Release(bytes);
}

void CWriteLogThread::ReleaseBatch(LogList& batch) {
  for (CLogObject* record : batch) delete record;
  batch.clear();
}
