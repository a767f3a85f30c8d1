#include "records/log_message_text.h"

#include <cstddef>

#include "norvlogger/log_object_message.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kReplacement[] = "\xEF\xBF\xBD";

// ASCII bytes that go out unchanged: every XML character but the three that
// are escaped and the carriage return (written as a reference so that a
// parser's line-end handling keeps it).
struct CPlainBytes {
  bool plain[256];
  constexpr CPlainBytes() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['\t'] = true;
    plain['\n'] = true;
    plain['&'] = false;
    plain['<'] = false;
    plain['>'] = false;
  }
};
constexpr CPlainBytes kPlain;

// Length of the valid UTF-8 sequence of an XML character at `p` (its first
// byte 0x80 or above), or 0. Stops at the first byte that does not fit, so
// it never reads past a terminating zero.
size_t MultiByteLength(const unsigned char* p) {
  const unsigned char c = p[0];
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
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
      code == 0xFFFF) {
    return 0;
  }
  return length;
}

void AppendEscaped(std::string& out, const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* run = p;
  for (;;) {
    const unsigned char c = *p;
    if (kPlain.plain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = MultiByteLength(p);
      if (length != 0) {
        p += length;
        continue;
      }
    }
    out.append(reinterpret_cast<const char*>(run),
               static_cast<size_t>(p - run));
    if (c == '\0') return;
    switch (c) {
      case '&':
        out.append("&amp;", 5);
        break;
      case '<':
        out.append("&lt;", 4);
        break;
      case '>':
        out.append("&gt;", 4);
        break;
      case '\r':
        out.append("&#13;", 5);
        break;
      default:
        out.append(kReplacement, 3);
        break;
    }
    run = ++p;
  }
}

// An element with `text`; an empty or missing text makes an empty element.
template <size_t N>
void AppendElement(std::string& out, const char (&name)[N], const char* text) {
  out.push_back('<');
  out.append(name, N - 1);
  if (text == nullptr || text[0] == '\0') {
    out.append("/>", 2);
    return;
  }
  out.push_back('>');
  AppendEscaped(out, text);
  out.append("</", 2);
  out.append(name, N - 1);
  out.push_back('>');
}

template <size_t N>
void AppendInteger(std::string& out, const char (&name)[N], long long value) {
  char buffer[24];
  char* const end = buffer + sizeof(buffer);
  char* p = end;
  // Unsigned arithmetic, so the most negative value needs no special case.
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.push_back('<');
  out.append(name, N - 1);
  out.push_back('>');
  out.append(p, static_cast<size_t>(end - p));
  out.append("</", 2);
  out.append(name, N - 1);
  out.push_back('>');
}

}  // namespace

namespace norvrecords {

bool AppendLogMessageXml(const CLogObjectMessage& message, std::string& out) {
  const char* level = CLogObject::LevelText(message.LogLevel());
  const char* catalog = CLogObject::CatalogText(message.LogCatalog());
  const char* kind = nullptr;
  switch (message.LogObjType()) {
    case LOGMSG:
      kind = "LOGMSG";
      break;
    case LOGCONFIG:
      kind = "LOGCONFIG";
      break;
    case LOGNOTEXT:
      break;
    default:
      return false;
  }
  if (level == nullptr || catalog == nullptr) return false;

  out.append(kDeclaration, sizeof(kDeclaration) - 1);
  out.append("<LogMessage>", 12);
  if (message.LogClassName() != nullptr) {
    AppendElement(out, "LogClassName", message.LogClassName());
  }
  AppendInteger(out, "ThreadID", message.ThreadID());
  if (message.HostName() != nullptr) {
    AppendElement(out, "HostName", message.HostName());
  }
  if (message.LogTime() != nullptr) {
    AppendElement(out, "LogTime", message.LogTime());
  }
  AppendInteger(out, "ErrorCode", message.ErrorCode());
  if (message.LogMesssage() != nullptr) {
    AppendElement(out, "LogMesssage", message.LogMesssage());
  }
  if (message.FromAddr() != nullptr) {
    AppendElement(out, "FromAddr", message.FromAddr());
  }
  if (message.FromPort() > 0) {
    AppendInteger(out, "FromPort", message.FromPort());
  }
  AppendElement(out, "LogLevel", level);
  AppendElement(out, "LogCatalog", catalog);
  AppendElement(out, "LogOutputType",
                message.LogOutputType() == Binary ? "Binary" : "String");
  AppendElement(out, "LogObjType", kind);
  out.append("</LogMessage>\n", 14);
  return true;
}

}  // namespace norvrecords
