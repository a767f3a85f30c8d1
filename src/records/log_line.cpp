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

}  // namespace

bool CLogObjectMessage::AppendLogData(std::string& out) const {
  const char* level = LevelText(logLevel_);
  const char* catalog = CatalogText(logCatalog_);
  if (level == nullptr || catalog == nullptr) return false;

  // Each part is measured once; the line is then written in place. The file
  // writer appends many lines to one buffer. 11 digits and a sign cover any
  // 32-bit number.
  const size_t timeLength = logTime_ != nullptr ? std::strlen(logTime_) : 0;
  const size_t addrLength = fromAddr_ != nullptr ? std::strlen(fromAddr_) : 0;
  const size_t classLength =
      logClassName_ != nullptr ? std::strlen(logClassName_) : 0;
  const size_t textLength =
      logMesssage_ != nullptr ? std::strlen(logMesssage_) : 0;
  const size_t levelLength = std::strlen(level);
  const size_t catalogLength = std::strlen(catalog);
  const size_t most = timeLength + 1 + addrLength + 1 + 13 + 13 +
                      levelLength + 1 + catalogLength + 1 + 13 +
                      classLength + 1 + textLength + 1 + 1;
  const size_t start = out.size();
  out.resize(start + most);
  char* const begin = &out[start];
  char* p = begin;

  if (logTime_ != nullptr) p = PutPart(p, logTime_, timeLength);
  if (fromAddr_ != nullptr) p = PutPart(p, fromAddr_, addrLength);
  if (fromPort_ > 0) p = PutNumber(p, fromPort_);
  // Only the low 32 bits of the thread identifier are shown.
  static const char kHex[] = "0123456789abcdef";
  unsigned int low = static_cast<unsigned int>(
      static_cast<unsigned long long>(threadId_) & 0xffffffffULL);
  p[0] = '[';
  p[1] = '0';
  p[2] = 'x';
  for (int i = 0; i < 8; ++i) p[3 + i] = kHex[(low >> (28 - 4 * i)) & 0xf];
  p[11] = ']';
  p[12] = ' ';
  p += 13;
  p = PutPart(p, level, levelLength);
  p = PutPart(p, catalog, catalogLength);
  p = PutNumber(p, errorCode_);
  if (logClassName_ != nullptr) p = PutPart(p, logClassName_, classLength);
  if (logMesssage_ != nullptr) p = PutPart(p, logMesssage_, textLength);
  *p++ = '\n';
  out.resize(start + static_cast<size_t>(p - begin));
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
