#include "norvlog-server/syslog_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace norvserver {
namespace {

const char kNil[] = "-";
const char kBom[] = "\xEF\xBB\xBF";
const char kReplacement[] = "\xEF\xBF\xBD";
// RFC 5424's bounds of the header fields.
const size_t kMaxHostName = 255;
const size_t kMaxAppName = 48;
const size_t kMaxProcId = 128;
const size_t kMaxMsgId = 32;

const char* const kFacilities[] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog",
    "lpr",    "news",   "uucp",   "cron",   "authpriv", "ftp",
    "ntp",    "audit",  "alert",  "clock",  "local0", "local1",
    "local2", "local3", "local4", "local5", "local6", "local7"};

// The length of the well-formed UTF-8 sequence of 2 to 4 bytes at `p` (no
// overlong form, no surrogate, nothing above U+10FFFF); 0 when there is
// none.
size_t Utf8Sequence(const unsigned char* p) {
  const unsigned char c = p[0];
  size_t count = 0;
  unsigned int code = 0;
  unsigned int least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    count = 1; code = c & 0x1F; least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    count = 2; code = c & 0x0F; least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    count = 3; code = c & 0x07; least = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= count; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return count + 1;
}

// Appends `text` as UTF-8, each byte that starts no well-formed sequence
// as U+FFFD, at most `limit` bytes and never half a character; with
// `escape`, '"', '\' and ']' get a backslash (an SD-PARAM value).
void AppendUtf8(std::string& out, const char* text, size_t limit,
                bool escape) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  while (*p != 0) {
    const char* piece = reinterpret_cast<const char*>(p);
    size_t in = 1;
    size_t length = 1;
    if (*p >= 0x80) {
      in = Utf8Sequence(p);
      length = in;
      if (in == 0) {
        in = 1;
        piece = kReplacement;
        length = 3;
      }
    }
    const bool escaped = escape && (*p == '"' || *p == '\\' || *p == ']');
    if (used + length + (escaped ? 1 : 0) > limit) return;
    if (escaped) out += '\\';
    out.append(piece, length);
    used += length + (escaped ? 1 : 0);
    p += in;
  }
}

// Appends a header field: printable US-ASCII kept, every other character
// (a multi-byte one counts once) as '_', at most `limit` bytes; "-" for
// null or empty.
void AppendHeaderField(std::string& out, const char* text, size_t limit) {
  if (text == nullptr || *text == 0) {
    out += kNil;
    return;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t used = 0; *p != 0 && used < limit; ++p) {
    // Continuation bytes belong to the character already replaced.
    if (*p >= 0x80 && *p <= 0xBF) continue;
    out += (*p >= 33 && *p <= 126) ? static_cast<char>(*p) : '_';
    ++used;
  }
}

bool Digits(const char* text, int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Seconds since the epoch of a civil date and time taken as UTC.
long long CivilSeconds(int year, int month, int day, int hour, int minute,
                       int second) {
  // Days from 1970-01-01 by the proleptic Gregorian calendar, with the
  // year starting in March so that the leap day comes last.
  const long long y = year - (month <= 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The UTC offset, in seconds, of a local time. localtime_r only: mktime
// and timegm write shared state on every call, which decoder threads must
// not do at once. The last answer is kept per thread per minute of the
// stamp.
bool UtcOffset(const char* stamp, long long asUtc, long& offset) {
  thread_local char cachedKey[17] = "";
  thread_local long cachedOffset = 0;
  if (std::memcmp(cachedKey, stamp, 16) == 0) {
    offset = cachedOffset;
    return true;
  }
  // The offset at the guess, then at the instant it gives: the two differ
  // only near a change of the offset.
  std::tm local{};
  std::time_t at = static_cast<std::time_t>(asUtc);
  if (localtime_r(&at, &local) == nullptr) return false;
  const long first = local.tm_gmtoff;
  at = static_cast<std::time_t>(asUtc - first);
  if (localtime_r(&at, &local) == nullptr) return false;
  if (local.tm_gmtoff != first) {
    at = static_cast<std::time_t>(asUtc - local.tm_gmtoff);
    if (localtime_r(&at, &local) == nullptr) return false;
  }
  offset = local.tm_gmtoff;
  std::memcpy(cachedKey, stamp, 16);
  cachedOffset = offset;
  return true;
}

}  // namespace

int SyslogSeverity(ELogLevel level) {
  switch (level) {
    case TRACE:
    case DEBUG: return 7;
    case INFO: return 6;
    case WARNING: return 4;
    case ERROR: return 3;
    case FATAL: return 2;
    default: return 5;
  }
}

bool ParseSyslogFacility(const char* text, int& facility) {
  if (text == nullptr || *text == 0) return false;
  const int count = static_cast<int>(sizeof(kFacilities) / sizeof(*kFacilities));
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(text, kFacilities[i]) == 0) {
      facility = i;
      return true;
    }
  }
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != 0 || value < 0 || value >= count) return false;
  facility = static_cast<int>(value);
  return true;
}

bool AppendSyslogTimestamp(std::string& out, const char* stamp) {
  if (stamp == nullptr || std::strlen(stamp) < 19) return false;
  int year, month, day, hour, minute, second;
  if (!Digits(stamp, 4, year) || stamp[4] != '-' ||
      !Digits(stamp + 5, 2, month) || stamp[7] != '-' ||
      !Digits(stamp + 8, 2, day) || stamp[10] != ' ' ||
      !Digits(stamp + 11, 2, hour) || stamp[13] != ':' ||
      !Digits(stamp + 14, 2, minute) || stamp[16] != ':' ||
      !Digits(stamp + 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  // Up to six digits of fraction after ',' or '.'.
  const char* fraction = stamp + 19;
  size_t digits = 0;
  if (*fraction == ',' || *fraction == '.') {
    while (digits < 6 && fraction[1 + digits] >= '0' &&
           fraction[1 + digits] <= '9') {
      ++digits;
    }
  }
  long offset = 0;
  if (!UtcOffset(stamp,
                 CivilSeconds(year, month, day, hour, minute,
                              second == 60 ? 59 : second),
                 offset)) {
    return false;
  }
  char text[64];
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d",
                        year, month, day, hour, minute, second == 60 ? 59 : second);
  out.append(text, static_cast<size_t>(n));
  if (digits > 0) {
    out += '.';
    out.append(fraction + 1, digits);
  }
  n = std::snprintf(text, sizeof(text), "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
  out.append(text, static_cast<size_t>(n));
  return true;
}

void AppendSyslogMessage(std::string& out, const CLogObjectMessage& message,
                         int facility) {
  const size_t start = out.size();
  char number[32];
  int n = std::snprintf(number, sizeof(number), "<%d>1 ",
                        facility * 8 + SyslogSeverity(message.LogLevel()));
  out.append(number, static_cast<size_t>(n));
  if (!AppendSyslogTimestamp(out, message.LogTime())) out += kNil;
  out += ' ';
  AppendHeaderField(out, message.FromAddr(), kMaxHostName);
  out += ' ';
  AppendHeaderField(out, message.HostName(), kMaxAppName);
  out += ' ';
  n = std::snprintf(number, sizeof(number), "%lld", message.ThreadID());
  AppendHeaderField(out, number, kMaxProcId);
  out += ' ';
  AppendHeaderField(out, message.LogClassName(), kMaxMsgId);

  out += " [";
  out += kSyslogSdId;
  out += " LogCatalog=\"";
  const char* catalog = CLogObject::CatalogText(message.LogCatalog());
  if (catalog != nullptr) {
    AppendUtf8(out, catalog, kMaxSyslogMessage, true);
  } else {
    out += std::to_string(message.LogCatalog());
  }
  out += "\" ErrorCode=\"";
  out += std::to_string(message.ErrorCode());
  out += "\" FromAddr=\"";
  if (message.FromAddr() != nullptr) {
    AppendUtf8(out, message.FromAddr(), kMaxHostName, true);
  }
  out += "\" FromPort=\"";
  out += std::to_string(message.FromPort());
  out += "\"]";

  const char* text = message.LogMesssage();
  if (text != nullptr && *text != 0) {
    out += ' ';
    out += kBom;
    const size_t used = out.size() - start;
    if (used < kMaxSyslogMessage) {
      AppendUtf8(out, text, kMaxSyslogMessage - used, false);
    }
  }
}

}  // namespace norvserver
