#include "os/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "norvlogger/os_log.h"
#include "os/os_string.h"
#include "os/os_system_time.h"

namespace {

// The directory part of `path` ("" when it has none).
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the directory entry of a rename; a failure here loses nothing that
// the file system has not already made durable, so it is not reported.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool COsFile::Exists(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat st;
  return ::stat(path, &st) == 0;
}

long long COsFile::GetFileSize(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool COsFile::Rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
    return false;
  }
  // The appender's kept descriptor would otherwise follow the old file.
  // Asked again afterwards: an append may have reopened `from` meanwhile.
  COsLog* log = COsLog::GetInstance();
  log->ForgetFile(from);
  log->ForgetFile(to);
  bool ok = ::rename(from, to) == 0;
  log->ForgetFile(from);
  log->ForgetFile(to);
  return ok;
}

bool COsFile::Delete(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  COsLog* log = COsLog::GetInstance();
  log->ForgetFile(path);
  bool ok = ::unlink(path) == 0;
  log->ForgetFile(path);
  return ok;
}

_STSystemTime COsFile::GetFileLastWriteTime(const char* path) {
  if (path == nullptr || *path == '\0') return _STSystemTime();
  struct stat st;
  if (::stat(path, &st) != 0) return _STSystemTime();
  return COsSystemTime::FromEpochSeconds(
      static_cast<long long>(st.st_mtim.tv_sec),
      static_cast<int>(st.st_mtim.tv_nsec / 1000000));
}

bool COsFile::SetFileLastWriteTime(const char* path, long long epochSeconds) {
  if (path == nullptr || *path == '\0') return false;
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(epochSeconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

int COsFile::Read(const char* path, const char* mode, char** text,
                  unsigned int& size) {
  size = 0;
  if (text == nullptr) return -1;
  COsString::Release(text);
  if (path == nullptr || *path == '\0') return -1;
  if (mode != nullptr && mode[0] != 'r') return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  try {
    struct stat st;
    std::vector<char> buffer;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      buffer.reserve(static_cast<size_t>(st.st_size) + 1);
    }
    char chunk[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      if (buffer.size() + static_cast<size_t>(n) > UINT_MAX - 1u) {
        ok = false;
        break;
      }
      buffer.insert(buffer.end(), chunk, chunk + n);
    }
    if (ok) {
      *text = COsString::Duplicate(buffer.data(), buffer.size());
      size = static_cast<unsigned int>(buffer.size());
      result = 0;
    }
  } catch (...) {
    result = -1;
  }
  ::close(fd);
  return result;
}

int COsFile::Write(const char* path, const char* mode, const char* data,
                   unsigned int length, unsigned int& written) {
  written = 0;
  if (path == nullptr || *path == '\0') return -1;
  if (mode != nullptr && mode[0] != 'w') return -1;
  if (data == nullptr && length > 0) return -1;
  try {
    const std::string target(path);
    const std::string dir = ParentOf(target);
    if (!dir.empty() && !MakeDirectories(dir)) return -1;

    const std::string name =
        target.substr(target.find_last_of('/') == std::string::npos
                          ? 0
                          : target.find_last_of('/') + 1);
    std::string temp =
        (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." +
        name + ".XXXXXX";
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = WriteAll(fd, data, length) && ::fsync(fd) == 0 &&
              ::fchmod(fd, 0644) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) {
      // A descriptor kept on the replaced file would write to a dead inode.
      COsLog::GetInstance()->ForgetFile(path);
      ok = ::rename(templ.data(), path) == 0;
      COsLog::GetInstance()->ForgetFile(path);
    }
    if (!ok) {
      ::unlink(templ.data());
      return -1;
    }
    SyncDirectory(dir);
    written = length;
    return length > static_cast<unsigned int>(INT_MAX)
               ? INT_MAX
               : static_cast<int>(length);
  } catch (...) {
    return -1;
  }
}

bool COsFile::MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string partial;
  partial.reserve(dir.size());
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    partial.assign(dir, 0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      // An existing ancestor may refuse mkdir with EACCES or EROFS.
      if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
      }
    }
    pos = slash + 1;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
