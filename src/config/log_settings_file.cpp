// How a settings record is stored in and read from its settings file.
#include <climits>
#include <cstring>
#include <string>

#include "norvlogger/log_settings.h"
#include "norvlogger/norv_xml.h"
#include "os/os_file.h"
#include "os/os_string.h"
#include "records/log_names.h"

namespace {

const char kEncoding[] = "UTF-8";
// Settings files are a few hundred bytes. A far larger file is none of
// ours, and reading it would cost its whole size in memory.
const long long kMaxSettingsFile = 1024 * 1024;

// Releases what one save or load holds on every way out.
struct Scratch {
  char* element = nullptr;
  char* fileText = nullptr;
  char* docText = nullptr;
  CNorvXML* document = nullptr;

  ~Scratch() {
    COsString::Release(&element);
    COsString::Release(&fileText);
    COsString::Release(&docText);
    CNorvXML::FreeInstance(document);
  }
};

}  // namespace

bool CLogSettings::IsPlainHostName(const char* hostName) {
  // Null stands for "Default", which is plain.
  return hostName == nullptr || norvnames::IsPlainPathComponent(hostName);
}

bool CLogSettings::ConfigFilePath(const char* hostName, std::string& path) {
  if (!IsPlainHostName(hostName)) return false;
  try {
    path = norvnames::kConfigDir;
    path += hostName != nullptr ? hostName : norvnames::kDefaultHostName;
    path += norvnames::kConfigSuffix;
    return true;
  } catch (...) {
    return false;
  }
}

bool CLogSettings::LoadAllConfiguration(const char* path, char** text) {
  if (text == nullptr) return false;
  // The bound is checked on the file that is read: a FIFO, a device or a
  // link to one is an unreadable file, refused without waiting.
  unsigned int size = 0;
  if (COsFile::ReadRegular(path, kMaxSettingsFile, text, size) < 0 ||
      size == 0) {
    COsString::Release(text);
    return false;
  }
  return *text != nullptr;
}

bool CLogSettings::AddNodeToNodeTree(CNorvXML* document, _xmlNode** node) {
  if (document == nullptr || node == nullptr || nodePath_.empty()) return false;
  *node = nullptr;
  const char* first = nodePath_[0].c_str();
  if (document->IsDocEmpty()) {
    if (!document->AddDoc()) return false;
    _xmlNode* root = document->CreateNode(first, nullptr);
    if (root == nullptr) return false;
    if (!document->SetRoot(root)) {
      document->DeleteNode(root);
      return false;
    }
  } else {
    document->Root();
  }
  // A root of another name is some other document: it is left alone.
  _xmlNode* held = document->FirstNodeByTagName(first, nullptr);
  if (held == nullptr) return false;

  for (size_t i = 1; i < nodePath_.size(); ++i) {
    const char* name = nodePath_[i].c_str();
    if (document->Children(held) == nullptr) {
      if (document->AddChildNode(held, name, "") == nullptr ||
          document->Children(held) == nullptr) {
        return false;
      }
    }
    _xmlNode* found = document->FirstNodeByTagName(name, nullptr);
    if (found == nullptr) {
      // Missing: appended as the parent's last child, after what is there.
      _xmlNode* parent = document->Parent(nullptr);
      if (parent == nullptr ||
          document->AddChildNode(parent, name, "") == nullptr ||
          document->Children(nullptr) == nullptr) {
        return false;
      }
      found = document->FirstNodeByTagName(name, nullptr);
      if (found == nullptr) return false;
    }
    held = found;
  }
  *node = held;
  return true;
}

bool CLogSettings::SaveConfig(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  try {
    Scratch scratch;
    if (!SerializeToMemory(&scratch.element) || scratch.element == nullptr)
      return false;

    // The file's document, when it has one, so that everything else it
    // holds is kept; otherwise a new document is built.
    CNorvXML* doc = Document();
    if (doc == nullptr) return false;
    bool parsed = false;
    if (COsFile::Exists(path) &&
        LoadAllConfiguration(path, &scratch.fileText)) {
      size_t length = std::strlen(scratch.fileText);
      parsed = length > 0 && length <= static_cast<size_t>(INT_MAX) &&
               doc->ReadMemory(scratch.fileText, static_cast<int>(length),
                               kEncoding);
    }
    if (!parsed) doc->Initialize();

    scratch.document = CNorvXML::CreateInstance();
    if (scratch.document == nullptr) return false;
    _xmlNode* element = LoadNodeByReadMemory(scratch.element, scratch.document);
    if (element == nullptr) return false;
    _xmlNode* copy = doc->CopyNode(element);
    if (copy == nullptr) return false;

    _xmlNode* existing = nullptr;
    if (!AddNodeToNodeTree(doc, &existing) || existing == nullptr) {
      doc->DeleteNode(copy);
      return false;
    }
    // The new element takes the old one's place among its siblings.
    if (!doc->AddPrevNode(existing, copy)) return false;
    doc->DeleteNode(existing);

    if (!doc->SaveXmlToFormatString(kEncoding, &scratch.docText) ||
        scratch.docText == nullptr) {
      return false;
    }
    size_t length = std::strlen(scratch.docText);
    if (length > static_cast<size_t>(UINT_MAX)) return false;
    unsigned int written = 0;
    // Write replaces the file atomically: a failed or interrupted save
    // leaves the old file whole.
    return COsFile::Write(path, "w+", scratch.docText,
                          static_cast<unsigned int>(length), written) >= 0;
  } catch (...) {
    return false;
  }
}

bool CLogSettings::LoadConfig(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  try {
    if (!COsFile::Exists(path) && !SaveConfig(path)) return false;

    Scratch scratch;
    CNorvXML* doc = Document();
    if (doc == nullptr) return false;
    // Reads the file and finds its settings element: false when the file
    // cannot be read or is empty; `element` null when it has none.
    _xmlNode* element = nullptr;
    auto read = [&]() {
      element = nullptr;
      if (!LoadAllConfiguration(path, &scratch.fileText)) return false;
      element = LoadNodeByReadMemory(scratch.fileText, doc);
      // The settings element alone, as a root, is not a settings document.
      if (element != nullptr && element == doc->Root()) element = nullptr;
      COsString::Release(&scratch.fileText);
      return true;
    };

    if (!read()) return false;
    if (element == nullptr) {
      // Adds the element, or rebuilds a document that is not XML.
      if (!SaveConfig(path) || !read() || element == nullptr) return false;
    }
    return DeSerialize(element);
  } catch (...) {
    return false;
  }
}
