/*
 * Lists a directory through readdir, either entry by entry with a handle or in one counting pass.
 * FindFirstFileA opens the stream and returns the first entry, FindNextFileA moves the same stream
 * on, and FindClose must end each walk that returned a handle. Both ways leave out "." and "..".
 */
#include "os/os_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "os/os_system_time.h"

struct OsDirectoryHandle {
  DIR* dir = nullptr;
  std::string prefix;  // the directory text joined in front of every name
};

namespace {

bool IsDotEntry(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Nanoseconds are cut to whole milliseconds, not rounded: 1,999,999 becomes 1.
_STSystemTime ToTime(const timespec& ts) {
  return COsSystemTime::FromEpochSeconds(
      static_cast<long long>(ts.tv_sec),
      static_cast<int>(ts.tv_nsec / 1000000));
}

// Fills `data` with the next entry that still exists; false at the end.
bool ReadEntry(OsDirectoryHandle* handle, _S_FileData& data) {
  for (;;) {
    dirent* entry = ::readdir(handle->dir);
    // Null means the end or a read error; both end the walk alike.
    if (entry == nullptr) return false;
    if (IsDotEntry(entry->d_name)) continue;
    // A symbolic link is described by its target; the second call looks at the link itself, so a
    // dangling link stays listed.
    struct stat st;
    // Entries removed since readdir listed them are skipped.
    if (::fstatat(::dirfd(handle->dir), entry->d_name, &st, 0) != 0 &&
        ::fstatat(::dirfd(handle->dir), entry->d_name, &st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    data.path = handle->prefix;
    data.path += entry->d_name;
    data.isDirectory = S_ISDIR(st.st_mode);
    data.creationTime = ToTime(st.st_ctim);
    data.lastAccessTime = ToTime(st.st_atim);
    data.lastWriteTime = ToTime(st.st_mtim);
    return true;
  }
}

DIR* OpenDirectory(const char* dir) {
  const char* path = (dir == nullptr || *dir == '\0') ? "." : dir;
  return ::opendir(path);
}

}  // namespace

OsDirectoryHandle* COsDirectory::FindFirstFileA(const char* dir,
                                                _S_FileData& data) {
  OsDirectoryHandle* handle = nullptr;
  try {
    DIR* d = OpenDirectory(dir);
    if (d == nullptr) return nullptr;
    handle = new OsDirectoryHandle();
    // Stored before the prefix is built, so if that throws, FindClose in the handler also closes
    // the stream.
    handle->dir = d;
    // With "logs" an entry reads "logs/a.log"; with no directory given the prefix stays empty and
    // it reads "a.log".
    if (dir != nullptr && *dir != '\0') {
      handle->prefix = dir;
      if (handle->prefix.back() != '/') handle->prefix += '/';
    }
    if (!ReadEntry(handle, data)) {
      FindClose(handle);
      return nullptr;
    }
    return handle;
  } catch (...) {
    FindClose(handle);
    return nullptr;
  }
}

bool COsDirectory::FindNextFileA(OsDirectoryHandle* handle, _S_FileData& data) {
  if (handle == nullptr || handle->dir == nullptr) return false;
  try {
    return ReadEntry(handle, data);
  } catch (...) {
    // The handle stays open here and after the last entry, so the caller still has to close it.
    return false;
  }
}

void COsDirectory::FindClose(OsDirectoryHandle* handle) {
  if (handle == nullptr) return;
  if (handle->dir != nullptr) ::closedir(handle->dir);
  delete handle;
}

// Entries are not examined beyond their names, so subdirectories count too; a null or empty prefix
// matches every name.
int COsDirectory::GetFileNumHaveSamePrefix(const char* dir,
                                           const char* prefix) {
  DIR* d = OpenDirectory(dir);
  if (d == nullptr) return 0;
  const size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
  int count = 0;
  while (dirent* entry = ::readdir(d)) {
    if (IsDotEntry(entry->d_name)) continue;
    if (prefixLength == 0 ||
        std::strncmp(entry->d_name, prefix, prefixLength) == 0) {
      ++count;
    }
  }
  ::closedir(d);
  return count;
}
