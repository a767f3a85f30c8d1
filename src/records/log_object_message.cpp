#include "norvlogger/log_object_message.h"

#include <cstdint>
#include <cstring>

#include "os/os_string.h"
#include "os/os_system_time.h"

namespace {

const char kMessageTag[] = "LogMessage";
// "YYYY-MM-DD hh:mm:ss," in front of the milliseconds.
const size_t kStampPrefix = 20;

// The calendar part of the last stamp that a thread made.
struct StampPrefix {
  bool valid;
  uint16_t year, month, day, hour, minute, second;
  char text[kStampPrefix];
};

// Out of line, so that the thread's storage is looked up once per stamp
// (in a shared library each access would be a call).
__attribute__((noinline)) StampPrefix& ThreadStampPrefix() {
  thread_local StampPrefix prefix;
  return prefix;
}

inline char* PutDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

CLogObjectMessage::CLogObjectMessage()
    : CLogObject(kMessageTag),
      threadId_(0),
      logClassName_(nullptr),
      logLevel_(DEBUG),
      logCatalog_(RUNNING),
      errorCode_(0),
      logMesssage_(nullptr),
      logTime_(nullptr),
      fromAddr_(nullptr),
      fromPort_(0),
      logOutputType_(String) {
  SetLogTime(&logTime_);
  logObjType_ = LOGMSG;
}

CLogObjectMessage::CLogObjectMessage(const CLogObjectMessage& other)
    : CLogObject(other),
      threadId_(other.threadId_),
      logClassName_(nullptr),
      logLevel_(other.logLevel_),
      logCatalog_(other.logCatalog_),
      errorCode_(other.errorCode_),
      logMesssage_(nullptr),
      logTime_(nullptr),
      fromAddr_(nullptr),
      fromPort_(other.fromPort_),
      logOutputType_(other.logOutputType_) {
  COsString::Copy(other.logClassName_, &logClassName_);
  COsString::Copy(other.logMesssage_, &logMesssage_);
  COsString::Copy(other.logTime_, &logTime_);
  COsString::Copy(other.fromAddr_, &fromAddr_);
  logObjType_ = LOGMSG;
}

CLogObjectMessage& CLogObjectMessage::operator=(
    const CLogObjectMessage& other) {
  if (this != &other) {
    CLogObject::operator=(other);
    threadId_ = other.threadId_;
    COsString::Copy(other.logClassName_, &logClassName_);
    logLevel_ = other.logLevel_;
    logCatalog_ = other.logCatalog_;
    errorCode_ = other.errorCode_;
    COsString::Copy(other.logMesssage_, &logMesssage_);
    COsString::Copy(other.logTime_, &logTime_);
    COsString::Copy(other.fromAddr_, &fromAddr_);
    fromPort_ = other.fromPort_;
    logOutputType_ = other.logOutputType_;
  }
  return *this;
}

CLogObjectMessage::~CLogObjectMessage() {
  COsString::Release(&logTime_);
  COsString::Release(&logClassName_);
  COsString::Release(&logMesssage_);
  COsString::Release(&fromAddr_);
}

void CLogObjectMessage::Init() {
  threadId_ = 0;
  logClassName_ = nullptr;
  logLevel_ = DEBUG;
  logCatalog_ = RUNNING;
  errorCode_ = 0;
  logMesssage_ = nullptr;
  logTime_ = nullptr;
  fromAddr_ = nullptr;
  fromPort_ = 0;
  logOutputType_ = String;
  SetLogTime(&logTime_);
  logObjType_ = LOGMSG;
}

void CLogObjectMessage::SetLogTime(char** holder) {
  if (holder == nullptr) return;
  char buffer[64];
  FormatLogTime(buffer, sizeof(buffer));
  COsString::Copy(buffer, holder);
}

void CLogObjectMessage::RestampLogTime() {
  char buffer[64];
  const size_t length = FormatLogTime(buffer, sizeof(buffer));
  // Stamps have one length for centuries: the text is overwritten in place.
  if (logTime_ != nullptr && std::strlen(logTime_) == length) {
    std::memcpy(logTime_, buffer, length + 1);
  } else {
    COsString::Copy(buffer, &logTime_);
  }
}

size_t CLogObjectMessage::FormatLogTime(char* buffer, size_t size) {
  _STSystemTime now = COsSystemTime::GetSystemTime();
  if (now.wYear <= 9999 && now.wMonth <= 99 && now.wDay <= 99 &&
      now.wHour <= 99 && now.wMinute <= 99 && now.wSecond <= 99 &&
      now.wMilliseconds <= 999) {
    // Every write stamps a record, and all but the milliseconds change once
    // a second: each thread keeps the part it formatted last, by hand (much
    // faster than snprintf, and the same 23 characters).
    StampPrefix& c = ThreadStampPrefix();
    if (!c.valid || c.second != now.wSecond || c.minute != now.wMinute ||
        c.hour != now.wHour || c.day != now.wDay || c.month != now.wMonth ||
        c.year != now.wYear) {
      char* p = PutDigits(c.text, now.wYear, 4);
      *p++ = '-';
      p = PutDigits(p, now.wMonth, 2);
      *p++ = '-';
      p = PutDigits(p, now.wDay, 2);
      *p++ = ' ';
      p = PutDigits(p, now.wHour, 2);
      *p++ = ':';
      p = PutDigits(p, now.wMinute, 2);
      *p++ = ':';
      p = PutDigits(p, now.wSecond, 2);
      *p = ',';
      c.year = now.wYear;
      c.month = now.wMonth;
      c.day = now.wDay;
      c.hour = now.wHour;
      c.minute = now.wMinute;
      c.second = now.wSecond;
      c.valid = true;
    }
    std::memcpy(buffer, c.text, kStampPrefix);
    char* p = PutDigits(buffer + kStampPrefix, now.wMilliseconds, 3);
    *p = '\0';
    return static_cast<size_t>(p - buffer);
  }
  OsSnprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d,%03d", now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
             now.wMilliseconds);
  return std::strlen(buffer);
}

void CLogObjectMessage::LogClassName(const char* text) {
  if (text != logClassName_) COsString::Copy(text, &logClassName_);
}

void CLogObjectMessage::LogMesssage(const char* text) {
  if (text != logMesssage_) COsString::Copy(text, &logMesssage_);
}

void CLogObjectMessage::LogTime(const char* text) {
  if (text != logTime_) COsString::Copy(text, &logTime_);
}

void CLogObjectMessage::FromAddr(const char* text) {
  if (text != fromAddr_) COsString::Copy(text, &fromAddr_);
}

void CLogObjectMessage::AdoptLogMesssage(char* text) {
  if (text == logMesssage_) return;
  delete[] logMesssage_;
  logMesssage_ = text;
}

void CLogObjectMessage::AdoptLogClassName(char* text) {
  if (text == logClassName_) return;
  delete[] logClassName_;
  logClassName_ = text;
}
