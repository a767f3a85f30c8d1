#include "norvlog-server/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace norvserver {
namespace {

const size_t kMaxOpenFiles = 64;
const size_t kFlushAt = 256 * 1024;

}  // namespace

COutputFiles::COutputFiles(const std::string& dir, bool print)
    : dir_(dir), print_(print) {}

COutputFiles::~COutputFiles() { CloseAll(); }

void COutputFiles::Add(const Segment& segment) {
  std::string path = dir_ + "/" + segment.hostDir + "/" + segment.name;
  File& file = Open(path, segment.hostDir);
  file.buffer += segment.text;
  if (print_) {
    std::fwrite(segment.text.data(), 1, segment.text.size(), stdout);
  }
  if (file.buffer.size() >= kFlushAt) Write(file);
}

void COutputFiles::Flush() {
  for (auto& entry : files_) Write(entry.second);
  if (print_) std::fflush(stdout);
}

void COutputFiles::CloseAll() {
  Flush();
  for (auto& entry : files_) {
    if (entry.second.fd >= 0) ::close(entry.second.fd);
  }
  files_.clear();
}

COutputFiles::File& COutputFiles::Open(const std::string& path,
                                       const std::string& hostDir) {
  auto found = files_.find(path);
  if (found != files_.end()) return found->second;
  if (files_.size() >= kMaxOpenFiles) CloseAll();
  std::string directory = dir_ + "/" + hostDir;
  ::mkdir(directory.c_str(), 0755);
  File& file = files_[path];
  file.fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return file;
}

void COutputFiles::Write(File& file) {
  if (file.buffer.empty()) return;
  size_t done = 0;
  while (file.fd >= 0 && done < file.buffer.size()) {
    ssize_t n = ::write(file.fd, file.buffer.data() + done,
                        file.buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < file.buffer.size()) ++writeErrors_;
  file.buffer.clear();
}

}  // namespace norvserver
