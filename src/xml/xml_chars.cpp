/*
 * Decodes one UTF-8 sequence to decide whether XML allows the character: the lead byte sets the
 * length, continuation bytes add six bits each, and the finished code is checked against the
 * forbidden ranges.
 */
#include "xml/xml_chars.h"

namespace norvxml {

size_t XmlCharLength(const unsigned char* p) {
  unsigned char c = p[0];
  if (c < 0x80) {
    return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  }
  unsigned code;
  size_t length;
  if (c >= 0xC2 && c <= 0xDF) {
    code = c & 0x1Fu;
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    code = c & 0x0Fu;
    length = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    code = c & 0x07u;
    length = 4;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3Fu);
  }
  // E0 80 80 passes the byte checks but decodes to 0, below 0x800, and is refused as overlong.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
      code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
  return length;
}

}  // namespace norvxml
