// Base of every serialisable record: a tag, a node path and a read path, and
// an XML document of its own, made only when first needed.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/norv_xml.h"

// Element names from a document root down to a record's element: a list
// of texts that keeps its first name in itself, so that a record with a
// path of one name (every log message) needs no allocation for it.
class NORVLOGGER_API CXMLNodePath {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator(const CXMLNodePath* path, size_t index)
        : path_(path), index_(index) {}
    reference operator*() const { return (*path_)[index_]; }
    pointer operator->() const { return &(*path_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& o) const {
      return index_ == o.index_;
    }
    bool operator!=(const const_iterator& o) const {
      return index_ != o.index_;
    }

   private:
    const CXMLNodePath* path_;
    size_t index_;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = size_t;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const {
    return i == 0 ? first_ : rest_[i - 1];
  }
  void push_back(const std::string& name) {
    if (size_ == 0) {
      first_ = name;
    } else {
      rest_.push_back(name);
    }
    ++size_;
  }
  void emplace_back(const char* name) {
    // In place: every record's constructor adds a name. A new short string
    // moved in costs less than assign's general replace.
    if (size_ == 0) {
      first_ = std::string(name);
    } else {
      rest_.emplace_back(name);
    }
    ++size_;
  }
  void clear() {
    first_.clear();
    rest_.clear();
    size_ = 0;
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  bool operator==(const CXMLNodePath& o) const {
    return size_ == o.size_ && first_ == o.first_ && rest_ == o.rest_;
  }
  bool operator!=(const CXMLNodePath& o) const { return !(*this == o); }
  friend bool operator==(const CXMLNodePath& a,
                         const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  friend bool operator==(const std::vector<std::string>& b,
                         const CXMLNodePath& a) {
    return a == b;
  }

 private:
  size_t size_ = 0;
  std::string first_;
  std::vector<std::string> rest_;
};

// Not thread safe: one thread uses a record at a time.
class NORVLOGGER_API CXMLObject {
 public:
  static const unsigned int kReadPathSize = 160;

  // `document` is adopted when given (the object frees it); with null the
  // object makes its own document on first use.
  CXMLObject(const char* tag, CNorvXML* document);
  // Copies the tag and both paths; the copy has no document yet.
  CXMLObject(const CXMLObject& other);
  // Takes the tag and both paths; keeps its own document.
  CXMLObject& operator=(const CXMLObject& other);
  virtual ~CXMLObject();

  // Runs Serialize and stores the element's document as a new text (UTF-8,
  // with an XML declaration) in `*text`; delete[] releases it. False, with
  // `*text` null, when Serialize fails.
  bool SerializeToMemory(char** text);
  // Parses `text` and runs DeSerialize on its root element; its result.
  bool DeSerializeFromMemory(const char* text);

  const char* Tag() const { return tag_.c_str(); }
  const CXMLNodePath& NodePath() const { return nodePath_; }
  const char* ReadPath() const { return readPath_; }

 protected:
  virtual bool DeSerialize(_xmlNode* const node) = 0;
  virtual bool Serialize(_xmlNode** node) = 0;

  // The object's own document, made on first use.
  CNorvXML* Document();
  // A new root element named by the tag becomes the document's root and
  // current node (the document starts afresh).
  bool LocateNodeByNewRootNode();
  // `node` becomes root and current node of the object's document.
  bool LocateNodeByReadRootNode(_xmlNode* node);
  // The first child element of `node` becomes current; false if none.
  bool LocateChildByReadNode(_xmlNode* node);
  _xmlNode* GetCurNode();

  // Append a child element holding the value as text, under `parent` (null:
  // the current node). Integers in decimal, booleans as "true"/"false".
  bool AddStrChildNode(const char* name, const char* text, _xmlNode* parent);
  bool AddInt32ChildNode(const char* name, int value, _xmlNode* parent);
  bool AddInt64ChildNode(const char* name, long long value, _xmlNode* parent);
  bool AddBoolChildNode(const char* name, bool value, _xmlNode* parent);

  // Read the current element's text. GetStrValueFromNode stores a new copy
  // (null when the element has no text; `*text` is released first). The
  // numbers must be whole decimal texts within their range (surrounding
  // blanks allowed); booleans read "true"/"false" (any case) and "1"/"0".
  bool GetStrValueFromNode(char** text);
  bool GetInt32ValueFromNode(int& value);
  bool GetInt64ValueFromNode(long long& value);
  bool GetBoolValueFromNode(bool& value);

  // Parses `text` into `document` (null: the object's own) and returns the
  // element that the read path names below the root (the root itself when
  // the read path is empty), made current; null when the text does not
  // parse or the element is missing.
  _xmlNode* LoadNodeByReadMemory(const char* text, CNorvXML* document);

  // Element names from the document root down to the record's element.
  CXMLNodePath nodePath_;
  // The record's element below the root, names joined by ".".
  char readPath_[kReadPathSize];

 private:
  std::string tag_;
  CNorvXML* document_;
};
