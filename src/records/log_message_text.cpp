/*
 * Appends a log record to a string as one XML document. AppendLogMessageXml first turns the
 * enumeration values into texts, then runs PutDocument twice: once into a sink that only adds up
 * lengths, and once into a sink that copies into the space reserved from that sum. Both passes go
 * through the same templates, so their sizes agree as long as the record does not change in
 * between; the copying sink checks no bounds.
 */
#include "records/log_message_text.h"

#include <cstddef>
#include <cstring>

#include "norvlogger/log_object_message.h"
#include "os/os_converter.h"
#include "xml/xml_chars.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kReplacement[] = "\xEF\xBF\xBD";

// ASCII bytes that go out unchanged: every XML character but the three that
// are escaped and the carriage return (written as a reference so that a
// parser's line-end handling keeps it).
struct CPlainBytes {
  bool plain[256];
  constexpr CPlainBytes() : plain() {
    // Zero and the other control bytes stay false, so the scan in PutEscaped stops at the
    // terminator without a separate test for each byte.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['\t'] = true;
    plain['\n'] = true;
    plain['&'] = false;
    plain['<'] = false;
    plain['>'] = false;
  }
};
constexpr CPlainBytes kPlain;

// The element is measured with a counting sink, then written with a
// copying sink into storage of exactly that size.
struct CCountingSink {
  size_t length = 0;
  void Put(const char*, size_t n) { length += n; }
  void Put(char) { ++length; }
};

struct CCopyingSink {
  char* at;
  void Put(const char* data, size_t n) {
    std::memcpy(at, data, n);
    at += n;
  }
  void Put(char c) { *at++ = c; }
};

template <class Sink, size_t N>
void PutLiteral(Sink& sink, const char (&text)[N]) {
  // N counts the literal's closing zero, which must not reach the output.
  sink.Put(text, N - 1);
}

template <class Sink>
void PutEscaped(Sink& sink, const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // Unchanged bytes gather between run and p and go out in one Put when a byte needs replacing or
  // the text ends. For example, a<b goes out as a, the four-byte reference and b: 1 + 4 + 1 = 6
  // bytes.
  const unsigned char* run = p;
  for (;;) {
    const unsigned char c = *p;
    if (kPlain.plain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      // A zero length means that no valid character starts here: this one byte becomes the
      // replacement, and the scan resumes at the byte after it.
      const size_t length = norvxml::XmlCharLength(p);
      if (length != 0) {
        p += length;
        continue;
      }
    }
    sink.Put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (c == '\0') return;
    switch (c) {
      case '&':
        PutLiteral(sink, "&amp;");
        break;
      case '<':
        PutLiteral(sink, "&lt;");
        break;
      case '>':
        PutLiteral(sink, "&gt;");
        break;
      case '\r':
        PutLiteral(sink, "&#13;");
        break;
      default:
        PutLiteral(sink, kReplacement);
        break;
    }
    run = ++p;
  }
}

// An element with `text`; an empty or missing text makes an empty element.
template <class Sink, size_t N>
void PutElement(Sink& sink, const char (&name)[N], const char* text) {
  sink.Put('<');
  PutLiteral(sink, name);
  if (text == nullptr || text[0] == '\0') {
    PutLiteral(sink, "/>");
    return;
  }
  sink.Put('>');
  PutEscaped(sink, text);
  PutLiteral(sink, "</");
  PutLiteral(sink, name);
  sink.Put('>');
}

template <class Sink, size_t N>
void PutInteger(Sink& sink, const char (&name)[N], long long value) {
  // The longest value, a minus sign and 19 digits, takes 20 bytes; the number fills the tail of
  // the buffer, up to end.
  char buffer[24];
  char* const end = buffer + sizeof(buffer);
  char* p = COsConverter::PutInt64(end, value);
  sink.Put('<');
  PutLiteral(sink, name);
  sink.Put('>');
  sink.Put(p, static_cast<size_t>(end - p));
  PutLiteral(sink, "</");
  PutLiteral(sink, name);
  sink.Put('>');
}

// The texts of the enumerations, looked up once for both passes.
struct CEnumTexts {
  const char* level;
  const char* catalog;
  const char* kind;
  const char* output;
};

template <class Sink>
void PutDocument(Sink& sink, const CLogObjectMessage& message,
                 const CEnumTexts& texts) {
  PutLiteral(sink, kDeclaration);
  PutLiteral(sink, "<LogMessage>");
  // A null text leaves its element out, whereas an empty one still gives an empty element.
  if (message.LogClassName() != nullptr) {
    PutElement(sink, "LogClassName", message.LogClassName());
  }
  PutInteger(sink, "ThreadID", message.ThreadID());
  if (message.HostName() != nullptr) {
    PutElement(sink, "HostName", message.HostName());
  }
  if (message.LogTime() != nullptr) {
    PutElement(sink, "LogTime", message.LogTime());
  }
  PutInteger(sink, "ErrorCode", message.ErrorCode());
  if (message.LogMesssage() != nullptr) {
    PutElement(sink, "LogMesssage", message.LogMesssage());
  }
  if (message.FromAddr() != nullptr) {
    PutElement(sink, "FromAddr", message.FromAddr());
  }
  if (message.FromPort() > 0) {
    PutInteger(sink, "FromPort", message.FromPort());
  }
  PutElement(sink, "LogLevel", texts.level);
  PutElement(sink, "LogCatalog", texts.catalog);
  PutElement(sink, "LogOutputType", texts.output);
  PutElement(sink, "LogObjType", texts.kind);
  PutLiteral(sink, "</LogMessage>\n");
}

}  // namespace

namespace norvrecords {

bool AppendLogMessageXml(const CLogObjectMessage& message, std::string& out) {
  CEnumTexts texts;
  texts.level = CLogObject::LevelText(message.LogLevel());
  texts.catalog = CLogObject::CatalogText(message.LogCatalog());
  texts.output = message.LogOutputType() == Binary ? "Binary" : "String";
  switch (message.LogObjType()) {
    case LOGMSG:
      texts.kind = "LOGMSG";
      break;
    case LOGCONFIG:
      texts.kind = "LOGCONFIG";
      break;
    case LOGNOTEXT:
      // Comes out as an empty LogObjType element, since PutElement treats null like an empty text.
      texts.kind = nullptr;
      break;
    default:
      return false;
  }
  // Checked before out is touched, so a false return leaves it as it was.
  if (texts.level == nullptr || texts.catalog == nullptr) return false;

  CCountingSink counter;
  PutDocument(counter, message, texts);
  const size_t start = out.size();
  out.resize(start + counter.length);
  // The address is taken after the resize, which may move the string's storage.
  CCopyingSink writer{&out[start]};
  PutDocument(writer, message, texts);
  return true;
}

}  // namespace norvrecords
