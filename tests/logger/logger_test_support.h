// Helpers for the logger tests: a look into the writer's pending list and
// the reading of the day's log file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "norvlogger/monitored_section.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/write_log_thread.h"
#include "support/temp_dir.h"

namespace loggertest {

// Reaches the writer's pending list through pointers to members, which a
// derived class may form for protected members of its base.
struct PendingAccess : CWriteLogThread {
  static CMonitoredSection CWriteLogThread::*Lock() {
    return &PendingAccess::pendingListLock_;
  }
  static CWriteLogThread::LogList* CWriteLogThread::*List() {
    return &PendingAccess::pendingList_;
  }
};

// Holds the writer's pending list lock for its lifetime, so the writer
// takes nothing meanwhile and what this thread queues stays in view (the
// lock may be entered again by the holding thread).
class HeldQueue {
 public:
  explicit HeldQueue(CWriteLogThread* writer)
      : writer_(writer), lock_(writer->*PendingAccess::Lock()) {
    lock_.Enter();
    start_ = List().size();
  }
  ~HeldQueue() { lock_.Leave(); }
  HeldQueue(const HeldQueue&) = delete;
  HeldQueue& operator=(const HeldQueue&) = delete;

  // The records queued since the lock was taken; still owned by the writer.
  std::vector<CLogObject*> Queued() const {
    const CWriteLogThread::LogList& list = List();
    return std::vector<CLogObject*>(list.begin() + start_, list.end());
  }
  CLogObjectMessage* OnlyMessage() const {
    std::vector<CLogObject*> queued = Queued();
    if (queued.size() != 1 || queued[0]->LogObjType() != LOGMSG) return nullptr;
    return static_cast<CLogObjectMessage*>(queued[0]);
  }

 private:
  const CWriteLogThread::LogList& List() const {
    return *(writer_->*PendingAccess::List());
  }

  CWriteLogThread* writer_;
  CMonitoredSection& lock_;
  size_t start_ = 0;
};

inline std::string TodaysLogPath() { return "Log/" + norvtest::Today() + ".log"; }

// The lines of a file, each without its line feed.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = norvtest::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace loggertest
