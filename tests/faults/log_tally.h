// Counting the test messages "T<thread> <sequence>" wherever they ended up:
// in log lines of the local files or of norvlog-server, or as texts that a
// test server received. Used by the load and fault tests.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace norvtest {

// The text of message `sequence` of thread `thread`, made longer by a blank
// and `padding` letters x when asked.
inline std::string TallyText(int thread, int sequence, size_t padding = 0) {
  std::string text =
      "T" + std::to_string(thread) + " " + std::to_string(sequence);
  if (padding > 0) text += " " + std::string(padding, 'x');
  return text;
}

// Reads "T<thread> <sequence>" and the optional padding, nothing else.
inline bool ParseTallyText(const char* p, const char* end, int& thread,
                           int& sequence) {
  if (p >= end || *p != 'T') return false;
  ++p;
  auto number = [&](int& out) {
    const char* start = p;
    long value = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - start < 9) {
      value = value * 10 + (*p - '0');
      ++p;
    }
    out = static_cast<int>(value);
    return p > start;
  };
  if (!number(thread) || p >= end || *p != ' ') return false;
  ++p;
  if (!number(sequence)) return false;
  if (p < end && *p == ' ') {
    ++p;
    while (p < end && *p == 'x') ++p;
  }
  return p == end;
}

// Per thread and sequence number, how often a message was seen, and whether
// each thread's messages came in order within one source.
class MessageTally {
 public:
  MessageTally(int threads, int perThread)
      : perThread_(perThread),
        counts_(threads, std::vector<unsigned char>(perThread, 0)) {}

  // Starts a new source (the local files, a server): order is checked
  // within a source only.
  void BeginSource() { last_.assign(counts_.size(), -1); }

  // Adds one received message text; false when it is no test message.
  bool AddText(const std::string& text) {
    int thread = 0;
    int sequence = 0;
    if (!ParseTallyText(text.data(), text.data() + text.size(), thread,
                        sequence) ||
        !Count(thread, sequence)) {
      ++foreign_;
      return false;
    }
    return true;
  }

  // Adds every line of a log file's text. A whole line is
  // "<stamp> [<from> <port> ][0x........] <LEVEL> <CATALOG> <code>
  // <className> T<t> <n> \n"; anything else counts as torn.
  void AddLogText(const std::string& text, const std::string& className) {
    const std::string marker = " " + className + " ";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        ++torn_;  // a last line without its line end
        break;
      }
      if (!AddLine(text.data() + start, text.data() + end, marker)) ++torn_;
      start = end + 1;
    }
  }

  // Adds the log files below `dir` (see LogFilesInOrder) as one source.
  void AddLogDirectory(const std::string& dir, const std::string& className) {
    BeginSource();
    for (const std::string& path : LogFilesInOrder(dir)) {
      AddLogText(ReadFile(path), className);
      ++files_;
    }
  }

  // The .log files of `dir`, oldest first: per day, the rolled parts from
  // the highest number down, then the day's own file.
  static std::vector<std::string> LogFilesInOrder(const std::string& dir) {
    struct Entry {
      std::string day;
      long part;  // 0 for the day's own file, which is the newest
      std::string name;
    };
    std::vector<Entry> entries;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return {};
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 14 || name.compare(name.size() - 4, 4, ".log") != 0) {
        continue;
      }
      Entry entry{name.substr(0, 10), 0, name};
      if (name.size() > 14) {
        if (name[10] != '-') continue;
        entry.part = std::strtol(name.c_str() + 11, nullptr, 10);
      }
      entries.push_back(entry);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) {
                if (a.day != b.day) return a.day < b.day;
                long pa = a.part == 0 ? -1 : a.part;
                long pb = b.part == 0 ? -1 : b.part;
                return pa > pb;
              });
    std::vector<std::string> paths;
    for (const Entry& e : entries) paths.push_back(dir + "/" + e.name);
    return paths;
  }

  // How often message `sequence` of `thread` was seen.
  int Times(int thread, int sequence) const {
    return counts_.at(thread).at(sequence);
  }
  long Missing() const { return Seen(0); }
  long Twice() const {
    long n = 0;
    for (const auto& t : counts_) {
      for (unsigned char c : t) n += c > 1 ? c - 1 : 0;
    }
    return n;
  }
  long Distinct() const { return Total() - Missing(); }
  long Total() const { return static_cast<long>(counts_.size()) * perThread_; }
  long Found() const { return found_; }
  long Torn() const { return torn_; }
  long Foreign() const { return foreign_; }
  long OutOfOrder() const { return outOfOrder_; }
  long Files() const { return files_; }

  // "missing 0, twice 0, ..." for the test's output.
  std::string Summary() const {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "found %ld of %ld, missing %ld, twice %ld, torn %ld, "
                  "foreign %ld, out of order %ld, files %ld",
                  found_, Total(), Missing(), Twice(), torn_, foreign_,
                  outOfOrder_, files_);
    return text;
  }

 private:
  bool Count(int thread, int sequence) {
    if (thread < 0 || thread >= static_cast<int>(counts_.size()) ||
        sequence < 0 || sequence >= perThread_) {
      return false;
    }
    unsigned char& c = counts_[thread][sequence];
    if (c < 255) ++c;
    ++found_;
    if (last_.size() == counts_.size()) {
      if (sequence <= last_[thread]) ++outOfOrder_;
      last_[thread] = sequence;
    }
    return true;
  }

  bool AddLine(const char* p, const char* end, const std::string& marker) {
    // The stamp "YYYY-MM-DD HH:MM:SS,mmm ".
    static const char kShape[] = "dddd-dd-dd dd:dd:dd,ddd ";
    const size_t shape = sizeof(kShape) - 1;
    if (static_cast<size_t>(end - p) < shape) return false;
    for (size_t i = 0; i < shape; ++i) {
      bool digit = p[i] >= '0' && p[i] <= '9';
      if (kShape[i] == 'd' ? !digit : p[i] != kShape[i]) return false;
    }
    const char* thread = std::search(p, end, "[0x", "[0x" + 3);
    if (thread == end || end - thread < 12 || thread[11] != ']') return false;
    const char* at = std::search(thread, end, marker.begin(), marker.end());
    if (at == end) return false;
    const char* text = at + marker.size();
    // Every part ends in one blank, the last one too.
    if (end - text < 2 || end[-1] != ' ') return false;
    int t = 0;
    int n = 0;
    return ParseTallyText(text, end - 1, t, n) && Count(t, n);
  }

  long Seen(unsigned char times) const {
    long n = 0;
    for (const auto& t : counts_) {
      n += std::count(t.begin(), t.end(), times);
    }
    return n;
  }

  int perThread_;
  std::vector<std::vector<unsigned char>> counts_;
  std::vector<int> last_;
  long found_ = 0;
  long torn_ = 0;
  long foreign_ = 0;
  long outOfOrder_ = 0;
  long files_ = 0;
};

}  // namespace norvtest
