#include "logger/logger_lifetime.h"

#include <new>
#include <vector>

#include "norvlogger/log_configuration.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/os_log.h"
#include "os/os_process.h"
#include "os/os_string.h"
#include "os/os_tsc_clock.h"
#include "records/log_message_pool.h"

namespace {

// A logger that a fork left in the child without its threads. It is never
// used nor destroyed (its destructor would wait for threads that are not
// there); the chain keeps it reachable.
struct LeftBehind {
  CNorvLogger* logger;
  CWriteLogThread* writer;
  LeftBehind* older;
};

LeftBehind* g_leftBehind = nullptr;
// Loggers stopped by FreeInstance, kept for the next GetInstance. Never
// destroyed, like the locks: a write may still run in one at exit.
std::vector<CNorvLogger*>& Resting() {
  static std::vector<CNorvLogger*>* const resting =
      new std::vector<CNorvLogger*>();
  return *resting;
}
// Loggers that rested in the parent when it forked: the child never wakes
// them (their locks may have been held by threads that stayed behind).
std::vector<CNorvLogger*>* g_restedInParent = nullptr;
// The child's first logger takes the host name of the parent's.
bool g_inheritHostName = false;
// How many of the static locks the prepare hook holds.
int g_forkLocksTaken = 0;

void Renew(CMonitoredSection& section) { new (&section) CMonitoredSection(); }

}  // namespace

// The last thing the process runs of the library, after the host's exit
// handlers and static destructors (which may still log), and before the
// libraries it depends on end.
__attribute__((destructor)) static void NorvLoggerAtExit() {
  CLoggerLifetime::DrainAtExit();
}

CMonitoredSection& CLoggerLifetime::Lock() {
  alignas(CMonitoredSection) static unsigned char
      storage[sizeof(CMonitoredSection)];
  static CMonitoredSection* const lock = new (storage) CMonitoredSection();
  return *lock;
}

void CLoggerLifetime::Install() {
  static const bool installed =
      COsProcess::AtFork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
  (void)installed;
}

void CLoggerLifetime::Inherit(CNorvLogger& logger) {
  if (!g_inheritHostName) return;
  g_inheritHostName = false;
  const char* inherited =
      g_leftBehind != nullptr ? g_leftBehind->logger->hostName_.load() : nullptr;
  if (inherited != nullptr) logger.ReplaceHostName(inherited);
}

void CLoggerLifetime::Rest(CNorvLogger* logger) {
  try {
    Resting().push_back(logger);
  } catch (...) {
    // Out of memory: it stays unreachable rather than be destroyed under a
    // write; only a leak check notices.
  }
}

CNorvLogger* CLoggerLifetime::Wake() {
  std::vector<CNorvLogger*>& resting = Resting();
  if (resting.empty()) return nullptr;
  CNorvLogger* logger = resting.back();
  resting.pop_back();
  return logger;
}

void CLoggerLifetime::DrainAtExit() {
  try {
    CMonitoredSectionLock life(Lock());
    CNorvLogger* logger =
        CNorvLogger::s_LogClient.load(std::memory_order_acquire);
    if (logger == nullptr || logger->writer_ == nullptr) return;
    // No change of settings runs meanwhile. Writes take no lock, but Stop
    // drains up to a mark, so host threads that keep writing cannot hold
    // it up; afterwards they find the writer stopped.
    CMonitoredSectionLock config(logger->configLock_);
    CMonitoredSectionLock write(logger->writeLock_);
    logger->writer_->Stop();
  } catch (...) {
    // The process is ending; nothing to report to.
  }
}

void CLoggerLifetime::PrepareFork() {
  g_forkLocksTaken = 0;
  try {
    Lock().Enter();
    ++g_forkLocksTaken;
    CNorvLogger::s_WriteLogMonitorSection.Enter();
    ++g_forkLocksTaken;
    CLogConfiguration::s_ConfigMonitorSection.Enter();
    ++g_forkLocksTaken;
    COsLog::GetInstance()->LockForFork();
    ++g_forkLocksTaken;
    norvrecords::LockMessagePoolForFork();
    ++g_forkLocksTaken;
  } catch (...) {
    // A lock that failed is not held; the parent gives back the others.
  }
}

void CLoggerLifetime::ParentAfterFork() {
  try {
    if (g_forkLocksTaken > 4) norvrecords::UnlockMessagePoolAfterFork(false);
    if (g_forkLocksTaken > 3) COsLog::GetInstance()->UnlockAfterFork(false);
    if (g_forkLocksTaken > 2) CLogConfiguration::s_ConfigMonitorSection.Leave();
    if (g_forkLocksTaken > 1) CNorvLogger::s_WriteLogMonitorSection.Leave();
    if (g_forkLocksTaken > 0) Lock().Leave();
  } catch (...) {
  }
  g_forkLocksTaken = 0;
}

void CLoggerLifetime::ChildAfterFork() {
  // Only this thread exists here: locks held by others, or by this thread
  // under the parent's thread id, are made anew rather than released.
  norvrecords::UnlockMessagePoolAfterFork(true);
  norvos::ResetTscClockAfterFork();
  COsLog::GetInstance()->UnlockAfterFork(true);
  Renew(CLogConfiguration::s_ConfigMonitorSection);
  Renew(CNorvLogger::s_WriteLogMonitorSection);
  Renew(Lock());
  g_forkLocksTaken = 0;

  try {
    std::vector<CNorvLogger*>& resting = Resting();
    if (!resting.empty()) {
      if (g_restedInParent == nullptr) {
        g_restedInParent = new std::vector<CNorvLogger*>();
      }
      g_restedInParent->insert(g_restedInParent->end(), resting.begin(),
                               resting.end());
      resting.clear();
    }
  } catch (...) {
  }

  CNorvLogger* logger =
      CNorvLogger::s_LogClient.exchange(nullptr, std::memory_order_acq_rel);
  if (logger == nullptr) return;
  try {
    g_leftBehind = new LeftBehind{logger, logger->writer_, g_leftBehind};
    g_inheritHostName = true;
  } catch (...) {
    // Out of memory: left unreachable, which only a leak check notices, and
    // the child logs under "Default".
  }
  // A pointer to it that the host kept finds usable locks and no writer,
  // so its writes are dropped. The next GetInstance makes a new logger,
  // with a writer and monitors of its own.
  Renew(logger->configLock_);
  Renew(logger->writeLock_);
  logger->writer_ = nullptr;
}
