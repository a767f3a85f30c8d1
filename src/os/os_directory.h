// Directory enumeration.
#pragma once

#include <string>

#include "norvlogger/os_types.h"

struct OsDirectoryHandle;

class COsDirectory {
 public:
  // Starts enumerating `dir` ("" is the current directory) and fills `data`
  // with the first entry ("." and ".." are skipped). Null when the directory
  // cannot be read or is empty; FindClose accepts null.
  static OsDirectoryHandle* FindFirstFileA(const char* dir, _S_FileData& data);
  // The next entry; false after the last.
  static bool FindNextFileA(OsDirectoryHandle* handle, _S_FileData& data);
  static void FindClose(OsDirectoryHandle* handle);
  // The number of entries of `dir` whose names begin with `prefix`.
  static int GetFileNumHaveSamePrefix(const char* dir, const char* prefix);
};
