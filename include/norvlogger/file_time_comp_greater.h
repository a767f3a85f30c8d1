// Orders directory entries newest first.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/os_types.h"

// Holds no state, so copying copies nothing.
struct NORVLOGGER_API FileTimeCompGreater {
  FileTimeCompGreater() = default;
  FileTimeCompGreater(const FileTimeCompGreater&) = default;
  // True when a's last write is later than b's.
  bool operator()(const _S_FileData& a, const _S_FileData& b) const;
  FileTimeCompGreater& operator=(const FileTimeCompGreater&) { return *this; }
};
