#include <cstring>

#include "norvlogger/log_object_message.h"
#include "os/os_converter.h"

namespace {

void AppendPart(std::string& out, const char* text) {
  out.append(text);
  out.push_back(' ');
}

}  // namespace

bool CLogObjectMessage::AppendLogData(std::string& out) const {
  const char* level = LevelText(logLevel_);
  const char* catalog = CatalogText(logCatalog_);
  if (level == nullptr || catalog == nullptr) return false;

  // One reservation for the whole line: the file writer appends many lines
  // to one buffer. 11 digits and a sign cover any 32-bit number.
  size_t length = 14 + std::strlen(level) + 1 + std::strlen(catalog) + 1 +
                  12 + 1 + 1;
  if (logTime_ != nullptr) length += std::strlen(logTime_) + 1;
  if (fromAddr_ != nullptr) length += std::strlen(fromAddr_) + 1;
  if (fromPort_ > 0) length += 12;
  if (logClassName_ != nullptr) length += std::strlen(logClassName_) + 1;
  if (logMesssage_ != nullptr) length += std::strlen(logMesssage_) + 1;
  out.reserve(out.size() + length);

  if (logTime_ != nullptr) AppendPart(out, logTime_);
  if (fromAddr_ != nullptr) AppendPart(out, fromAddr_);
  if (fromPort_ > 0) {
    COsConverter::AppendInt32(out, fromPort_);
    out.push_back(' ');
  }
  // Only the low 32 bits of the thread identifier are shown.
  static const char kHex[] = "0123456789abcdef";
  unsigned int low = static_cast<unsigned int>(
      static_cast<unsigned long long>(threadId_) & 0xffffffffULL);
  char id[14] = {'[', '0', 'x'};
  for (int i = 0; i < 8; ++i) id[3 + i] = kHex[(low >> (28 - 4 * i)) & 0xf];
  id[11] = ']';
  id[12] = ' ';
  out.append(id, 13);
  AppendPart(out, level);
  AppendPart(out, catalog);
  COsConverter::AppendInt32(out, errorCode_);
  out.push_back(' ');
  if (logClassName_ != nullptr) AppendPart(out, logClassName_);
  if (logMesssage_ != nullptr) AppendPart(out, logMesssage_);
  out.push_back('\n');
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
