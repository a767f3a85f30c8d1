// The one table of the text forms of the levels, the catalogs and the
// record kinds, with the look-ups both ways. Constant data: any thread may
// use it at any time.
#pragma once

#include <cstddef>

#include "norvlogger/log_types.h"

namespace norvnames {

// One text form of an enumeration and the value it stands for.
template <typename E>
struct NamedValue {
  const char* name;
  E value;
};

// Each table in value order: entry i has the value i.
inline constexpr NamedValue<ELogLevel> kLevels[] = {
    {"ALL", ALL},         {"TRACE", TRACE}, {"DEBUG", DEBUG}, {"INFO", INFO},
    {"WARNING", WARNING}, {"ERROR", ERROR}, {"FATAL", FATAL}, {"OFF", OFF},
};
inline constexpr NamedValue<ELogCatalogs> kCatalogs[] = {
    {"VERSION", VERSION},
    {"PARAMETERS", PARAMETERS},
    {"RUNNING", RUNNING},
    {"OPERATION", OPERATION},
    {"COMMUNICATION", COMMUNICATION},
};
// Kind 2 has no text form.
inline constexpr NamedValue<ELogObjType> kObjTypes[] = {
    {"LOGMSG", LOGMSG},
    {"LOGCONFIG", LOGCONFIG},
};

// The name of `value`; null outside its table. Inline: the log line and
// the message form ask for it on every record.
template <typename E, size_t N>
constexpr const char* NameOf(const NamedValue<E> (&table)[N], E value) {
  return static_cast<int>(value) >= 0 && static_cast<size_t>(value) < N
             ? table[value].name
             : nullptr;
}
inline const char* LevelName(ELogLevel value) { return NameOf(kLevels, value); }
inline const char* CatalogName(ELogCatalogs value) {
  return NameOf(kCatalogs, value);
}
inline const char* ObjTypeName(ELogObjType value) {
  return NameOf(kObjTypes, value);
}

// Text to value: the first name equal to `text`, ignoring ASCII case
// unless told to match it; false (and `value` unchanged) for null or no
// match.
enum class NameCase { kIgnore, kMatch };
bool FindLevel(const char* text, ELogLevel& value,
               NameCase nameCase = NameCase::kIgnore);
bool FindCatalog(const char* text, ELogCatalogs& value);
bool FindObjType(const char* text, ELogObjType& value);

}  // namespace norvnames
