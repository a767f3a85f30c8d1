#include "norvlogger/os_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "os/os_file.h"

struct COsLog::State {
  std::mutex sinkMutex;
  // Held from LockFile to UnlockFile, and by every other use of the file.
  std::mutex fileMutex;
  std::atomic<bool> started{false};
  std::string path;  // the file `fd` appends to
  int fd = -1;
  dev_t dev = 0;  // of `fd`
  ino_t ino = 0;
  long long size = 0;  // of the locked file
  // The size after this process's last append and its last byte: while the
  // file keeps that size, nobody else has touched its end.
  long long end = -1;
  int lastByte = -1;
  bool renamed = false;  // the locked file was renamed under this lock

  void Drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
    end = -1;
  }
};

namespace {

const int kOpenFlags = O_APPEND | O_CREAT | O_CLOEXEC;
// A path that goes on naming other files while it is being locked (other
// processes rolling it each time) is given up after so many tries.
const int kLockTries = 16;

int OpenOnce(const std::string& path, bool create) {
  const int flags = create ? kOpenFlags : kOpenFlags & ~O_CREAT;
  // Read access lets LastByte look at the end; a file that allows only
  // writing is appended to without it.
  int fd = ::open(path.c_str(), O_RDWR | flags, 0644);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  }
  return fd;
}

int OpenForAppend(const std::string& path, bool create) {
  int fd = OpenOnce(path, create);
  if (fd < 0 && errno == ENOENT && create) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 &&
        COsFile::MakeDirectories(path.substr(0, slash))) {
      fd = OpenOnce(path, create);
    }
  }
  return fd;
}

// A file system without locks still gets its lines, uncoordinated.
void LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

COsLog::COsLog() : state_(new State()) {}

COsLog* COsLog::GetInstance() {
  // Never destroyed: threads and atexit handlers may still log at exit.
  static COsLog* const instance = new COsLog();
  return instance;
}

int COsLog::Start() {
  state_->started.store(true, std::memory_order_relaxed);
  return 0;
}

void COsLog::SetPortSink(NorvDiagnosticSink sink, void* context) {
  try {
    std::lock_guard<std::mutex> lock(state_->sinkMutex);
    sinkContext_.store(context, std::memory_order_relaxed);
    sink_.store(sink, std::memory_order_release);
  } catch (...) {
  }
}

void COsLog::CallSink(const char* line, unsigned int length) {
  try {
    // The sink and its context are read together under the lock, and a
    // sink being replaced is never called after SetPortSink returns.
    std::lock_guard<std::mutex> lock(state_->sinkMutex);
    NorvDiagnosticSink sink = sink_.load(std::memory_order_relaxed);
    if (sink != nullptr) {
      sink(line, length, sinkContext_.load(std::memory_order_relaxed));
    }
  } catch (...) {
  }
}

void COsLog::WriteLogToPort(const std::string& line) {
  if (sink_.load(std::memory_order_acquire) == nullptr) return;
  CallSink(line.c_str(), static_cast<unsigned int>(
                             line.size() > UINT_MAX ? UINT_MAX : line.size()));
}

void COsLog::WriteLogToPort(const char* line) {
  if (sink_.load(std::memory_order_acquire) == nullptr) return;
  if (line == nullptr) line = "";
  size_t length = std::strlen(line);
  CallSink(line,
           static_cast<unsigned int>(length > UINT_MAX ? UINT_MAX : length));
}

int COsLog::WriteLogToFile(const std::string& path, const std::string& line) {
  if (LockFile(path, true) < 0) return -1;
  const bool ok = AppendLocked(line.data(), line.size());
  UnlockFile();
  if (!ok) return -1;
  return line.size() > static_cast<size_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(line.size());
}

long long COsLog::LockFile(const std::string& path, bool create) {
  if (path.empty()) return -1;
  State& s = *state_;
  try {
    s.fileMutex.lock();
  } catch (...) {
    return -1;
  }
  try {
    s.renamed = false;
    if (s.fd >= 0 && s.path != path) s.Drop();
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      if (s.fd < 0) {
        const int fd = OpenForAppend(path, create);
        if (fd < 0) break;
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
          ::close(fd);
          break;
        }
        s.fd = fd;
        s.path = path;
        s.dev = opened.st_dev;
        s.ino = opened.st_ino;
        s.end = -1;
      }
      LockExclusive(s.fd);
      // Under the lock the file that the path names cannot be renamed by
      // another process of ours: when it is the kept one, it is the right
      // one to measure and append to.
      struct stat named;
      const bool same = ::stat(path.c_str(), &named) == 0 &&
                        named.st_dev == s.dev && named.st_ino == s.ino;
      if (same) {
        s.size = static_cast<long long>(named.st_size);
        return s.size;
      }
      const bool gone = errno == ENOENT;
      s.Drop();  // which gives up the lock
      if (gone && !create) break;
    }
  } catch (...) {
  }
  s.Drop();
  s.fileMutex.unlock();
  return -1;
}

int COsLog::LastByte() {
  State& s = *state_;
  if (s.fd < 0 || s.size <= 0) return -1;
  if (s.size == s.end) return s.lastByte;
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::pread(s.fd, &byte, 1, static_cast<off_t>(s.size - 1));
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool COsLog::AppendLocked(const char* data, size_t length) {
  State& s = *state_;
  if (s.fd < 0) return false;
  const char* next = data;
  size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(s.fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What went out of it is a torn line now.
      s.end = -1;
      return false;
    }
    next += n;
    left -= static_cast<size_t>(n);
  }
  if (length > 0) {
    s.size += static_cast<long long>(length);
    s.end = s.size;
    s.lastByte = static_cast<unsigned char>(data[length - 1]);
  }
  return true;
}

bool COsLog::RenameLocked(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
    return false;
  }
  State& s = *state_;
  bool ok = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
  if (!ok && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: no other process of ours renames
    // these names while the lock is held, so the check holds.
    struct stat existing;
    ok = ::stat(to, &existing) != 0 && ::rename(from, to) == 0;
  }
  if (ok && s.path == from) s.renamed = true;
  return ok;
}

void COsLog::UnlockFile() {
  State& s = *state_;
  if (s.fd >= 0) {
    ::flock(s.fd, LOCK_UN);
    // The path no longer names the kept file.
    if (s.renamed) s.Drop();
  }
  s.renamed = false;
  s.fileMutex.unlock();
}

void COsLog::CloseFile() {
  try {
    std::lock_guard<std::mutex> lock(state_->fileMutex);
    state_->Drop();
  } catch (...) {
  }
}

void COsLog::ForgetFile(const char* path) {
  if (path == nullptr) return;
  try {
    std::lock_guard<std::mutex> lock(state_->fileMutex);
    if (state_->fd < 0) return;
    // The same text, or another spelling of the same file.
    bool same = state_->path == path;
    if (!same) {
      struct stat named;
      same = ::stat(path, &named) == 0 && named.st_dev == state_->dev &&
             named.st_ino == state_->ino;
    }
    if (same) state_->Drop();
  } catch (...) {
  }
}

void COsLog::LockForFork() {
  // No other holder takes one of them inside the other.
  state_->sinkMutex.lock();
  state_->fileMutex.lock();
}

void COsLog::UnlockAfterFork(bool inChild) {
  if (inChild) {
    // A descriptor shared with the parent shares its file lock, which would
    // let both append at once: the child opens its own.
    state_->Drop();
    new (&state_->fileMutex) std::mutex();
    new (&state_->sinkMutex) std::mutex();
    return;
  }
  state_->fileMutex.unlock();
  state_->sinkMutex.unlock();
}
