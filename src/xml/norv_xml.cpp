/*
 * Wraps one libxml2 tree and a cursor into it, through which callers read, change and save XML.
 * The navigation methods move the cursor when they find an element and leave it where it was
 * otherwise; where they take a node, null means the cursor. A new node starts detached in
 * CreateNode and enters a tree through AddChildNode, AddPrevNode or SetRoot, which first bring it
 * into the target document with AdoptInto. Loading or starting a document frees the previous tree,
 * so node pointers into it end there. Text copies handed to callers come from new[] and are theirs
 * to delete[].
 */
#include "norvlogger/norv_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <cstring>
#include <new>
#include <string>

#include "xml/xml_chars.h"
#include "xml/xml_runtime.h"

namespace {

// Accepts null, so callers can pass a parent or a search result unchecked. The parent of a root
// element is the document node, which is no element and gives false.
bool IsElement(const xmlNode* node) {
  return node != nullptr && node->type == XML_ELEMENT_NODE;
}

xmlNode* FirstElementFrom(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

// Copies into new[] memory because libxml2's buffers need xmlFree or xmlBufferFree, while callers
// release their text with delete[]. The extra byte holds the terminator; null means out of memory.
char* NewText(const char* data, size_t length) {
  char* text = new (std::nothrow) char[length + 1];
  if (text == nullptr) return nullptr;
  if (length > 0) std::memcpy(text, data, length);
  text[length] = '\0';
  return text;
}

// Null counts as UTF-8. The loop ends at the first difference or at the shared terminator, so a
// short name is never read past its end: "UTF-8" matches, "UTF8" fails at index 3, where '8' meets
// '-'.
bool IsUtf8Name(const char* encoding) {
  if (encoding == nullptr) return true;
  static const char kUtf8[] = "utf-8";
  for (size_t i = 0;; ++i) {
    char c = encoding[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUtf8[i]) return false;
    if (c == '\0') return true;
  }
}

// True when `node` is `ancestor` or lies below it.
bool IsWithin(const xmlNode* node, const xmlNode* ancestor) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

// A detached node of another document is copied into `doc` and the original
// freed: names of parsed documents live in their document's dictionary, so
// moving a node between documents could leave it pointing into a freed one.
xmlNode* AdoptInto(xmlDoc* doc, xmlNode* node) {
  // The node leaves its tree before anything else, so it is detached even when the copy fails.
  // Callers must go on with the returned pointer, since the one passed in may have been freed.
  if (node->parent != nullptr) xmlUnlinkNode(node);
  if (node->doc == doc) return node;
  xmlNode* copy = xmlDocCopyNode(node, doc, 1);
  if (copy == nullptr) return nullptr;
  xmlFreeNode(node);
  return copy;
}


// Texts reach the document byte for byte from hosts; a byte that is no XML
// character in UTF-8 would make the saved document unreadable, so it is
// written as U+FFFD. Null when `text` needs no change.
std::string* CleanXmlText(const char* text, std::string& storage) {
  // The first pass only searches, so text without a bad byte costs no allocation. For "a", 0x01,
  // "b" it stops at index 1; storage takes "a", then the three bytes of U+FFFD, then "b", five
  // bytes in all.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t at = 0;
  size_t length;
  while (p[at] != '\0' && (length = norvxml::XmlCharLength(p + at)) != 0) at += length;
  if (p[at] == '\0') return nullptr;
  storage.assign(text, at);
  while (p[at] != '\0') {
    length = norvxml::XmlCharLength(p + at);
    if (length == 0) {
      storage.append("\xEF\xBF\xBD");
      // Advances one byte, not a whole sequence, so what follows is judged afresh. A text ending
      // in the cut-off pair E6 97 yields two replacement characters.
      ++at;
    } else {
      storage.append(text + at, length);
      at += length;
    }
  }
  return &storage;
}

}  // namespace

CNorvXML* CNorvXML::CreateInstance() { return new (std::nothrow) CNorvXML(); }

void CNorvXML::FreeInstance(CNorvXML* document) { delete document; }

CNorvXML::CNorvXML() : doc_(nullptr), current_(nullptr) {}

CNorvXML::~CNorvXML() { Initialize(); }

// Frees the whole tree, so node pointers taken from it dangle afterwards; the cursor is cleared
// for that reason. Detached nodes are not in the tree and survive.
void CNorvXML::Initialize() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
  doc_ = nullptr;
  current_ = nullptr;
}

bool CNorvXML::IsDocEmpty() const {
  return doc_ == nullptr || xmlDocGetRootElement(doc_) == nullptr;
}

// Leaves a document without a root, so the cursor stays null and IsDocEmpty is still true until
// SetRoot is called.
bool CNorvXML::AddDoc() {
  norvxml::PrepareThread();
  Initialize();
  doc_ = xmlNewDoc(BAD_CAST "1.0");
  return doc_ != nullptr;
}

bool CNorvXML::ReadMemory(const char* text, int length, const char* encoding) {
  norvxml::PrepareThread();
  // The old document goes before the arguments are checked, so a failed read leaves this object
  // empty rather than holding the earlier document.
  Initialize();
  if (text == nullptr || length <= 0) return false;
  xmlDoc* doc = xmlReadMemory(text, length, nullptr, encoding,
                              norvxml::ParseOptions());
  if (doc == nullptr) return false;
  xmlNode* root = xmlDocGetRootElement(doc);
  // The result is stored only once a root is known to exist, so after a successful read both doc_
  // and current_ are set.
  if (root == nullptr) {
    xmlFreeDoc(doc);
    return false;
  }
  doc_ = doc;
  current_ = root;
  return true;
}

// Not a plain getter: it also moves the cursor back to the root.
_xmlNode* CNorvXML::Root() {
  if (doc_ == nullptr) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc_);
  if (root != nullptr) current_ = root;
  return root;
}

// Takes over an element that is detached, elsewhere in this tree or in another document. On
// success the former root is freed with all that is still below it, and the cursor is on the new
// root.
bool CNorvXML::SetRoot(_xmlNode* node) {
  if (!IsElement(node)) return false;
  if (doc_ == nullptr && !AddDoc()) return false;
  xmlNode* root = xmlDocGetRootElement(doc_);
  // The present root must not go through AdoptInto, which would unlink it; only the cursor
  // changes.
  if (node == root) {
    current_ = node;
    return true;
  }
  // A node from inside the present root is detached before the old root
  // goes, so freeing that root does not free the new one.
  xmlNode* adopted = AdoptInto(doc_, node);
  if (adopted == nullptr) return false;
  // libxml2 unlinks the former root and returns it without freeing it, so it is freed here.
  xmlNode* old = xmlDocSetRootElement(doc_, adopted);
  if (old != nullptr && old != adopted) xmlFreeNode(old);
  current_ = adopted;
  return true;
}

_xmlNode* CNorvXML::GetCurNode() const { return current_; }

// Stores the pointer unchecked and takes no ownership; the caller must keep it valid while it is
// the cursor.
void CNorvXML::SetCurNode(_xmlNode* node) { current_ = node; }

_xmlNode* CNorvXML::Next(_xmlNode* node) {
  xmlNode* from = node != nullptr ? node : current_;
  if (from == nullptr) return nullptr;
  // Text, comments and other non-element siblings are skipped.
  xmlNode* next = FirstElementFrom(from->next);
  if (next != nullptr) current_ = next;
  return next;
}

_xmlNode* CNorvXML::Children(_xmlNode* node) {
  xmlNode* from = node != nullptr ? node : current_;
  if (!IsElement(from)) return nullptr;
  xmlNode* child = FirstElementFrom(from->children);
  if (child != nullptr) current_ = child;
  return child;
}

_xmlNode* CNorvXML::Parent(_xmlNode* node) {
  xmlNode* from = node != nullptr ? node : current_;
  // Stops at the root element, whose parent is the document node.
  if (from == nullptr || !IsElement(from->parent)) return nullptr;
  current_ = from->parent;
  return current_;
}

_xmlNode* CNorvXML::Last(_xmlNode* node) {
  xmlNode* from = node != nullptr ? node : current_;
  if (from == nullptr) return nullptr;
  // The starting node counts too, so asking from the last element returns that element and not
  // null.
  xmlNode* last = IsElement(from) ? from : nullptr;
  for (xmlNode* n = from->next; n != nullptr; n = n->next) {
    if (IsElement(n)) last = n;
  }
  if (last != nullptr) current_ = last;
  return last;
}

// Searches the node itself and its later siblings, without going down into children. To search
// below an element, call Children first. The comparison is case-sensitive.
_xmlNode* CNorvXML::FirstNodeByTagName(const char* name, _xmlNode* node) {
  if (name == nullptr) return nullptr;
  for (xmlNode* n = node != nullptr ? node : current_; n != nullptr;
       n = n->next) {
    if (IsElement(n) && n->name != nullptr &&
        std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) {
      current_ = n;
      return n;
    }
  }
  return nullptr;
}

// Returns the node's own string, not a copy: don't free it, and don't use it after the node is
// gone.
const char* CNorvXML::GetNodeTag(const _xmlNode* node) {
  if (node == nullptr || node->name == nullptr) return nullptr;
  return reinterpret_cast<const char*>(node->name);
}

// Measures in one pass and copies in a second, so there is a single allocation. For <a>x<b/>y</a>
// the result is "xy"; the text of b is left out.
char* CNorvXML::GetNodeText(const _xmlNode* node) {
  if (!IsElement(node)) return nullptr;
  // Only the element's own text and CDATA children count; entity references
  // are never expanded, so an entity bomb stays inert.
  size_t length = 0;
  bool any = false;
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) &&
        n->content != nullptr) {
      length += std::strlen(reinterpret_cast<const char*>(n->content));
      any = true;
    }
  }
  // Without a text child the result is null, not "", so <a/> and an element with only child
  // elements have no text.
  if (!any) return nullptr;
  char* text = new (std::nothrow) char[length + 1];
  if (text == nullptr) return nullptr;
  size_t at = 0;
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) &&
        n->content != nullptr) {
      size_t part = std::strlen(reinterpret_cast<const char*>(n->content));
      std::memcpy(text + at, n->content, part);
      at += part;
    }
  }
  text[at] = '\0';
  return text;
}

// The node is linked to no tree; the caller owns it until it is inserted or freed. Null or empty
// text adds no text child, and GetNodeText then returns null for it.
_xmlNode* CNorvXML::CreateNode(const char* name, const char* text) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  norvxml::PrepareThread();
  xmlNode* node = xmlNewDocNode(doc_, nullptr, BAD_CAST name, nullptr);
  if (node == nullptr) return nullptr;
  if (text != nullptr && text[0] != '\0') {
    // A raw text node: the text is escaped on output, never parsed for
    // entity references.
    std::string storage;
    const std::string* clean = CleanXmlText(text, storage);
    xmlNode* content = xmlNewDocText(
        doc_, BAD_CAST(clean != nullptr ? clean->c_str() : text));
    // Until it is added, the text node belongs to nobody else, so both nodes have to be freed
    // here.
    if (content == nullptr || xmlAddChild(node, content) == nullptr) {
      if (content != nullptr) xmlFreeNode(content);
      xmlFreeNode(node);
      return nullptr;
    }
  }
  return node;
}

_xmlNode* CNorvXML::CopyNode(const _xmlNode* node) {
  if (node == nullptr) return nullptr;
  norvxml::PrepareThread();
  // Copied without a document, so its names own their storage: the copy
  // outlives this document and any other until it is inserted somewhere.
  return xmlDocCopyNode(const_cast<xmlNode*>(node), nullptr, 1);
}

_xmlNode* CNorvXML::AddChildNode(_xmlNode* parent, const char* name,
                                 const char* text) {
  // The cursor doesn't move to the new child, so repeated calls with a null parent append siblings
  // in call order.
  xmlNode* to = parent != nullptr ? parent : current_;
  if (!IsElement(to)) return nullptr;
  xmlNode* node = CreateNode(name, text);
  if (node == nullptr) return nullptr;
  // The parent may belong to another document, or to none when it comes from CopyNode, while
  // CreateNode makes nodes for doc_.
  xmlNode* adopted = AdoptInto(to->doc, node);
  if (adopted == nullptr) return nullptr;
  if (xmlAddChild(to, adopted) == nullptr) {
    xmlFreeNode(adopted);
    return nullptr;
  }
  return adopted;
}

bool CNorvXML::AddPrevNode(_xmlNode* existing, _xmlNode* node) {
  if (existing == nullptr || !IsElement(node) || existing == node) return false;
  // Refuses to move a node in front of one of its own descendants, which would tie the tree into a
  // loop.
  if (existing->parent == nullptr || IsWithin(existing, node)) return false;
  xmlNode* adopted = AdoptInto(existing->doc, node);
  if (adopted == nullptr) return false;
  if (xmlAddPrevSibling(existing, adopted) == nullptr) {
    xmlFreeNode(adopted);
    return false;
  }
  return true;
}

bool CNorvXML::DeleteNode(_xmlNode* node) {
  if (node == nullptr) return false;
  // Must run before the node is freed, because IsWithin follows parent links. A cursor inside the
  // deleted part moves to the deleted node's parent element, or becomes null when the root is
  // deleted.
  if (current_ != nullptr && IsWithin(current_, node)) {
    current_ = IsElement(node->parent) ? node->parent : nullptr;
  }
  xmlUnlinkNode(node);
  xmlFreeNode(node);
  return true;
}

bool CNorvXML::SaveXmlToFormatString(const char* encoding, char** text) {
  if (text == nullptr) return false;
  *text = nullptr;
  if (doc_ == nullptr) return false;
  norvxml::PrepareThread();
  xmlChar* buffer = nullptr;
  int size = 0;
  // The final 1 asks for indented output, and the declaration names the encoding. The buffer
  // belongs to libxml2, so it is copied and released with xmlFree.
  xmlDocDumpFormatMemoryEnc(doc_, &buffer, &size,
                            encoding != nullptr ? encoding : "UTF-8", 1);
  if (buffer == nullptr || size < 0) {
    if (buffer != nullptr) xmlFree(buffer);
    return false;
  }
  *text = NewText(reinterpret_cast<const char*>(buffer),
                  static_cast<size_t>(size));
  xmlFree(buffer);
  return *text != nullptr;
}

// Writes one element and what is below it, without an XML declaration.
bool CNorvXML::SaveXmlNodeToFormatString(const char* encoding, _xmlNode* node,
                                         char** text) {
  if (text == nullptr) return false;
  *text = nullptr;
  if (node == nullptr) return false;
  norvxml::PrepareThread();
  xmlBuffer* buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  bool ok = false;
  // xmlNodeDump writes UTF-8 directly; another encoding needs a save context that converts.
  if (IsUtf8Name(encoding)) {
    ok = xmlNodeDump(buffer, node->doc, node, 0, 1) >= 0;
  } else {
    xmlSaveCtxt* save = xmlSaveToBuffer(buffer, encoding,
                                        XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
    if (save != nullptr) {
      ok = xmlSaveTree(save, node) >= 0;
      // Closing flushes the converted text into the buffer and frees the context, so it runs first
      // in the expression, even when the save has failed.
      ok = xmlSaveClose(save) >= 0 && ok;
    }
  }
  if (ok) {
    *text = NewText(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    static_cast<size_t>(xmlBufferLength(buffer)));
    ok = *text != nullptr;
  }
  xmlBufferFree(buffer);
  return ok;
}
