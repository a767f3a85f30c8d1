// Whole files, and the file operations of log rolling.
#pragma once

#include <string>

#include "norvlogger/os_types.h"

class COsFile {
 public:
  static bool Exists(const char* path);
  // Size in bytes, or -1 when it cannot be read.
  static long long GetFileSize(const char* path);
  static bool Rename(const char* from, const char* to);
  static bool Delete(const char* path);
  // The last-write time in local time; all zero when it cannot be read.
  static _STSystemTime GetFileLastWriteTime(const char* path);
  // Sets the last-write (and access) time; for tests and tools.
  static bool SetFileLastWriteTime(const char* path, long long epochSeconds);

  // Reads the whole file into a new[] zero-terminated text in `*text`
  // (released first) and its size into `size`. 0 on success, below 0 on
  // failure. `mode` is "r" (or "rb"); reads are always binary. Only a
  // regular file is read (as ReadRegular, bounded by the size type).
  static int Read(const char* path, const char* mode, char** text,
                  unsigned int& size);
  // As Read, for a regular file of at most `maxSize` bytes. A FIFO, a
  // device, a directory or a larger file fails at once, without blocking;
  // the checks are made on what was opened, so a symbolic link to a device
  // is refused as the device is.
  static int ReadRegular(const char* path, unsigned long long maxSize,
                         char** text, unsigned int& size);
  // Replaces the file atomically with `length` bytes of `data`: a temporary
  // file in the same directory, flushed to disk, then renamed over it.
  // Through a symbolic link the link's target is replaced and the link
  // kept (a link to anything but a regular file is itself replaced). An
  // existing file keeps its mode; a new one gets 0666 less the umask.
  // Missing parent directories of `path` are made. `written` receives the
  // count. 0 or more on success, below 0 on failure (the old file stays
  // whole). `mode` is "w+" (or "w", "wb").
  static int Write(const char* path, const char* mode, const char* data,
                   unsigned int length, unsigned int& written);

  // Makes `dir` and its missing parents. True when it exists afterwards.
  static bool MakeDirectories(const std::string& dir);
};
