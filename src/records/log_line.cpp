#include <cstdint>
#include <cstring>

#include "norvlogger/log_object_message.h"
#include "os/os_converter.h"

namespace {

// Copies `length` bytes of `text` and a blank to `p`; returns the end.
inline char* PutPart(char* p, const char* text, size_t length) {
  std::memcpy(p, text, length);
  p[length] = ' ';
  return p + length + 1;
}

inline char* PutNumber(char* p, int value) {
  char digits[12];
  char* end = digits + sizeof(digits);
  char* start = COsConverter::PutInt32(end, value);
  return PutPart(p, start, static_cast<size_t>(end - start));
}

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline Bytes16 LineEndsIn16(const char* at) {
  Bytes16 v;
  std::memcpy(&v, at, 16);
  return reinterpret_cast<Bytes16>((v == '\n') | (v == '\r'));
}

// True when one of the `length` bytes at `text` is a CR or a LF. Sixteen at
// a time and without an early way out: a line rarely holds one.
bool HasLineEnd(const char* text, size_t length) {
  if (length < 16) {
    for (size_t i = 0; i < length; ++i) {
      if (text[i] == '\n' || text[i] == '\r') return true;
    }
    return false;
  }
  Bytes16 found = LineEndsIn16(text + length - 16);
  for (size_t i = 0; i + 16 <= length; i += 16) found |= LineEndsIn16(text + i);
  uint64_t halves[2];
  std::memcpy(halves, &found, 16);
  return (halves[0] | halves[1]) != 0;
}

// A text of the line and its length; with `kEscape`, CR and LF are written
// as the two characters \r and \n and `length` counts them so.
template <bool kEscape>
struct TextPart {
  const char* text;
  size_t length = 0;

  explicit TextPart(const char* value) : text(value) {
    if (value == nullptr) return;
    length = std::strlen(value);
    if (kEscape) {
      for (const char* p = value; *p != '\0'; ++p) {
        length += (*p == '\n') | (*p == '\r');
      }
    }
  }

  char* Put(char* p) const {
    if (!kEscape) return PutPart(p, text, length);
    for (const char* t = text; *t != '\0'; ++t) {
      if (*t == '\n' || *t == '\r') {
        *p++ = '\\';
        *p++ = *t == '\n' ? 'n' : 'r';
      } else {
        *p++ = *t;
      }
    }
    *p = ' ';
    return p + 1;
  }
};

// What the line shows of a record.
struct LineFields {
  const char* time;
  const char* addr;
  int port;
  long long threadId;
  const char* level;
  const char* catalog;
  int errorCode;
  const char* className;
  const char* text;
};

// Appends the line of `f` to `out`, each part measured once and the line
// then written in place (the file writer appends many lines to one buffer).
template <bool kEscape>
void AppendLine(const LineFields& f, std::string& out) {
  const TextPart<kEscape> time(f.time);
  const TextPart<kEscape> addr(f.addr);
  const TextPart<kEscape> className(f.className);
  const TextPart<kEscape> text(f.text);
  const size_t levelLength = std::strlen(f.level);
  const size_t catalogLength = std::strlen(f.catalog);
  // 11 digits and a sign cover any 32-bit number.
  const size_t most = time.length + 1 + addr.length + 1 + 13 + 13 +
                      levelLength + 1 + catalogLength + 1 + 13 +
                      className.length + 1 + text.length + 1 + 1;
  const size_t start = out.size();
  out.resize(start + most);
  char* const begin = &out[start];
  char* p = begin;

  if (f.time != nullptr) p = time.Put(p);
  if (f.addr != nullptr) p = addr.Put(p);
  if (f.port > 0) p = PutNumber(p, f.port);
  // Only the low 32 bits of the thread identifier are shown.
  static const char kHex[] = "0123456789abcdef";
  unsigned int low = static_cast<unsigned int>(
      static_cast<unsigned long long>(f.threadId) & 0xffffffffULL);
  p[0] = '[';
  p[1] = '0';
  p[2] = 'x';
  for (int i = 0; i < 8; ++i) p[3 + i] = kHex[(low >> (28 - 4 * i)) & 0xf];
  p[11] = ']';
  p[12] = ' ';
  p += 13;
  p = PutPart(p, f.level, levelLength);
  p = PutPart(p, f.catalog, catalogLength);
  p = PutNumber(p, f.errorCode);
  if (f.className != nullptr) p = className.Put(p);
  if (f.text != nullptr) p = text.Put(p);
  *p++ = '\n';
  out.resize(start + static_cast<size_t>(p - begin));
}

}  // namespace

bool CLogObjectMessage::AppendLogData(std::string& out) const {
  const char* level = LevelText(logLevel_);
  const char* catalog = CatalogText(logCatalog_);
  if (level == nullptr || catalog == nullptr) return false;
  const LineFields fields{logTime_,   fromAddr_,     fromPort_,
                          threadId_,  level,         catalog,
                          errorCode_, logClassName_, logMesssage_};
  const size_t start = out.size();
  AppendLine<false>(fields, out);
  // Every text a host sets may hold a line end, yet few do: the line is
  // looked over once, and only one that holds a CR or LF before its own
  // line end is written again with them escaped, so that a message is
  // always one line.
  if (HasLineEnd(out.data() + start, out.size() - start - 1)) {
    out.resize(start);
    AppendLine<true>(fields, out);
  }
  return true;
}

std::string CLogObjectMessage::GenerateLogData() const {
  std::string line;
  try {
    // A level or catalog without a text makes the whole line one blank.
    if (!AppendLogData(line)) return std::string(" ");
  } catch (...) {
    return std::string(" ");
  }
  return line;
}
