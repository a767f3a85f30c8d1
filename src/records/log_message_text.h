// The message element written straight as text: the very bytes that
// CXMLObject::SerializeToMemory gives for a log message, without building an
// XML document. The writer thread forwards every message this way.
#pragma once

#include <string>

class CLogObjectMessage;

namespace norvrecords {

// Appends the serialised document of `message` (declaration line, the
// message element, trailing newline) to `out`. False, with `out` as it was,
// when the record's level, catalog or kind has no text, as Serialize fails
// then. Texts are written as the XML layer writes them: a byte that is no
// XML character in UTF-8 becomes U+FFFD; "&", "<", ">" and carriage return
// are escaped. Reads the record only; may throw std::bad_alloc.
bool AppendLogMessageXml(const CLogObjectMessage& message, std::string& out);

}  // namespace norvrecords
