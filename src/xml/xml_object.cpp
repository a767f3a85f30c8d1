/*
 * Base for records that are written to and read from XML, working on a CNorvXML that the object
 * owns and creates on first use. For writing, Serialize fills that document and SerializeToMemory
 * dumps it; for reading, the text is parsed into it and the root goes to DeSerialize. The value
 * getters read the element at the document's cursor, so a Locate or navigation call has to place
 * the cursor first. LoadNodeByReadMemory instead finds a record inside a larger document by
 * following the dotted readPath_.
 */
#include "norvlogger/xml_object.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/os_converter.h"
#include "xml/xml_runtime.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// Whole-text decimal parse; blanks around the number are allowed.
bool ParseInt64(const char* text, long long& value) {
  // Leaves value untouched on failure. " 42 " gives 42; "42x", a blank text and a number outside
  // 64 bits are refused.
  if (text == nullptr) return false;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return false;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  while (IsBlank(*end)) ++end;
  if (*end != '\0') return false;
  value = parsed;
  return true;
}

// `text` equals `word` (lower case) ignoring ASCII case and surrounding blanks.
bool EqualsWord(const char* text, const char* word) {
  while (IsBlank(*text)) ++text;
  // A text shorter than the word differs at its terminator, so nothing is read beyond it. " TRUE "
  // equals "true"; "trueish" fails because text is left over.
  for (; *word != '\0'; ++word, ++text) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *word) return false;
  }
  while (IsBlank(*text)) ++text;
  return *text == '\0';
}

// Cuts a path that is too long to kReadPathSize - 1 characters; the result is always terminated.
void CopyReadPath(char* to, const char* from) {
  size_t length = strnlen(from, CXMLObject::kReadPathSize - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

// Takes ownership of document, which the destructor frees.
CXMLObject::CXMLObject(const char* tag, CNorvXML* document)
    : tag_(tag != nullptr ? tag : ""), document_(document) {
  readPath_[0] = '\0';
}

// The copy gets no document: two objects holding the same one would both free it. It creates its
// own when first needed.
CXMLObject::CXMLObject(const CXMLObject& other)
    : nodePath_(other.nodePath_), tag_(other.tag_), document_(nullptr) {
  CopyReadPath(readPath_, other.readPath_);
}

CXMLObject& CXMLObject::operator=(const CXMLObject& other) {
  // Assigning to itself would make memcpy copy a buffer onto itself. The target's own document is
  // kept, with its contents unchanged.
  if (this != &other) {
    tag_ = other.tag_;
    nodePath_ = other.nodePath_;
    CopyReadPath(readPath_, other.readPath_);
  }
  return *this;
}

CXMLObject::~CXMLObject() { CNorvXML::FreeInstance(document_); }

CNorvXML* CXMLObject::Document() {
  // Creation can fail for lack of memory, so callers check the result for null.
  if (document_ == nullptr) document_ = CNorvXML::CreateInstance();
  return document_;
}

// Writes without indentation, and the caller releases *text with delete[]. On failure *text is
// null; exceptions end here as false.
bool CXMLObject::SerializeToMemory(char** text) {
  if (text == nullptr) return false;
  *text = nullptr;
  try {
    _xmlNode* root = nullptr;
    // Serialize works on the document as a side effect; success without a document leaves nothing
    // to dump.
    if (!Serialize(&root) || document_ == nullptr) return false;
    xmlDoc* doc = document_->Doc();
    if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) return false;
    norvxml::PrepareThread();
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &buffer, &size, "UTF-8");
    if (buffer == nullptr || size <= 0) {
      if (buffer != nullptr) xmlFree(buffer);
      return false;
    }
    char* out = new (std::nothrow) char[static_cast<size_t>(size) + 1];
    if (out != nullptr) {
      std::memcpy(out, buffer, static_cast<size_t>(size));
      out[size] = '\0';
    }
    xmlFree(buffer);
    *text = out;
    return out != nullptr;
  } catch (...) {
    delete[] *text;
    *text = nullptr;
    return false;
  }
}

bool CXMLObject::DeSerializeFromMemory(const char* text) {
  if (text == nullptr) return false;
  try {
    size_t length = std::strlen(text);
    // ReadMemory takes an int length. An empty or oversized text is refused before the parse, so
    // the earlier document stays in place.
    if (length == 0 || length > static_cast<size_t>(INT_MAX)) return false;
    CNorvXML* doc = Document();
    if (doc == nullptr) return false;
    if (!doc->ReadMemory(text, static_cast<int>(length), nullptr)) return false;
    return DeSerialize(doc->Root());
  } catch (...) {
    return false;
  }
}

bool CXMLObject::LocateNodeByNewRootNode() {
  CNorvXML* doc = Document();
  // AddDoc comes first so that CreateNode makes the root for the new document and SetRoot needn't
  // copy it. Afterwards the cursor is on the root, where the Add methods append when given a null
  // parent.
  if (doc == nullptr || !doc->AddDoc()) return false;
  _xmlNode* root = doc->CreateNode(tag_.c_str(), nullptr);
  if (root == nullptr) return false;
  if (!doc->SetRoot(root)) {
    // The refused node is still detached and owned here.
    xmlFreeNode(root);
    return false;
  }
  return true;
}

bool CXMLObject::LocateNodeByReadRootNode(_xmlNode* node) {
  CNorvXML* doc = Document();
  // This moves the element: it leaves the tree it was in, and an element from another document is
  // copied and the original freed.
  return doc != nullptr && doc->SetRoot(node);
}

bool CXMLObject::LocateChildByReadNode(_xmlNode* node) {
  if (node == nullptr) return false;
  CNorvXML* doc = Document();
  // Puts the cursor on the first child element; false when there is none.
  return doc != nullptr && doc->Children(node) != nullptr;
}

_xmlNode* CXMLObject::GetCurNode() {
  // Doesn't create a document just to ask for its cursor.
  return document_ != nullptr ? document_->GetCurNode() : nullptr;
}

bool CXMLObject::AddStrChildNode(const char* name, const char* text,
                                 _xmlNode* parent) {
  CNorvXML* doc = Document();
  return doc != nullptr && doc->AddChildNode(parent, name, text) != nullptr;
}

bool CXMLObject::AddInt32ChildNode(const char* name, int value,
                                   _xmlNode* parent) {
  return AddInt64ChildNode(name, value, parent);
}

bool CXMLObject::AddInt64ChildNode(const char* name, long long value,
                                   _xmlNode* parent) {
  // The longest value, -9223372036854775808, has 20 characters, so 24 bytes are enough with the
  // terminator in the last one.
  char buffer[24];
  char* end = buffer + sizeof(buffer) - 1;
  *end = '\0';
  return AddStrChildNode(name, COsConverter::PutInt64(end, value), parent);
}

bool CXMLObject::AddBoolChildNode(const char* name, bool value,
                                  _xmlNode* parent) {
  return AddStrChildNode(name, value ? "true" : "false", parent);
}

bool CXMLObject::GetStrValueFromNode(char** text) {
  if (text == nullptr) return false;
  // Releases the previous value even when the read then fails, so *text must be null or come from
  // new[] on entry.
  delete[] *text;
  *text = nullptr;
  _xmlNode* node = GetCurNode();
  if (node == nullptr) return false;
  *text = CNorvXML::GetNodeText(node);
  return *text != nullptr;
}

bool CXMLObject::GetInt32ValueFromNode(int& value) {
  long long wide = 0;
  if (!GetInt64ValueFromNode(wide)) return false;
  // Refuses instead of truncating: 99999999999 fits 64 bits but exceeds INT_MAX, so value keeps
  // what it had.
  if (wide < INT_MIN || wide > INT_MAX) return false;
  value = static_cast<int>(wide);
  return true;
}

bool CXMLObject::GetInt64ValueFromNode(long long& value) {
  // An element without text gives null here, which ParseInt64 refuses and delete[] ignores.
  char* text = CNorvXML::GetNodeText(GetCurNode());
  bool ok = ParseInt64(text, value);
  delete[] text;
  return ok;
}

// Accepts true, false, 1 and 0; another word such as "yes" fails and leaves value as it was.
bool CXMLObject::GetBoolValueFromNode(bool& value) {
  char* text = CNorvXML::GetNodeText(GetCurNode());
  if (text == nullptr) return false;
  bool ok = true;
  if (EqualsWord(text, "true") || EqualsWord(text, "1")) {
    value = true;
  } else if (EqualsWord(text, "false") || EqualsWord(text, "0")) {
    value = false;
  } else {
    ok = false;
  }
  delete[] text;
  return ok;
}

// Uses the caller's document if given, and the returned node lives in whichever document was used.
// The root's own name is not part of the path: "A.B" on <R><A><B/></A></R> returns B, and an empty
// path returns the root.
_xmlNode* CXMLObject::LoadNodeByReadMemory(const char* text,
                                           CNorvXML* document) {
  if (text == nullptr) return nullptr;
  CNorvXML* doc = document != nullptr ? document : Document();
  if (doc == nullptr) return nullptr;
  size_t length = std::strlen(text);
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) {
    // Unlike in DeSerializeFromMemory, the document is emptied, so nodes of an earlier text can't
    // pass for a result.
    doc->Initialize();
    return nullptr;
  }
  if (!doc->ReadMemory(text, static_cast<int>(length), nullptr)) return nullptr;
  _xmlNode* root = doc->Root();
  _xmlNode* node = root;
  const char* last = nullptr;
  size_t lastLength = 0;
  const char* p = readPath_;
  while (node != nullptr && *p != '\0') {
    const char* dot = std::strchr(p, '.');
    size_t length = dot != nullptr ? static_cast<size_t>(dot - p)
                                   : std::strlen(p);
    // Empty segments are skipped, so "A..B" means the same as "A.B".
    if (length > 0) {
      last = p;
      lastLength = length;
      std::string name(p, length);
      _xmlNode* child = nullptr;
      // The first child with the name is taken for good; a later sibling of that name is not tried
      // when the rest of the path is missing below the first.
      for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && c->name != nullptr &&
            name == reinterpret_cast<const char*>(c->name)) {
          child = c;
          break;
        }
      }
      node = child;
    }
    p += length;
    if (*p == '.') ++p;
  }
  if (node == nullptr) {
    // The text may hold the record's element alone, as SerializeToMemory
    // writes it: then the root is the element that the path ends with.
    while (*p != '\0') {
      const char* dot = std::strchr(p, '.');
      size_t length = dot != nullptr ? static_cast<size_t>(dot - p)
                                     : std::strlen(p);
      if (length > 0) {
        last = p;
        lastLength = length;
      }
      p += length;
      if (*p == '.') ++p;
    }
    // The loop above ran to the end of the path, so last is its final segment. For path "A.B" and
    // text <B/>, A isn't found, last becomes "B" and the root matches. The lengths are compared
    // because strncmp alone would also accept a longer root name starting with the segment.
    if (last != nullptr && root != nullptr &&
        std::strlen(reinterpret_cast<const char*>(root->name)) == lastLength &&
        std::strncmp(reinterpret_cast<const char*>(root->name), last,
                     lastLength) == 0) {
      node = root;
    }
  }
  // When nothing matched, the cursor stays on the root, where Root() put it.
  if (node != nullptr) doc->SetCurNode(node);
  return node;
}
