#include "xml/parsed_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstddef>

#include "xml/xml_runtime.h"

namespace {

// One parser context kept per thread. A context made per document, as
// xmlReadMemory makes it, creates and frees a dictionary each time, and
// libxml2 guards those with one process-wide lock that parallel parsers
// then queue on. The documents take no part of the context's dictionary
// (XML_PARSE_NODICT), so each is freed on its own.
class CThreadParser {
 public:
  ~CThreadParser() { Drop(); }

  // The document of `length` bytes of `text`, or null when they are not a
  // well-formed document with a root element. Free it with xmlFreeDoc.
  xmlDoc* Parse(const char* text, int length) {
    norvxml::PrepareThread();
    const bool reused = context_ != nullptr;
    if (context_ == nullptr) context_ = xmlNewParserCtxt();
    if (context_ == nullptr) return nullptr;
    xmlDoc* doc =
        xmlCtxtReadMemory(context_, text, length, nullptr, nullptr,
                          norvxml::ParseOptions() | XML_PARSE_NODICT);
    if (doc != nullptr && xmlDocGetRootElement(doc) == nullptr) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
    // The context keeps its copy of the input until the next parse: not of
    // a large one, on each of the decoders' threads.
    if (length > kKeepInputBytes) xmlCtxtReset(context_);
    // Names of earlier documents stay in the dictionary and count against
    // its limit: keep it small, and judge a refused text with a fresh one.
    xmlDict* names = context_->dict;
    if (doc == nullptr || names == nullptr || xmlDictSize(names) > kMaxNames ||
        xmlDictGetUsage(names) > kMaxNameBytes) {
      Drop();
    }
    if (doc == nullptr && reused) return Parse(text, length);
    return doc;
  }

 private:
  static const int kMaxNames = 256;
  static const int kKeepInputBytes = 256 * 1024;
  static const size_t kMaxNameBytes = 64 * 1024;

  void Drop() {
    if (context_ != nullptr) xmlFreeParserCtxt(context_);
    context_ = nullptr;
  }

  xmlParserCtxt* context_ = nullptr;
};

thread_local CThreadParser t_parser;

}  // namespace

CParsedDocument::CParsedDocument(const char* text, unsigned int length) {
  if (text == nullptr || length == 0 ||
      length > static_cast<unsigned int>(INT_MAX)) {
    return;
  }
  doc_ = t_parser.Parse(text, static_cast<int>(length));
  if (doc_ != nullptr) root_ = xmlDocGetRootElement(doc_);
}

CParsedDocument::~CParsedDocument() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}
