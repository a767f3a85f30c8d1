// A document parsed with the calling thread's own parser context, for
// callers that parse many documents on several threads (norvlog-server's
// decoders). Owns the document and frees it when destroyed; stays on the
// thread that made it. Parses as the XML layer does: its options, its
// silent error handlers.
#pragma once

struct _xmlDoc;
struct _xmlNode;

class CParsedDocument {
 public:
  // Parses the `length` bytes at `text`.
  CParsedDocument(const char* text, unsigned int length);
  ~CParsedDocument();
  CParsedDocument(const CParsedDocument&) = delete;
  CParsedDocument& operator=(const CParsedDocument&) = delete;

  // The root element; null when the bytes are not a well-formed document
  // with one, or parsing failed. Valid while this object lives.
  _xmlNode* Root() const { return root_; }

 private:
  _xmlDoc* doc_ = nullptr;
  _xmlNode* root_ = nullptr;
};
