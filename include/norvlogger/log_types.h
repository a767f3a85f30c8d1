// The enumerations that records carry, and small value types of the
// exported interface.
#pragma once

#include <cstdint>

#include "norvlogger/export.h"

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
