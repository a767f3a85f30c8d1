// A look at a payload's markup before the XML parser sees it. A message or
// settings payload is a small, flat document: a root, a few dozen children
// (a settings frame's filters one level deeper), no attributes, no DTD. A
// document far from that shape is refused here, after one pass over its
// bytes, so parse time and parse memory stay in proportion to the payload:
// libxml2 checks attributes for duplicates in time that grows with their
// square and spends a hundred bytes and more on every element.
#pragma once

#include <cstddef>

namespace norvserver {

// The most elements, the deepest nesting and the most attributes on one
// element that a payload may have.
constexpr size_t kMaxPayloadElements = 4096;
constexpr size_t kMaxPayloadDepth = 16;
constexpr size_t kMaxElementAttributes = 16;

// False when the `length` bytes at `text` hold more elements, deeper
// nesting or more attributes on one element than the bounds above, or a
// document type declaration. True otherwise, also for text that is not
// well-formed: the parser refuses that. Reads each byte once; safe on any
// thread.
bool WithinPayloadShape(const char* text, size_t length);

}  // namespace norvserver
