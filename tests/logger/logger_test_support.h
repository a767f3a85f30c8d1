// Helpers for the logger tests: a look into the writer's pending list, the
// reading of the log files, and the wait for a child process.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/monitored_section.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/write_log_thread.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace loggertest {

// Keeps the writer from taking records for its lifetime, so that what is
// queued meanwhile stays in the pending list for the test to see: the writer
// is given a record of its own and left waiting, inside that batch, for the
// log file lock that this object holds.
class HeldQueue {
 public:
  explicit HeldQueue(CWriteLogThread* writer)
      : writer_(writer),
        fileLock_(CWriteLogThreadTestPeer::Files(*writer).Lock()) {
    // A batch still in hand (settings records the test queued before) may
    // need the log file lock too: it ends first.
    norvtest::WaitFor([this] { return CWriteLogThreadTestPeer::Drained(*writer_); });
    fileLock_.Enter();
    CLogObjectMessage* plug = new CLogObjectMessage();
    plug->HostName("Default");
    plug->LogLevel(INFO);
    plug->LogMesssage("writer held by the test");
    writer_->PushToLogList(plug);
    // Pending list empty first, busy second: the batch that took the plug
    // is the one in progress.
    held_ = norvtest::WaitFor([this] {
      return Queued().empty() && CWriteLogThreadTestPeer::Busy(*writer_);
    });
  }
  ~HeldQueue() { fileLock_.Leave(); }
  HeldQueue(const HeldQueue&) = delete;
  HeldQueue& operator=(const HeldQueue&) = delete;

  bool Held() const { return held_; }
  // The records queued since the writer was held; still the writer's.
  std::vector<CLogObject*> Queued() const {
    return CWriteLogThreadTestPeer::Pending(*writer_);
  }
  CLogObjectMessage* OnlyMessage() const {
    std::vector<CLogObject*> queued = Queued();
    if (queued.size() != 1 || queued[0]->LogObjType() != LOGMSG) return nullptr;
    return static_cast<CLogObjectMessage*>(queued[0]);
  }

 private:
  CWriteLogThread* writer_;
  CMonitoredSection& fileLock_;
  bool held_ = false;
};

// Whether `line` is a time stamp "YYYY-MM-DD hh:mm:ss,mmm ", then "[" and
// the low 32 bits of `threadId` as "0x%08x", then "] " and `rest`.
inline bool IsLogLine(const std::string& line, long long threadId,
                      const std::string& rest) {
  const std::string stamp = "0000-00-00 00:00:00,000 ";
  if (line.size() < stamp.size()) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == '0' ? !digit : line[i] != stamp[i]) return false;
  }
  char thread[24];
  std::snprintf(thread, sizeof(thread), "[0x%08x] ",
                static_cast<unsigned int>(threadId));
  return line.substr(stamp.size()) == std::string(thread) + rest;
}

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

// Waits for child `pid` for 30 s at most, killing it when it has not ended
// by then; its wait status, which then tells of the kill.
inline int WaitForChild(pid_t pid) {
  int status = -1;
  bool ended = norvtest::WaitFor(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

// Whether a wait status is that of a child that ended with 0.
inline bool EndedWell(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace loggertest
