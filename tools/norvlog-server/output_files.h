// The server's output files: lines appended to DIR/<host>/<name>, buffered
// per file and written out on Flush. Used by the poll thread only.
#pragma once

#include <map>
#include <string>

namespace norvserver {

// Lines bound for one file, in arrival order: DIR/<hostDir>/<name>.
struct Segment {
  std::string hostDir;
  std::string name;
  std::string text;
};

class COutputFiles {
 public:
  // Below `dir`, which exists; with `print` every line is also echoed to
  // standard output.
  COutputFiles(const std::string& dir, bool print);
  ~COutputFiles();
  COutputFiles(const COutputFiles&) = delete;
  COutputFiles& operator=(const COutputFiles&) = delete;

  // Buffers the lines of `segment`, making its host's directory when new; a
  // buffer that grows large is written at once.
  void Add(const Segment& segment);
  // Writes out every buffer, so that readers see the lines promptly.
  void Flush();
  // Flushes and closes every file.
  void CloseAll();
  // Buffers that could not be written whole.
  unsigned long long WriteErrors() const { return writeErrors_; }

 private:
  struct File {
    int fd = -1;
    std::string buffer;
  };

  File& Open(const std::string& path, const std::string& hostDir);
  void Write(File& file);

  std::string dir_;
  bool print_;
  std::map<std::string, File> files_;
  unsigned long long writeErrors_ = 0;
};

}  // namespace norvserver
