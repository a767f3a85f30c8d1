/*
 * Files contexts in named groups and destroys removed ones on a thread of its own. The name list
 * and the group list are parallel: one index gives a group's name and its contexts, and both
 * change together under the context lock. Removing or clearing only moves contexts to the deletion
 * list, which MainLoop empties between short sleeps by stopping, awaiting and deleting each one.
 * Where both locks are needed, the context lock is taken before the deletion lock. Stop ends the
 * thread first and then drains the remainder itself.
 */
#include "norvlogger/log_context_pool.h"

#include <memory>
#include <mutex>

#include "norvlogger/monitored_section_lock.h"
#include "os/os_container.h"
#include "os/os_string.h"

std::atomic<CLogContextPool*> CLogContextPool::m_ContextPool{nullptr};

namespace {
// Serialises the first calls of GetInstance, so one pool is made.
std::mutex& CreationMutex() {
  static std::mutex mutex;
  return mutex;
}

bool NameMatches(const char* stored, const char* name) {
  return COsString::Compare(stored, name, true) == 0;
}

bool IdMatches(CLogContext* context, const char* id) {
  return COsString::Compare(context->ID().c_str(), id, true) == 0;
}
}  // namespace

CLogContextPool* CLogContextPool::GetInstance() {
  CLogContextPool* pool = m_ContextPool.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  try {
    std::lock_guard<std::mutex> guard(CreationMutex());
    // Read again under the mutex: of two threads that both saw null, the second finds the pool the
    // first one made.
    pool = m_ContextPool.load(std::memory_order_acquire);
    if (pool == nullptr) {
      pool = new CLogContextPool();
      pool->Start();
      // Stored last, so a caller on the path without the mutex only sees a pool that is built and
      // whose Start has returned.
      m_ContextPool.store(pool, std::memory_order_release);
    }
  } catch (...) {
    return m_ContextPool.load(std::memory_order_acquire);
  }
  return pool;
}

CLogContextPool::CLogContextPool()
    : groupNames_(new std::vector<char*>()),
      groups_(new std::vector<std::vector<CLogContext*>*>()),
      thread_(nullptr),
      deletionList_(new std::vector<CLogContext*>()),
      running_(false) {}

CLogContextPool::~CLogContextPool() {
  // A later GetInstance makes a new pool.
  CLogContextPool* self = this;
  // The exchange overwrites its expected value on failure, hence the local copy. A pool that is
  // not the published one leaves the pointer alone.
  m_ContextPool.compare_exchange_strong(self, nullptr);

  // Cleared before the wait, since MainLoop runs until it reads false here.
  running_.store(false, std::memory_order_release);
  if (thread_ != nullptr) {
    while (thread_->IsRunning()) COsThread::Sleep(10);
    thread_->Finish(10);
    delete thread_;
    thread_ = nullptr;
  }
  for (std::vector<CLogContext*>* group : *groups_) {
    for (CLogContext* context : *group) delete context;
    delete group;
  }
  for (CLogContext* context : *deletionList_) delete context;
  COsContainer::Clear(groupNames_);
  delete groupNames_;
  delete groups_;
  delete deletionList_;
}

// Ids are not compared, so a group may hold duplicates; GetContext and RemoveContext then act on
// the one filed first.
void CLogContextPool::AddContext(const char* name, CLogContext* context) {
  if (context == nullptr) return;
  try {
    CMonitoredSectionLock lock(contextLock_);
    size_t index = 0;
    while (index < groupNames_->size() &&
           !NameMatches((*groupNames_)[index], name)) {
      ++index;
    }
    if (index == groupNames_->size()) {
      // Everything is allocated before either list changes, so a failed
      // allocation leaves the two lists parallel.
      groupNames_->reserve(groupNames_->size() + 1);
      groups_->reserve(groups_->size() + 1);
      std::unique_ptr<std::vector<CLogContext*>> group(
          new std::vector<CLogContext*>());
      char* copy = nullptr;
      COsString::Copy(name, &copy);
      groupNames_->push_back(copy);
      groups_->push_back(group.release());
    }
    (*groups_)[index]->push_back(context);
  } catch (...) {
    // Out of memory: the context was not filed.
  }
}

void CLogContextPool::RemoveContext(const char* name, const char* id) {
  try {
    CMonitoredSectionLock lock(contextLock_);
    for (size_t g = 0; g < groupNames_->size(); ++g) {
      if (!NameMatches((*groupNames_)[g], name)) continue;
      std::vector<CLogContext*>* group = (*groups_)[g];
      for (auto it = group->begin(); it != group->end(); ++it) {
        if (IdMatches(*it, id)) {
          // Handed over first: should that fail, the context stays filed.
          AddDelContextList(*it);
          group->erase(it);
          break;
        }
      }
      // An emptied group goes together with its name: dropping index 1 of 3 moves index 2 down to
      // 1 in both lists.
      if (group->empty()) {
        delete group;
        groups_->erase(groups_->begin() + g);
        COsString::Release(&(*groupNames_)[g]);
        groupNames_->erase(groupNames_->begin() + g);
      }
      return;
    }
  } catch (...) {
  }
}

void CLogContextPool::ClearContext(const char* name) {
  try {
    CMonitoredSectionLock lock(contextLock_);
    for (size_t g = 0; g < groupNames_->size(); ++g) {
      if (!NameMatches((*groupNames_)[g], name)) continue;
      std::vector<CLogContext*>* group = (*groups_)[g];
      {
        // Room for the whole group first, so no context is lost halfway.
        CMonitoredSectionLock deletion(deletionLock_);
        // With 3 contexts waiting and 5 in the group, room for 8 is made, so the later appends
        // need no allocation. A drain in between only frees slots, as clear keeps the capacity.
        deletionList_->reserve(deletionList_->size() + group->size());
      }
      COsString::Release(&(*groupNames_)[g]);
      groupNames_->erase(groupNames_->begin() + g);
      groups_->erase(groups_->begin() + g);
      for (CLogContext* context : *group) AddDelContextList(context);
      delete group;
      return;
    }
  } catch (...) {
  }
}

unsigned int CLogContextPool::ContextCount(const char* name) {
  CMonitoredSectionLock lock(contextLock_);
  for (size_t g = 0; g < groupNames_->size(); ++g) {
    if (NameMatches((*groupNames_)[g], name)) {
      return static_cast<unsigned int>((*groups_)[g]->size());
    }
  }
  return 0;
}

CLogContext* CLogContextPool::GetContext(const char* name, const char* id) {
  try {
    CMonitoredSectionLock lock(contextLock_);
    for (size_t g = 0; g < groupNames_->size(); ++g) {
      if (!NameMatches((*groupNames_)[g], name)) continue;
      for (CLogContext* context : *(*groups_)[g]) {
        // The pool still owns the context, and the lock ends with this return: the pointer is good
        // only until the context is removed and drained.
        if (IdMatches(context, id)) return context;
      }
      // AddContext reuses a group whose name matches, so there is no second group to search.
      return nullptr;
    }
  } catch (...) {
  }
  return nullptr;
}

void CLogContextPool::Start() {
  // Set before the thread starts; otherwise MainLoop could read false and end at once.
  running_.store(true, std::memory_order_release);
  try {
    if (thread_ == nullptr) {
      thread_ = new CLogThreadTpl<CLogContextPool>(this,
                                                   &CLogContextPool::MainLoop);
    }
    if (!thread_->IsRunning()) thread_->Start();
  } catch (...) {
  }
}

void CLogContextPool::Stop() {
  running_.store(false, std::memory_order_release);
  if (thread_ != nullptr) {
    while (thread_->IsRunning()) COsThread::Sleep(10);
    thread_->Finish(10);
  }
  // The pool's thread has ended; every other writer of the deletion list
  // holds the context lock.
  CMonitoredSectionLock lock(contextLock_);
  // Takes what was removed after MainLoop's last pass, on the caller's thread.
  DrainDeletionList();
}

bool CLogContextPool::IsRunning() {
  return thread_ != nullptr && thread_->IsRunning();
}

void CLogContextPool::AddDelContextList(CLogContext* context) {
  CMonitoredSectionLock lock(deletionLock_);
  deletionList_->push_back(context);
}

void CLogContextPool::DrainDeletionList() {
  for (CLogContext*& context : *deletionList_) {
    if (context == nullptr) continue;
    try {
      // Stopped and waited for before the delete, so a context is not destroyed while it still
      // reports running. The wait has no time limit.
      context->Stop();
      while (context->IsRunning()) COsThread::Sleep(10);
    } catch (...) {
      // A host's Stop that throws still has its context destroyed.
    }
    delete context;
    // A null slot is skipped, so a pass that ends before the list is cleared cannot lead to a
    // second delete.
    context = nullptr;
  }
  deletionList_->clear();
}

void CLogContextPool::MainLoop() {
  while (running_.load(std::memory_order_acquire)) {
    try {
      // The list is read only under its lock.
      CMonitoredSectionLock lock(deletionLock_);
      // The deletion lock is held for the whole pass, waits included. RemoveContext and
      // ClearContext block on it while holding the context lock, so lookups can wait for a slow
      // context too.
      DrainDeletionList();
    } catch (...) {
    }
    COsThread::Sleep(10);
  }
}
