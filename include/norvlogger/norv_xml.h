// An XML document with a current node, over libxml2. Only element nodes are
// visited: text, comment and other nodes are skipped by every move.
#pragma once

#include "norvlogger/export.h"

struct _xmlNode;
struct _xmlDoc;

// Not thread safe: one thread uses a document at a time. Parsing never
// touches the network, loads no external DTD, substitutes no entities and
// prints nothing. Texts handed out through `char**` are new[] blocks that the
// caller releases with delete[].
class NORVLOGGER_API CNorvXML {
 public:
  static CNorvXML* CreateInstance();
  static void FreeInstance(CNorvXML* document);

  CNorvXML();
  ~CNorvXML();
  CNorvXML(const CNorvXML&) = delete;
  CNorvXML& operator=(const CNorvXML&) = delete;

  // Frees the document; the object is empty afterwards.
  void Initialize();
  // True when there is no document or it has no root element.
  bool IsDocEmpty() const;
  // Makes a new empty document (replacing any), without a root.
  bool AddDoc();
  // Parses `length` bytes of `text` as a document in `encoding` (null: as
  // declared); replaces the current document. False, with the object empty,
  // when the text is not a well-formed document.
  bool ReadMemory(const char* text, int length, const char* encoding);

  // The root element, made current; null when there is none.
  _xmlNode* Root();
  // Makes `node` the root element (the document is made when missing; an
  // earlier root is freed) and the current node. A node of another document
  // is taken as with AddPrevNode.
  bool SetRoot(_xmlNode* node);
  _xmlNode* GetCurNode() const;
  void SetCurNode(_xmlNode* node);

  // Moves from `node` (null: the current node). Each returns the element
  // reached and makes it current, or returns null and leaves the current
  // node unchanged.
  _xmlNode* Next(_xmlNode* node);      // next sibling element
  _xmlNode* Children(_xmlNode* node);  // first child element
  _xmlNode* Parent(_xmlNode* node);    // parent element
  _xmlNode* Last(_xmlNode* node);      // last sibling element
  // The first element named `name` (compared exactly) among `node` (null:
  // the current node) and its following siblings; made current when found.
  _xmlNode* FirstNodeByTagName(const char* name, _xmlNode* node);

  static const char* GetNodeTag(const _xmlNode* node);
  // A new copy of the element's text content, or null when it has none.
  static char* GetNodeText(const _xmlNode* node);

  // A new detached element of this document, with `text` (null: none).
  // Bytes of `text` that are no XML character in UTF-8 (invalid sequences,
  // control characters other than tab, line feed and carriage return) are
  // stored as U+FFFD, so a saved document always reads back.
  _xmlNode* CreateNode(const char* name, const char* text);
  // A detached deep copy of `node` (of any document), independent of every
  // document until AddPrevNode or SetRoot takes it; free it with DeleteNode
  // if it is never inserted.
  _xmlNode* CopyNode(const _xmlNode* node);
  // Appends a new element under `parent` (null: the current node); the
  // element is returned, the current node does not move.
  _xmlNode* AddChildNode(_xmlNode* parent, const char* name, const char* text);
  // Inserts the detached `node` as the previous sibling of `existing` and
  // takes ownership of it. A node of another document is inserted as a
  // copy and the given one freed, so use the document's nodes afterwards.
  bool AddPrevNode(_xmlNode* existing, _xmlNode* node);
  // Unlinks and frees `node` with its subtree. A current node inside it
  // moves to the removed node's parent.
  bool DeleteNode(_xmlNode* node);

  // The whole document, indented, with an XML declaration naming
  // `encoding`, as a new text.
  bool SaveXmlToFormatString(const char* encoding, char** text);
  // One element with its subtree, indented, as a new text (no declaration).
  bool SaveXmlNodeToFormatString(const char* encoding, _xmlNode* node,
                                 char** text);

  _xmlDoc* Doc() const { return doc_; }

 private:
  _xmlDoc* doc_;
  _xmlNode* current_;
};
