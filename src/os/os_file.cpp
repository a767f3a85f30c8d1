#include "os/os_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The last component of `path`.
std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `dir` joined with `name` ("" for the current directory).
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir == "/" ? dir + name : dir + "/" + name;
}

// As many as the kernel follows in one path walk.
const int kMaxLinks = 40;

// The file a save of `path` replaces: the end of its chain of symbolic
// links, so that the link stays and its target is updated. `*st` describes
// that file when `*exists`. False for a loop, an unreadable link or a path
// that cannot be looked at.
bool ResolveLinks(const std::string& path, std::string* target, struct stat* st,
                  bool* exists) {
  std::string current = path;
  std::vector<char> link(PATH_MAX + 1);
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    if (::lstat(current.c_str(), st) != 0) {
      if (errno != ENOENT) return false;
      // A dangling link is followed as well: the save makes its target.
      *target = current;
      *exists = false;
      return true;
    }
    if (!S_ISLNK(st->st_mode)) {
      *target = current;
      *exists = true;
      return true;
    }
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    std::string to(link.data(), static_cast<size_t>(n));
    // A relative link is relative to the directory that holds it.
    current = to[0] == '/' ? to : Join(ParentOf(current), to);
  }
  return false;
}

// Creates and opens a new file "<dir>/.<name>.XXXXXX" for writing, with
// `mode` as the kernel masks it by the umask (and a default ACL), which
// reading the process-wide umask could only race with. -1 on failure.
int CreateTemp(const std::string& dir, const std::string& name, mode_t mode,
               std::string* temp) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof(random), GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof(random))) {
      // O_EXCL keeps even a guessable name safe; it only costs a retry.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      unsigned long long mix =
          (static_cast<unsigned long long>(now.tv_nsec) ^
           (static_cast<unsigned long long>(::getpid()) << 30)) +
          static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ULL;
      for (unsigned char& r : random) {
        r = static_cast<unsigned char>(mix);
        mix >>= 8;
      }
    }
    std::string suffix;
    for (unsigned char r : random) suffix += kChars[r % (sizeof(kChars) - 1)];
    *temp = Join(dir, "." + name + "." + suffix);
    int fd =
        ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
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
  if (mode != nullptr && mode[0] != 'r') {
    size = 0;
    if (text != nullptr) COsString::Release(text);
    return -1;
  }
  return ReadRegular(path, UINT_MAX - 1u, text, size);
}

int COsFile::ReadRegular(const char* path, unsigned long long maxSize,
                         char** text, unsigned int& size) {
  size = 0;
  if (text == nullptr) return -1;
  COsString::Release(text);
  if (path == nullptr || *path == '\0') return -1;
  if (maxSize > UINT_MAX - 1u) maxSize = UINT_MAX - 1u;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, maybe forever.
  // Every check is made on what was opened, not on the path.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = -1;
  try {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<unsigned long long>(st.st_size) <= maxSize) {
      std::vector<char> buffer;
      buffer.reserve(static_cast<size_t>(st.st_size) + 1);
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
        // A file that grows while it is read is held to the bound too.
        if (buffer.size() + static_cast<size_t>(n) > maxSize) {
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
    const std::string named(path);
    const std::string namedDir = ParentOf(named);
    if (!namedDir.empty() && !MakeDirectories(namedDir)) return -1;

    std::string target;
    struct stat st;
    bool exists = false;
    if (!ResolveLinks(named, &target, &st, &exists)) return -1;
    if (exists && !S_ISREG(st.st_mode) && target != named) {
      // A link to a device or a FIFO: the link is replaced, as any other
      // unreadable file, and nothing is ever written into /dev.
      target = named;
      exists = false;
    }
    const std::string dir = ParentOf(target);
    // An existing file keeps its mode; the temporary is never more open
    // than the file will be, even before the fchmod.
    const bool keepMode = exists && S_ISREG(st.st_mode);
    const mode_t keep = keepMode ? (st.st_mode & 07777) : 0;
    std::string temp;
    int fd =
        CreateTemp(dir, NameOf(target), keepMode ? (keep & 0777) : 0666, &temp);
    if (fd < 0) return -1;
    bool ok = (!keepMode || ::fchmod(fd, keep) == 0) &&
              WriteAll(fd, data, length) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) {
      // A descriptor kept on the replaced file would write to a dead inode.
      COsLog* log = COsLog::GetInstance();
      log->ForgetFile(path);
      if (target != named) log->ForgetFile(target.c_str());
      ok = ::rename(temp.c_str(), target.c_str()) == 0;
      log->ForgetFile(path);
      if (target != named) log->ForgetFile(target.c_str());
    }
    if (!ok) {
      ::unlink(temp.c_str());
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
