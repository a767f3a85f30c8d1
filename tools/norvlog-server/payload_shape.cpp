/*
 * Scans markup for its tags alone, without building a tree, and gives up at the first bound
 * exceeded. The loop hops from one '<' to the next, and the characters after it choose the branch.
 * Each branch leaves the position past its construct, or at the end when that is unterminated, so
 * the scan always advances.
 */
#include "norvlog-server/payload_shape.h"

#include <cstring>

namespace norvserver {
namespace {

bool StartsWith(const char* at, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return static_cast<size_t>(end - at) >= n && std::memcmp(at, prefix, n) == 0;
}

// The first byte after `marker` at or after `at`, or `end`.
const char* After(const char* at, const char* end, const char* marker) {
  const size_t n = std::strlen(marker);
  while (at < end) {
    const char* hit =
        static_cast<const char*>(std::memchr(at, marker[0], end - at));
    if (hit == nullptr) return end;
    if (StartsWith(hit, end, marker)) return hit + n;
    // Resuming one byte on finds overlapping starts: in "--->" the match for "-->" fails at the
    // first dash and succeeds at the second.
    at = hit + 1;
  }
  return end;
}

}  // namespace

bool WithinPayloadShape(const char* text, size_t length) {
  const char* at = text;
  const char* const end = text + length;
  size_t elements = 0;
  size_t depth = 0;
  while (at < end) {
    at = static_cast<const char*>(std::memchr(at, '<', end - at));
    if (at == nullptr) break;
    // Comments and CDATA also begin with "<!", so they must be tested before the declaration
    // branch; skipping them whole keeps any '<' inside uncounted.
    if (StartsWith(at, end, "<!--")) {
      at = After(at + 4, end, "-->");
    } else if (StartsWith(at, end, "<![CDATA[")) {
      at = After(at + 9, end, "]]>");
    } else if (StartsWith(at, end, "<?")) {
      at = After(at + 2, end, "?>");
    } else if (StartsWith(at, end, "<!")) {
      // A document type declaration, and with it entities: never in a
      // payload.
      return false;
    } else if (StartsWith(at, end, "</")) {
      // A stray end tag leaves the depth at 0, as the unsigned count would wrap.
      if (depth > 0) --depth;
      at = After(at + 2, end, ">");
    } else {
      if (++elements > kMaxPayloadElements) return false;
      // A start tag: each attribute has one '=' outside its quoted value.
      size_t attributes = 0;
      const char* tag = at + 1;
      while (tag < end && *tag != '>') {
        // Quoted values are jumped over, so a '>' or '=' inside neither ends the tag nor counts.
        if (*tag == '"' || *tag == '\'') {
          const char* close = static_cast<const char*>(
              std::memchr(tag + 1, *tag, end - tag - 1));
          tag = close == nullptr ? end : close + 1;
          continue;
        }
        if (*tag == '=' && ++attributes > kMaxElementAttributes) return false;
        ++tag;
      }
      const bool empty = tag < end && tag[-1] == '/';
      if (!empty && ++depth > kMaxPayloadDepth) return false;
      at = tag < end ? tag + 1 : end;
    }
  }
  return true;
}

}  // namespace norvserver
