#include "os/os_encoding.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "os/os_string.h"

namespace {

// kAscii: a locale that names no code set beyond ASCII (C, POSIX). Hosts
// run there by cron or a service manager still pass UTF-8 far more often
// than Windows-1252, so a text that is valid UTF-8 is kept.
enum class Codeset { kUtf8, kAscii, kWindows1252, kLatin1, kOther };

// Windows-1252 0x80..0x9F; 0 marks the five bytes the code page leaves
// undefined, which become U+FFFD.
const unsigned short kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

const char kReplacement[] = "\xEF\xBF\xBD";

// Upper case without '-' and '_', so "utf8", "UTF-8" and "UTF_8" agree.
std::string Normalize(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

Codeset Classify(const std::string& normalized) {
  if (normalized == "UTF8" || normalized == "65001") return Codeset::kUtf8;
  if (normalized.empty() || normalized == "ANSIX3.41968" ||
      normalized == "ASCII" || normalized == "USASCII" || normalized == "646") {
    return Codeset::kAscii;
  }
  if (normalized == "CP1252" || normalized == "WINDOWS1252" ||
      normalized == "1252") {
    return Codeset::kWindows1252;
  }
  if (normalized == "ISO88591" || normalized == "LATIN1" ||
      normalized == "ISO885911987") {
    return Codeset::kLatin1;
  }
  return Codeset::kOther;
}

struct Target {
  Codeset kind;
  std::string name;  // for iconv_open
};

// The code set of the environment's locale, read once. The host's own
// setlocale state is left alone.
const Target& LocaleTarget() {
  static const Target target = [] {
    Target t{Codeset::kAscii, std::string()};
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      const char* codeset = ::nl_langinfo_l(CODESET, loc);
      if (codeset != nullptr) t.name = codeset;
      ::freelocale(loc);
    }
    t.kind = Classify(Normalize(t.name.c_str()));
    return t;
  }();
  return target;
}

// The UTF-8 form of every byte of a single-byte code set, worked out once.
struct ByteTable {
  unsigned char length[256];
  unsigned char bytes[256][3];
};

ByteTable MakeTable(Codeset kind) {
  ByteTable table{};
  for (unsigned int b = 0; b < 256; ++b) {
    unsigned int cp = b;
    if (kind == Codeset::kWindows1252 && b >= 0x80 && b < 0xA0) {
      cp = kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : 0xFFFD;
    }
    unsigned char* out = table.bytes[b];
    if (cp < 0x80) {
      out[0] = static_cast<unsigned char>(cp);
      table.length[b] = 1;
    } else if (cp < 0x800) {
      out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      table.length[b] = 2;
    } else {
      out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      table.length[b] = 3;
    }
  }
  return table;
}

const ByteTable& TableFor(Codeset kind) {
  static const ByteTable cp1252 = MakeTable(Codeset::kWindows1252);
  static const ByteTable latin1 = MakeTable(Codeset::kLatin1);
  return kind == Codeset::kLatin1 ? latin1 : cp1252;
}

char* FromSingleByte(const unsigned char* src, size_t length, Codeset kind) {
  const ByteTable& table = TableFor(kind);
  // Sized exactly in a first pass: one allocation per conversion.
  size_t size = 0;
  for (size_t i = 0; i < length; ++i) size += table.length[src[i]];
  char* out = new char[size + 1];
  char* p = out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = src[i];
    if (b < 0x80) {
      *p++ = static_cast<char>(b);
    } else {
      std::memcpy(p, table.bytes[b], 3);
      p += table.length[b];
    }
  }
  *p = '\0';
  return out;
}

// Length of the well-formed UTF-8 sequence at `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 with `*consumed` set
// to the bytes of its maximal ill-formed prefix (at least 1).
size_t ValidSequence(const unsigned char* s, size_t left, size_t* consumed) {
  unsigned char b = s[0];
  size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *consumed = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= left) {
      *consumed = i;
      return 0;
    }
    unsigned char c = s[i];
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      *consumed = i;
      return 0;
    }
  }
  return need;
}

inline bool IsAsciiWord(const unsigned char* s) {
  uint64_t word;
  std::memcpy(&word, s, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

// Bytes at the start of `text` that are well-formed UTF-8.
size_t ValidPrefix(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  size_t consumed = 0;
  while (i < length) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    while (i + 8 <= length && IsAsciiWord(s + i)) i += 8;
    if (i >= length) break;
    size_t n = ValidSequence(s + i, length - i, &consumed);
    if (n == 0) break;
    i += n;
  }
  return i;
}

char* FromUtf8(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = ValidPrefix(text, length);
  size_t consumed = 0;
  if (i == length) return COsString::Duplicate(text, length);
  std::string out(text, i);
  out.reserve(length + 8);
  while (i < length) {
    size_t n = ValidSequence(s + i, length - i, &consumed);
    if (n == 0) {
      out.append(kReplacement, 3);
      i += consumed;
    } else {
      out.append(text + i, n);
      i += n;
    }
  }
  return COsString::Duplicate(out.data(), out.size());
}

// One converter per thread and code set, reused across calls: opening one
// costs far more than a conversion.
class ThreadConverter {
 public:
  ~ThreadConverter() { Reset(); }

  iconv_t Get(const std::string& name) {
    if (cd_ != kInvalid && name == name_) {
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      return cd_;
    }
    Reset();
    cd_ = ::iconv_open("UTF-8", name.c_str());
    if (cd_ != kInvalid) name_ = name;
    return cd_;
  }

  static const iconv_t kInvalid;

 private:
  void Reset() {
    if (cd_ != kInvalid) ::iconv_close(cd_);
    cd_ = kInvalid;
    name_.clear();
  }

  iconv_t cd_ = kInvalid;
  std::string name_;
};

const iconv_t ThreadConverter::kInvalid = reinterpret_cast<iconv_t>(-1);

char* WithIconv(const std::string& name, const char* text, size_t length) {
  thread_local ThreadConverter converter;
  iconv_t cd = converter.Get(name);
  if (cd == ThreadConverter::kInvalid) {
    // Unknown code set: keep ASCII, replace the rest.
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        out.append(kReplacement, 3);
      }
    }
    return COsString::Duplicate(out.data(), out.size());
  }
  std::string out;
  out.resize(length * 2 + 16);
  char* in = const_cast<char*>(text);
  size_t inLeft = length;
  size_t used = 0;
  bool flushed = false;
  while (!flushed) {
    char* dst = &out[used];
    size_t dstLeft = out.size() - used;
    // A null input flushes the shift state once every byte was read.
    size_t r = inLeft > 0 ? ::iconv(cd, &in, &inLeft, &dst, &dstLeft)
                          : ::iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (inLeft == 0) flushed = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      if (out.size() - used < 3) out.resize(out.size() * 2);
      std::memcpy(&out[used], kReplacement, 3);
      used += 3;
      ++in;
      --inLeft;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;
    }
  }
  return COsString::Duplicate(out.data(), used);
}

bool IsAscii(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  // Eight bytes at a time: every write's texts pass here.
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    acc |= word;
  }
  for (; i < length; ++i) acc |= s[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

// A new[] UTF-8 copy of `length` bytes of `src` read in `target`. Out of
// line: the ASCII path of the caller stays short.
__attribute__((noinline)) char* Convert(const Target& target, const char* src,
                                        size_t length) {
  switch (target.kind) {
    case Codeset::kUtf8:
      return FromUtf8(src, length);
    case Codeset::kAscii:
      // The whole text is one or the other: no mixing per sequence.
      return ValidPrefix(src, length) == length
                 ? COsString::Duplicate(src, length)
                 : FromSingleByte(reinterpret_cast<const unsigned char*>(src),
                                  length, Codeset::kWindows1252);
    case Codeset::kWindows1252:
    case Codeset::kLatin1:
      return FromSingleByte(reinterpret_cast<const unsigned char*>(src), length,
                            target.kind);
    case Codeset::kOther:
      break;
  }
  return WithIconv(target.name, src, length);
}

}  // namespace

bool COsEncoding::IsUnchangedAnsi(const char* src) {
  if (src == nullptr) return false;
  const size_t length = std::strlen(src);
  // Every code set handled here is a superset of ASCII.
  if (IsAscii(src, length)) return true;
  const Codeset kind = LocaleTarget().kind;
  return (kind == Codeset::kUtf8 || kind == Codeset::kAscii) &&
         ValidPrefix(src, length) == length;
}

bool COsEncoding::AnsiToUTF8(const char* src, const char* codePage,
                             char** out) {
  if (src == nullptr || out == nullptr) return false;
  try {
    const size_t length = std::strlen(src);
    if (codePage == nullptr || *codePage == '\0') {
      // Every code set of a locale is a superset of ASCII.
      *out = IsAscii(src, length) ? COsString::Duplicate(src, length)
                                  : Convert(LocaleTarget(), src, length);
      return true;
    }
    Target target;
    target.name = codePage;
    target.kind = Classify(Normalize(codePage));
    // Windows code page numbers name iconv's CP sets.
    if (target.kind == Codeset::kOther &&
        std::strspn(codePage, "0123456789") == std::strlen(codePage)) {
      target.name = std::string("CP") + codePage;
    }
    *out = target.kind != Codeset::kOther && IsAscii(src, length)
               ? COsString::Duplicate(src, length)
               : Convert(target, src, length);
    return true;
  } catch (...) {
    *out = nullptr;
    return false;
  }
}
