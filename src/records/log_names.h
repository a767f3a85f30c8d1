// The fixed names of the library's files and the one rule for a name that
// may become one path component. Every part that makes a path uses these,
// so the settings store, the log files and norvlog-server agree.
#pragma once

#include <cstddef>

namespace norvnames {

// The host name that a null host name stands for.
constexpr char kDefaultHostName[] = "Default";
// Settings files: kConfigDir + host name + kConfigSuffix.
constexpr char kConfigDir[] = "LogConfigs/";
constexpr char kConfigSuffix[] = ".config";
// The log directory when the settings name none.
constexpr char kDefaultLogDir[] = "Log/";
constexpr char kLogSuffix[] = ".log";

// The longest name that may become one path component (room for a suffix
// within the 255 bytes a file name may have).
constexpr size_t kMaxComponentLength = 200;

// True when the `length` bytes at `text` stay one path component inside
// their directory: not empty, not "." or "..", at most kMaxComponentLength
// bytes, and without "/", "\", ":" or a control character.
bool IsPlainPathComponent(const char* text, size_t length);
// The same for a zero-terminated text; false for null.
bool IsPlainPathComponent(const char* text);

}  // namespace norvnames
