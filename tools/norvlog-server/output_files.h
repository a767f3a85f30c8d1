// The server's output files: lines appended to DIR/<host>/<name>, buffered
// per file and written out on Flush. A line counts as stored only once its
// write succeeded; lines whose write failed, or whose file or directory
// could not be made, count as lost, and the connections they came from are
// named, so that those are not confirmed to their clients. Used by the poll
// thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace norvserver {

// Lines bound for one file, in arrival order: DIR/<hostDir>/<name>.
struct Segment {
  std::string hostDir;
  std::string name;
  std::string text;
  // The messages in `text`.
  unsigned long long lines = 0;
};

class COutputFiles {
 public:
  // Below `dir`, which exists; with `print` every line is also echoed to
  // standard output.
  COutputFiles(const std::string& dir, bool print);
  ~COutputFiles();
  COutputFiles(const COutputFiles&) = delete;
  COutputFiles& operator=(const COutputFiles&) = delete;

  // Buffers the lines of `segment`, received on connection `owner`, making
  // its host's directory when new; a buffer that grows large is written at
  // once.
  void Add(const Segment& segment, unsigned long long owner);
  // Writes out every buffer, so that readers see the lines promptly.
  void Flush();
  // Flushes and closes every file.
  void CloseAll();

  // Messages written, and messages that could not be.
  unsigned long long Stored() const { return stored_; }
  unsigned long long Lost() const { return lost_; }
  // Buffers that could not be written whole.
  unsigned long long WriteErrors() const { return writeErrors_; }
  // Moves the connections some of whose lines were lost since the last
  // call into `owners`.
  void TakeFailedOwners(std::vector<unsigned long long>& owners);

 private:
  struct File {
    int fd = -1;
    std::string hostDir;
    std::string buffer;
    unsigned long long lines = 0;
    // The connections whose lines are in `buffer`.
    std::vector<unsigned long long> owners;
    // A failure was reported and no write has succeeded since.
    bool failing = false;
  };

  File& Find(const std::string& path, const std::string& hostDir);
  void Open(const std::string& path, File& file);
  static void CutTornTail(int fd);
  void Write(const std::string& path, File& file);
  void Report(const std::string& path, File& file, const char* what,
              int error);

  std::string dir_;
  bool print_;
  std::map<std::string, File> files_;
  unsigned long long stored_ = 0;
  unsigned long long lost_ = 0;
  unsigned long long writeErrors_ = 0;
  std::vector<unsigned long long> failedOwners_;
};

}  // namespace norvserver
