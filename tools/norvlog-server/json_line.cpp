/*
 * Writes a received message as one JSON object on one line, appending to a string the caller owns.
 * AppendJsonMessage sets down the keys in a fixed order and passes texts through AppendJsonString,
 * which escapes them and repairs bad UTF-8 in one pass over the bytes. No state is kept between
 * calls, so threads may work at the same time on separate strings.
 */
#include "norvlog-server/json_line.h"

namespace norvserver {

void AppendJsonString(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  static const char kReplacement[] = "\xEF\xBF\xBD";
  out += '"';
  // Unsigned bytes are needed for the range checks: as plain char, bytes from 0x80 up could be
  // negative and pass for ASCII.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    // A well-formed sequence of 2 to 4 bytes, no overlong form, no
    // surrogate, nothing above U+10FFFF.
    int count = 0;
    unsigned int code = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    unsigned int least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      count = 1; code = c & 0x1F; least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      count = 2; code = c & 0x0F; least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      count = 3; code = c & 0x07; least = 0x10000;
    }
    int taken = 0;
    bool ok = count > 0;
    while (ok && taken < count) {
      // This cannot run past the end of the text, because the closing zero byte is no continuation
      // byte and stops the loop.
      unsigned char next = p[1 + taken];
      if ((next & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    // Bytes E0 80 80 give 0, below 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives
    // 0x110000, above the range.
    if (ok && (code < least || code > 0x10FFFF ||
               (code >= 0xD800 && code <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), 1 + count);
      p += 1 + count;
    } else {
      // One replacement stands for the whole broken sequence. In E2 82 41 one continuation byte
      // was taken, so two bytes are skipped and the 41 is read next as "A".
      out += kReplacement;
      // Skip the lead byte and the continuation bytes already checked.
      p += 1 + taken;
    }
  }
  out += '"';
}

namespace {

void AppendJsonNumber(std::string& out, long long value) {
  out += std::to_string(value);
}

}  // namespace

void AppendJsonMessage(std::string& out, const CLogObjectMessage& m) {
  const char* level = CLogObject::LevelText(m.LogLevel());
  const char* catalog = CLogObject::CatalogText(m.LogCatalog());
  out += "{\"HostName\":";
  AppendJsonString(out, m.HostName());
  out += ",\"LogTime\":";
  AppendJsonString(out, m.LogTime());
  out += ",\"ThreadID\":";
  AppendJsonNumber(out, m.ThreadID());
  out += ",\"LogLevel\":";
  // A level without a name is written as its number, so readers must expect either a string or a
  // number here. The catalog works the same way.
  if (level != nullptr) {
    AppendJsonString(out, level);
  } else {
    AppendJsonNumber(out, m.LogLevel());
  }
  out += ",\"LogCatalog\":";
  if (catalog != nullptr) {
    AppendJsonString(out, catalog);
  } else {
    AppendJsonNumber(out, m.LogCatalog());
  }
  out += ",\"ErrorCode\":";
  AppendJsonNumber(out, m.ErrorCode());
  out += ",\"LogClassName\":";
  AppendJsonString(out, m.LogClassName());
  out += ",\"LogMesssage\":";
  AppendJsonString(out, m.LogMesssage());
  out += ",\"FromAddr\":";
  AppendJsonString(out, m.FromAddr());
  out += ",\"FromPort\":";
  AppendJsonNumber(out, m.FromPort());
  out += ",\"LogOutputType\":";
  AppendJsonString(out, m.LogOutputType() == Binary ? "Binary" : "String");
  out += ",\"LogObjType\":";
  AppendJsonString(out, m.LogObjType() == LOGMSG      ? "LOGMSG"
                        : m.LogObjType() == LOGCONFIG ? "LOGCONFIG"
                                                      : "LOGNOTEXT");
  // Line ends inside texts were escaped above, so this is the only raw one and it marks the end of
  // the object.
  out += "}\n";
}

}  // namespace norvserver
