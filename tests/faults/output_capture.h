// Catches what the process writes to its standard output and error, at the
// descriptor level, so that prints of libxml2 or of the C runtime are seen
// too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace norvtest {

class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/norvtest-output.XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) return;
    path_ = name;
    saved_[0] = dup(1);
    saved_[1] = dup(2);
    dup2(file_, 1);
    dup2(file_, 2);
  }
  ~OutputCapture() { Finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  bool Active() const { return file_ >= 0; }

  // Restores the descriptors and returns everything written meanwhile.
  std::string Finish() {
    if (file_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(saved_[0], 1);
      dup2(saved_[1], 2);
      close(saved_[0]);
      close(saved_[1]);
      close(file_);
      file_ = -1;
      text_ = ReadFile(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int file_ = -1;
  int saved_[2] = {-1, -1};
  std::string path_;
  std::string text_;
};

}  // namespace norvtest
