/*
 * Keeps the host name that an object carries and converts levels, catalogs and kinds to text and
 * back through the norvnames tables. The name lies either in the object's own hostNameText_ buffer
 * or in a heap block, and hostName_ points at the one in use or is null. Setting, copying,
 * assigning and reading from a node all end in StoreHostName, which alone chooses between the two.
 */
#include "norvlogger/log_object.h"

#include <cstring>

#include "os/os_string.h"
#include "records/log_levels.h"

namespace {

// Value to text for the exported conversions: a new copy in `*holder`.
bool CopyName(const char* name, char** holder) {
  if (holder == nullptr) return false;
  if (name == nullptr) {
    // A value without a name also clears the holder, so the caller is not left with the text of an
    // earlier value.
    COsString::Release(holder);
    return false;
  }
  COsString::Copy(name, holder);
  return true;
}

}  // namespace

CLogObject::CLogObject(const char* tag)
    : CXMLObject(tag, nullptr),
      logObjType_(LOGCONFIG),
      hostName_(nullptr) {
  nodePath_.emplace_back("Configuration");
}

CLogObject::CLogObject(const CLogObject& other)
    : CXMLObject(other),
      logObjType_(other.logObjType_),
      hostName_(nullptr) {
  // The pointer itself must not be copied: it may point into the other object's buffer or at a
  // block which that object deletes.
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
  // The zero byte needs room too: the longest name kept in the buffer has kInlineHostName - 1
  // characters.
  if (length < kInlineHostName) {
    // `name` may lie inside the buffer it goes to.
    std::memmove(hostNameText_, name, length + 1);
    ReleaseHostName();
    hostName_ = hostNameText_;
  } else {
    // Copied before the release, since `name` may be part of the old block.
    char* copy = COsString::Duplicate(name, length);
    ReleaseHostName();
    hostName_ = copy;
  }
}

// Counts heap bytes only; a name in the buffer is already part of the object's size.
size_t CLogObject::HostNameBytes() const {
  return hostName_ != nullptr && hostName_ != hostNameText_
             ? std::strlen(hostName_) + 1
             : 0;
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
  return norvnames::FindLevel(text, value);
}

bool CLogObject::GetLogLevelString(ELogLevel value, char** holder) {
  return CopyName(norvnames::LevelName(value), holder);
}

bool CLogObject::GetLogCatalogsValue(const char* text, ELogCatalogs& value) {
  return norvnames::FindCatalog(text, value);
}

bool CLogObject::GetLogCatalogsString(ELogCatalogs value, char** holder) {
  return CopyName(norvnames::CatalogName(value), holder);
}

bool CLogObject::GetLogObjTypeValue(const char* text, ELogObjType& value) {
  return norvnames::FindObjType(text, value);
}

bool CLogObject::GetLogObjTypeString(ELogObjType value, char** holder) {
  // This kind succeeds with no text, whereas CopyName would report a missing name as a failure.
  if (value == LOGNOTEXT) {
    if (holder == nullptr) return false;
    COsString::Release(holder);
    return true;
  }
  return CopyName(norvnames::ObjTypeName(value), holder);
}

const char* CLogObject::LevelText(ELogLevel value) {
  return norvnames::LevelName(value);
}

const char* CLogObject::CatalogText(ELogCatalogs value) {
  return norvnames::CatalogName(value);
}
