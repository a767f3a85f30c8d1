/*
 * Turns text into enumeration values by walking the name tables from the header, and proves at
 * compile time that each table is in value order. The three public look-ups share Find; only the
 * one for levels lets the caller ask for exact case.
 */
#include "records/log_levels.h"

#include "os/os_string.h"

namespace norvnames {
namespace {

template <typename E, size_t N>
constexpr bool InValueOrder(const NamedValue<E> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    // An entry out of place, such as value 3 at index 2, breaks the build instead of yielding
    // wrong names.
    if (static_cast<size_t>(table[i].value) != i) return false;
  }
  return true;
}
static_assert(InValueOrder(kLevels) && InValueOrder(kCatalogs) &&
                  InValueOrder(kObjTypes),
              "NameOf indexes the tables by value");

template <typename E, size_t N>
bool Find(const NamedValue<E> (&table)[N], const char* text, E& value,
          NameCase nameCase) {
  if (text == nullptr) return false;
  for (const NamedValue<E>& entry : table) {
    if (COsString::Compare(text, entry.name, nameCase == NameCase::kIgnore) ==
        0) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindLevel(const char* text, ELogLevel& value, NameCase nameCase) {
  return Find(kLevels, text, value, nameCase);
}

bool FindCatalog(const char* text, ELogCatalogs& value) {
  return Find(kCatalogs, text, value, NameCase::kIgnore);
}

bool FindObjType(const char* text, ELogObjType& value) {
  return Find(kObjTypes, text, value, NameCase::kIgnore);
}

}  // namespace norvnames
