// The enumerations that records carry, and small value types of the
// exported interface.
#pragma once

#include <cstdint>

#include "norvlogger/export.h"

// Hosts often have macros of the enumerators' names (DEBUG, ERROR, autoconf's
// VERSION, ...). Each such macro is saved and undefined for the enumerations
// and restored after them, so the header compiles under it and the host keeps
// its macro. Code below the enumerations in public headers must not name an
// enumerator: a host's macro is back in force there.
#pragma push_macro("ALL")
#undef ALL
#pragma push_macro("TRACE")
#undef TRACE
#pragma push_macro("DEBUG")
#undef DEBUG
#pragma push_macro("INFO")
#undef INFO
#pragma push_macro("WARNING")
#undef WARNING
#pragma push_macro("ERROR")
#undef ERROR
#pragma push_macro("FATAL")
#undef FATAL
#pragma push_macro("OFF")
#undef OFF
#pragma push_macro("VERSION")
#undef VERSION
#pragma push_macro("PARAMETERS")
#undef PARAMETERS
#pragma push_macro("RUNNING")
#undef RUNNING
#pragma push_macro("OPERATION")
#undef OPERATION
#pragma push_macro("COMMUNICATION")
#undef COMMUNICATION
#pragma push_macro("LOGMSG")
#undef LOGMSG
#pragma push_macro("LOGCONFIG")
#undef LOGCONFIG
#pragma push_macro("LOGNOTEXT")
#undef LOGNOTEXT
#pragma push_macro("String")
#undef String
#pragma push_macro("Binary")
#undef Binary
#pragma push_macro("LOGHOST_LOCAL")
#undef LOGHOST_LOCAL
#pragma push_macro("LOGHOST_CLIENT")
#undef LOGHOST_CLIENT
#pragma push_macro("LOGSERVER_UNDETERMINED")
#undef LOGSERVER_UNDETERMINED
#pragma push_macro("LOGSERVER_UNREACHABLE")
#undef LOGSERVER_UNREACHABLE
#pragma push_macro("LOGSERVER_REACHABLE")
#undef LOGSERVER_REACHABLE
#pragma push_macro("CONFIG_INVALID")
#undef CONFIG_INVALID
#pragma push_macro("CONFIG_UNCHANGED")
#undef CONFIG_UNCHANGED
#pragma push_macro("CONFIG_CHANGED")
#undef CONFIG_CHANGED
#pragma push_macro("LOGCALLBACK_NONE")
#undef LOGCALLBACK_NONE

enum ELogLevel : int32_t {
  ALL = 0,
  TRACE = 1,
  DEBUG = 2,
  INFO = 3,
  WARNING = 4,
  ERROR = 5,
  FATAL = 6,
  OFF = 7,
};

enum ELogCatalogs : int32_t {
  VERSION = 0,
  PARAMETERS = 1,
  RUNNING = 2,
  OPERATION = 3,
  COMMUNICATION = 4,
};

enum ELogObjType : int32_t {
  LOGMSG = 0,
  LOGCONFIG = 1,
  LOGNOTEXT = 2,
};

enum ELogOutputType : int32_t {
  String = 0,
  Binary = 1,
};

// How a writer thread hands on records.
enum ELogHostType : int32_t {
  LOGHOST_LOCAL = 0,   // every record to the local files
  LOGHOST_CLIENT = 1,  // per record: the host's log server or the files
};

// What a status monitor knows of its log server.
enum ELogServerStatus : int32_t {
  LOGSERVER_UNDETERMINED = 0,
  LOGSERVER_UNREACHABLE = 1,
  LOGSERVER_REACHABLE = 2,
};

// The result of a run-time configuration change.
enum ELogConfigReturnValue : int32_t {
  CONFIG_INVALID = 0,
  CONFIG_UNCHANGED = 1,
  CONFIG_CHANGED = 2,
};

// Callback types are the hosts' business; the registry only compares them.
enum ELogCallbackType : int32_t {
  LOGCALLBACK_NONE = 0,
};

#pragma pop_macro("LOGCALLBACK_NONE")
#pragma pop_macro("CONFIG_CHANGED")
#pragma pop_macro("CONFIG_UNCHANGED")
#pragma pop_macro("CONFIG_INVALID")
#pragma pop_macro("LOGSERVER_REACHABLE")
#pragma pop_macro("LOGSERVER_UNREACHABLE")
#pragma pop_macro("LOGSERVER_UNDETERMINED")
#pragma pop_macro("LOGHOST_CLIENT")
#pragma pop_macro("LOGHOST_LOCAL")
#pragma pop_macro("Binary")
#pragma pop_macro("String")
#pragma pop_macro("LOGNOTEXT")
#pragma pop_macro("LOGCONFIG")
#pragma pop_macro("LOGMSG")
#pragma pop_macro("COMMUNICATION")
#pragma pop_macro("OPERATION")
#pragma pop_macro("RUNNING")
#pragma pop_macro("PARAMETERS")
#pragma pop_macro("VERSION")
#pragma pop_macro("OFF")
#pragma pop_macro("FATAL")
#pragma pop_macro("ERROR")
#pragma pop_macro("WARNING")
#pragma pop_macro("INFO")
#pragma pop_macro("DEBUG")
#pragma pop_macro("TRACE")
#pragma pop_macro("ALL")

// A value with a flag that tells whether it is set.
template <typename T>
struct CNullable {
  T value{};
  bool hasValue = false;

  CNullable& operator=(const CNullable& other) {
    value = other.value;
    hasValue = other.hasValue;
    return *this;
  }
};

// The three instances the library provides (defined in the library).
extern template struct NORVLOGGER_API CNullable<int>;
extern template struct NORVLOGGER_API CNullable<long long>;
extern template struct NORVLOGGER_API CNullable<bool>;
