#include "norvlogger/log_object.h"

#include <cstring>

#include "os/os_string.h"

namespace {

const char* const kLevelTexts[] = {"ALL",     "TRACE", "DEBUG", "INFO",
                                   "WARNING", "ERROR", "FATAL", "OFF"};
const char* const kCatalogTexts[] = {"VERSION", "PARAMETERS", "RUNNING",
                                     "OPERATION", "COMMUNICATION"};
const char* const kObjTypeTexts[] = {"LOGMSG", "LOGCONFIG"};

template <typename E, size_t N>
bool TextToValue(const char* const (&table)[N], const char* text, E& value) {
  for (size_t i = 0; i < N; ++i) {
    if (COsString::Compare(text, table[i], true) == 0) {
      value = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

template <size_t N>
bool ValueToText(const char* const (&table)[N], int value, char** holder) {
  if (holder == nullptr) return false;
  if (value < 0 || static_cast<size_t>(value) >= N) {
    COsString::Release(holder);
    return false;
  }
  COsString::Copy(table[value], holder);
  return true;
}

}  // namespace

CLogObject::CLogObject(const char* tag)
    : CXMLObject(tag, nullptr), logObjType_(LOGCONFIG), hostName_(nullptr) {
  nodePath_.emplace_back("Configuration");
}

CLogObject::CLogObject(const CLogObject& other)
    : CXMLObject(other), logObjType_(other.logObjType_), hostName_(nullptr) {
  StoreHostName(other.hostName_);
}

CLogObject& CLogObject::operator=(const CLogObject& other) {
  if (this != &other) {
    CXMLObject::operator=(other);
    logObjType_ = other.logObjType_;
    StoreHostName(other.hostName_);
  }
  return *this;
}

CLogObject::~CLogObject() { ReleaseHostName(); }

void CLogObject::HostName(const char* name) {
  // A name handed back from our own storage stays as it is.
  if (name == hostName_) return;
  StoreHostName(name);
}

void CLogObject::StoreHostName(const char* name) {
  if (name == nullptr) {
    ReleaseHostName();
    return;
  }
  const size_t length = std::strlen(name);
  if (length < kInlineHostName) {
    // Copied out first: `name` may lie inside the buffer it goes to.
    char copy[kInlineHostName];
    std::memcpy(copy, name, length + 1);
    ReleaseHostName();
    std::memcpy(hostNameText_, copy, length + 1);
    hostName_ = hostNameText_;
  } else {
    char* copy = COsString::Duplicate(name, length);
    ReleaseHostName();
    hostName_ = copy;
  }
}

void CLogObject::ReleaseHostName() {
  if (hostName_ != hostNameText_) delete[] hostName_;
  hostName_ = nullptr;
}

void CLogObject::ReadHostName() {
  char* text = nullptr;
  GetStrValueFromNode(&text);
  StoreHostName(text);
  delete[] text;
}

bool CLogObject::GetLogLevelValue(const char* text, ELogLevel& value) {
  return TextToValue(kLevelTexts, text, value);
}

bool CLogObject::GetLogLevelString(ELogLevel value, char** holder) {
  return ValueToText(kLevelTexts, value, holder);
}

bool CLogObject::GetLogCatalogsValue(const char* text, ELogCatalogs& value) {
  return TextToValue(kCatalogTexts, text, value);
}

bool CLogObject::GetLogCatalogsString(ELogCatalogs value, char** holder) {
  return ValueToText(kCatalogTexts, value, holder);
}

bool CLogObject::GetLogObjTypeValue(const char* text, ELogObjType& value) {
  return TextToValue(kObjTypeTexts, text, value);
}

bool CLogObject::GetLogObjTypeString(ELogObjType value, char** holder) {
  if (value == LOGNOTEXT) {
    if (holder == nullptr) return false;
    COsString::Release(holder);
    return true;
  }
  return ValueToText(kObjTypeTexts, value, holder);
}

const char* CLogObject::LevelText(ELogLevel value) {
  return value >= ALL && value <= OFF ? kLevelTexts[value] : nullptr;
}

const char* CLogObject::CatalogText(ELogCatalogs value) {
  return value >= VERSION && value <= COMMUNICATION ? kCatalogTexts[value]
                                                    : nullptr;
}
