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
  // The second since the epoch that the text shows, when known: a stamp of
  // the current time in that second needs no calendar fields.
  long long epochSecond;
  char text[kStampPrefix];
};
const long long kNoEpochSecond = -(1LL << 62);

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

CLogObjectMessage::CLogObjectMessage() : CLogObjectMessage(Unstamped()) {
  SetLogTime(&logTime_);
}

CLogObjectMessage::CLogObjectMessage(Unstamped)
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
      logOutputType_(String),
      textsUsed_(0) {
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
      logOutputType_(other.logOutputType_),
      textsUsed_(0) {
  try {
    StoreText(logClassName_, other.logClassName_);
    StoreText(logMesssage_, other.logMesssage_);
    StoreText(logTime_, other.logTime_);
    StoreText(fromAddr_, other.fromAddr_);
  } catch (...) {
    ReleaseTexts();
    throw;
  }
  logObjType_ = LOGMSG;
}

CLogObjectMessage& CLogObjectMessage::operator=(
    const CLogObjectMessage& other) {
  if (this != &other) {
    CLogObject::operator=(other);
    threadId_ = other.threadId_;
    StoreText(logClassName_, other.logClassName_);
    logLevel_ = other.logLevel_;
    logCatalog_ = other.logCatalog_;
    errorCode_ = other.errorCode_;
    StoreText(logMesssage_, other.logMesssage_);
    StoreText(logTime_, other.logTime_);
    StoreText(fromAddr_, other.fromAddr_);
    fromPort_ = other.fromPort_;
    logOutputType_ = other.logOutputType_;
  }
  return *this;
}

CLogObjectMessage::~CLogObjectMessage() { ReleaseTexts(); }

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
  textsUsed_ = 0;
  SetLogTime(&logTime_);
  logObjType_ = LOGMSG;
}

bool CLogObjectMessage::IsInlineText(const char* text) const {
  // Compared as addresses: `text` may point anywhere.
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(texts_);
  return at >= begin && at < begin + kInlineTexts;
}

void CLogObjectMessage::ReleaseText(char*& field) {
  if (!IsInlineText(field)) delete[] field;
  field = nullptr;
}

void CLogObjectMessage::ReleaseTexts() {
  ReleaseText(logTime_);
  ReleaseText(logClassName_);
  ReleaseText(logMesssage_);
  ReleaseText(fromAddr_);
}

void CLogObjectMessage::StoreText(char*& field, const char* text,
                                  size_t length) {
  // The copy is made before the old text goes: `text` may be part of it.
  if (length < kInlineTexts - textsUsed_) {
    char* at = texts_ + textsUsed_;
    std::memmove(at, text, length);
    KeepInlineText(field, at, length);
    return;
  }
  char* copy = COsString::Duplicate(text, length);
  ReleaseText(field);
  field = copy;
}

void CLogObjectMessage::KeepInlineText(char*& field, char* at,
                                       size_t length) {
  at[length] = '\0';
  textsUsed_ = static_cast<unsigned short>(textsUsed_ + length + 1);
  ReleaseText(field);
  field = at;
}

void CLogObjectMessage::StoreText(char*& field, const char* text) {
  if (text == field) return;
  if (text == nullptr) {
    ReleaseText(field);
    return;
  }
  StoreText(field, text, std::strlen(text));
}

void CLogObjectMessage::AdoptText(char*& field, char* text) {
  if (text == field) return;
  ReleaseText(field);
  field = text;
}

void CLogObjectMessage::SetLogTime(char** holder) {
  if (holder == nullptr) return;
  char buffer[64];
  const size_t length = FormatLogTime(buffer, sizeof(buffer));
  if (holder == &logTime_ || holder == &logClassName_ ||
      holder == &logMesssage_ || holder == &fromAddr_) {
    StoreText(*holder, buffer, length);
  } else {
    COsString::Copy(buffer, holder);
  }
}

void CLogObjectMessage::RestampLogTime() { RestampLogTimeNs(); }

long long CLogObjectMessage::RestampLogTimeNs() {
  const long long epochNs = COsSystemTime::NowNs();
  long long second = epochNs / 1000000000LL;
  long long rest = epochNs % 1000000000LL;
  if (rest < 0) {
    --second;
    rest += 1000000000LL;
  }
  const unsigned milliseconds = static_cast<unsigned>(rest / 1000000LL);
  char buffer[64];
  size_t length;
  // Within the second of the thread's last stamp only the milliseconds are
  // new: no calendar fields are worked out or compared.
  StampPrefix& c = ThreadStampPrefix();
  if (c.valid && c.epochSecond == second) {
    // A record's first stamp goes straight into its own storage.
    const bool inPlace =
        logTime_ == nullptr &&
        kStampPrefix + 4 <= static_cast<size_t>(kInlineTexts - textsUsed_);
    char* at = inPlace ? texts_ + textsUsed_ : buffer;
    std::memcpy(at, c.text, kStampPrefix);
    char* p = PutDigits(at + kStampPrefix, milliseconds, 3);
    length = static_cast<size_t>(p - at);
    if (inPlace) {
      KeepInlineText(logTime_, at, length);
      return epochNs;
    }
    *p = '\0';
  } else {
    const _STSystemTime now =
        COsSystemTime::FromEpochSeconds(second, static_cast<int>(milliseconds));
    length = FormatLogTime(now, buffer, sizeof(buffer));
    // Only when the text now held is of this very second.
    if (c.valid && c.year == now.wYear && c.month == now.wMonth &&
        c.day == now.wDay && c.hour == now.wHour && c.minute == now.wMinute &&
        c.second == now.wSecond) {
      c.epochSecond = second;
    }
  }
  // Stamps have one length for centuries: the text is overwritten in place.
  if (logTime_ != nullptr && std::strlen(logTime_) == length) {
    std::memcpy(logTime_, buffer, length + 1);
  } else {
    StoreText(logTime_, buffer, length);
  }
  return epochNs;
}

size_t CLogObjectMessage::FormatLogTime(char* buffer, size_t size) {
  return FormatLogTime(COsSystemTime::GetSystemTime(), buffer, size);
}

size_t CLogObjectMessage::FormatLogTime(const _STSystemTime& now, char* buffer,
                                        size_t size) {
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
      c.epochSecond = kNoEpochSecond;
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

size_t CLogObjectMessage::Footprint() const {
  // Every write asks, and a write's texts are all in the record: four
  // tests in line, without a table to walk.
  const auto outside = [this](const char* text) -> size_t {
    return text == nullptr || IsInlineText(text) ? 0 : std::strlen(text) + 1;
  };
  return sizeof(CLogObjectMessage) + HostNameBytes() +
         outside(logClassName_) + outside(logMesssage_) + outside(logTime_) +
         outside(fromAddr_);
}

void CLogObjectMessage::LogClassName(const char* text) {
  StoreText(logClassName_, text);
}

void CLogObjectMessage::LogMesssage(const char* text) {
  StoreText(logMesssage_, text);
}

void CLogObjectMessage::LogTime(const char* text) { StoreText(logTime_, text); }

void CLogObjectMessage::FromAddr(const char* text) {
  StoreText(fromAddr_, text);
}

void CLogObjectMessage::AdoptLogMesssage(char* text) {
  AdoptText(logMesssage_, text);
}

void CLogObjectMessage::AdoptLogClassName(char* text) {
  AdoptText(logClassName_, text);
}
