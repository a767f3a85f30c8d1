#include "norvlogger/log_object.h"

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
  COsString::Copy(other.hostName_, &hostName_);
}

CLogObject& CLogObject::operator=(const CLogObject& other) {
  if (this != &other) {
    CXMLObject::operator=(other);
    logObjType_ = other.logObjType_;
    COsString::Copy(other.hostName_, &hostName_);
  }
  return *this;
}

CLogObject::~CLogObject() { COsString::Release(&hostName_); }

void CLogObject::HostName(const char* name) {
  // Copy releases the earlier text; a name handed back from our own storage
  // must survive that.
  if (name == hostName_) return;
  COsString::Copy(name, &hostName_);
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
