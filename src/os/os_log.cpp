#include "norvlogger/os_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "os/os_file.h"

struct COsLog::State {
  std::mutex sinkMutex;
  std::mutex fileMutex;
  std::atomic<bool> started{false};
  std::string path;  // the file `fd` appends to
  int fd = -1;
};

namespace {

int OpenForAppend(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == ENOENT) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 &&
        COsFile::MakeDirectories(path.substr(0, slash))) {
      fd = ::open(path.c_str(), flags, 0644);
    }
  }
  return fd;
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
  if (path.empty()) return -1;
  try {
    std::lock_guard<std::mutex> lock(state_->fileMutex);
    struct stat kept;
    // A kept file that someone else deleted would swallow every line.
    if (state_->fd >= 0 &&
        (state_->path != path || ::fstat(state_->fd, &kept) != 0 ||
         kept.st_nlink == 0)) {
      ::close(state_->fd);
      state_->fd = -1;
      state_->path.clear();
    }
    if (state_->fd < 0) {
      int fd = OpenForAppend(path);
      if (fd < 0) return -1;
      state_->fd = fd;
      state_->path = path;
    }
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(state_->fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Drop the descriptor so that the next append starts afresh.
        ::close(state_->fd);
        state_->fd = -1;
        state_->path.clear();
        return -1;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    return line.size() > static_cast<size_t>(INT_MAX)
               ? INT_MAX
               : static_cast<int>(line.size());
  } catch (...) {
    return -1;
  }
}

void COsLog::CloseFile() {
  try {
    std::lock_guard<std::mutex> lock(state_->fileMutex);
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
    state_->path.clear();
  } catch (...) {
  }
}

void COsLog::ForgetFile(const char* path) {
  if (path == nullptr) return;
  try {
    std::lock_guard<std::mutex> lock(state_->fileMutex);
    if (state_->fd < 0) return;
    // The same text, or another spelling of the same file: a rename or
    // delete is rare, so one stat here keeps the append path free of them.
    bool same = state_->path == path;
    if (!same) {
      struct stat named;
      struct stat kept;
      same = ::stat(path, &named) == 0 && ::fstat(state_->fd, &kept) == 0 &&
             named.st_dev == kept.st_dev && named.st_ino == kept.st_ino;
    }
    if (same) {
      ::close(state_->fd);
      state_->fd = -1;
      state_->path.clear();
    }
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
    new (&state_->fileMutex) std::mutex();
    new (&state_->sinkMutex) std::mutex();
    return;
  }
  state_->fileMutex.unlock();
  state_->sinkMutex.unlock();
}
