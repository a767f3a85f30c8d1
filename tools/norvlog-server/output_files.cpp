#include "norvlog-server/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norvserver {
namespace {

const size_t kMaxOpenFiles = 64;
const size_t kFlushAt = 256 * 1024;
// A buffer that held a large segment gives its room back once written.
const size_t kKeepCapacity = 2 * kFlushAt;

}  // namespace

COutputFiles::COutputFiles(const std::string& dir, bool print)
    : dir_(dir), print_(print) {}

COutputFiles::~COutputFiles() { CloseAll(); }

void COutputFiles::Add(const Segment& segment, unsigned long long owner) {
  const std::string path = dir_ + "/" + segment.hostDir + "/" + segment.name;
  File& file = Find(path, segment.hostDir);
  file.buffer += segment.text;
  file.lines += segment.lines;
  if (file.owners.empty() || file.owners.back() != owner) {
    file.owners.push_back(owner);
  }
  if (print_) {
    std::fwrite(segment.text.data(), 1, segment.text.size(), stdout);
  }
  if (file.buffer.size() >= kFlushAt) Write(path, file);
}

void COutputFiles::Flush() {
  for (auto& entry : files_) Write(entry.first, entry.second);
  if (print_) std::fflush(stdout);
}

void COutputFiles::CloseAll() {
  Flush();
  for (auto& entry : files_) {
    if (entry.second.fd >= 0) ::close(entry.second.fd);
  }
  files_.clear();
}

void COutputFiles::TakeFailedOwners(std::vector<unsigned long long>& owners) {
  owners.clear();
  owners.swap(failedOwners_);
}

COutputFiles::File& COutputFiles::Find(const std::string& path,
                                       const std::string& hostDir) {
  auto found = files_.find(path);
  if (found != files_.end()) return found->second;
  if (files_.size() >= kMaxOpenFiles) CloseAll();
  File& file = files_[path];
  file.hostDir = hostDir;
  Open(path, file);
  return file;
}

void COutputFiles::Open(const std::string& path, File& file) {
  const std::string directory = dir_ + "/" + file.hostDir;
  ::mkdir(directory.c_str(), 0755);
  file.fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file.fd >= 0) CutTornTail(file.fd);
}

// A server killed inside a write leaves a line without its end; the next
// line would be glued to it and both unreadable. The torn line's connection
// was reset, so its client kept the record: the fragment is cut off.
void COutputFiles::CutTornTail(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  char tail[4096];
  off_t end = size;
  while (end > 0) {
    const off_t length =
        end < static_cast<off_t>(sizeof(tail)) ? end : sizeof(tail);
    if (::pread(fd, tail, static_cast<size_t>(length), end - length) !=
        static_cast<ssize_t>(length)) {
      return;
    }
    const char* last = static_cast<const char*>(
        ::memrchr(tail, '\n', static_cast<size_t>(length)));
    if (last != nullptr) {
      end -= length - (last - tail + 1);
      break;
    }
    end -= length;
  }
  // A cut that fails leaves the file as it was.
  if (end != size && ::ftruncate(fd, end) != 0) {
    return;
  }
}

void COutputFiles::Write(const std::string& path, File& file) {
  if (file.buffer.empty()) return;
  // A file that could not be made is tried again with each write, so the
  // lines after a passing fault (a full disk, a directory in the way) are
  // stored.
  if (file.fd < 0) Open(path, file);
  int error = errno;
  size_t done = 0;
  while (file.fd >= 0 && done < file.buffer.size()) {
    ssize_t n = ::write(file.fd, file.buffer.data() + done,
                        file.buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == file.buffer.size()) {
    stored_ += file.lines;
    file.failing = false;
  } else {
    ++writeErrors_;
    lost_ += file.lines;
    failedOwners_.insert(failedOwners_.end(), file.owners.begin(),
                         file.owners.end());
    if (file.fd >= 0 && done > 0) {
      // No torn line stays behind for the next write to continue.
      const off_t size = ::lseek(file.fd, 0, SEEK_END);
      if (size >= static_cast<off_t>(done)) {
        if (::ftruncate(file.fd, size - static_cast<off_t>(done)) != 0) {
          error = errno;
        }
      }
    }
    Report(path, file, file.fd < 0 ? "cannot open" : "cannot write", error);
  }
  file.lines = 0;
  file.owners.clear();
  if (file.buffer.capacity() > kKeepCapacity) {
    std::string().swap(file.buffer);
  } else {
    file.buffer.clear();
  }
}

// One line on standard error when a file starts failing, with the count of
// the lines lost; none while it goes on failing.
void COutputFiles::Report(const std::string& path, File& file,
                          const char* what, int error) {
  if (file.failing) return;
  file.failing = true;
  std::fprintf(stderr, "norvlog-server: %s %s: %s; %llu messages not stored\n",
               what, path.c_str(), std::strerror(error), file.lines);
}

}  // namespace norvserver
