/*
 * Keeps a callback's type and its name, which is held in a fixed buffer inside the object.
 */
#include "norvlogger/log_callback.h"

#include <cstring>

CLogCallback::CLogCallback() : type_(LOGCALLBACK_NONE) {
  std::memset(name_, 0, sizeof(name_));
}

CLogCallback::CLogCallback(const char* name, ELogCallbackType type)
    : type_(type) {
  std::memset(name_, 0, sizeof(name_));
  if (name != nullptr) std::strncpy(name_, name, kNameSize);
}

// The copy has its own name buffer, so CLogBase, which matches names by address, tells it from the
// original.
CLogCallback::CLogCallback(const CLogCallback& other) : type_(other.type_) {
  std::memcpy(name_, other.name_, sizeof(name_));
}

CLogCallback& CLogCallback::operator=(const CLogCallback& other) {
  if (this != &other) {
    std::memcpy(name_, other.name_, sizeof(name_));
    type_ = other.type_;
  }
  return *this;
}

CLogCallback::~CLogCallback() = default;
