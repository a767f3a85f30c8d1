// A process-wide pool of host contexts filed under group names; contexts
// taken out are stopped and destroyed on the pool's own thread.
#pragma once

#include <atomic>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_context.h"
#include "norvlogger/log_thread.h"
#include "norvlogger/monitored_section.h"

// Thread safe; lock order: context lock, then deletion lock. The destructor
// takes no lock: the host destroys the pool only when nothing else uses it.
class NORVLOGGER_API CLogContextPool {
 public:
  // The pool, made and started by the first call.
  static CLogContextPool* GetInstance();
  ~CLogContextPool();

  // The pool owns `context` from then on; it is not started.
  void AddContext(const char* name, CLogContext* context);
  void RemoveContext(const char* name, const char* id);
  void ClearContext(const char* name);
  unsigned int ContextCount(const char* name);
  // Owned by the pool; good until the context is taken out.
  CLogContext* GetContext(const char* name, const char* id);

  void Start();
  void Stop();
  bool IsRunning();

 private:
  CLogContextPool();
  void AddDelContextList(CLogContext* context);
  void MainLoop();
  // Stops and destroys everything in the deletion list, then empties it.
  void DrainDeletionList();

  static std::atomic<CLogContextPool*> m_ContextPool;

  std::vector<char*>* groupNames_;
  std::vector<std::vector<CLogContext*>*>* groups_;
  CLogThreadTpl<CLogContextPool>* thread_;
  CMonitoredSection contextLock_;
  CMonitoredSection deletionLock_;
  std::vector<CLogContext*>* deletionList_;
  std::atomic<bool> running_;
};
