/*
 * Turns a record of log settings into an XML element and back, and manages the texts and the
 * filter list that the record owns on the heap. Both constructors start from null pointers and run
 * Init, which sets the defaults. DeSerialize then overwrites a field when it meets that field's
 * element, so an absent element leaves the value as it was. Serialize leaves out null texts and
 * numbers that are not positive. Both directions walk the record's own document through its
 * current node, so one thread at a time may use a record.
 */
#include "norvlogger/log_settings.h"

#include <cstring>

#include "norvlogger/norv_xml.h"
#include "os/os_container.h"
#include "os/os_string.h"

const char* const CLogSettings::s_NodeTag = "LogSettings";

namespace {

// The settings element sits below the document root as
// "LogConfiguraton"/"LogSettings" (the first name is spelled so in every
// stored file).
const char kConfigurationTag[] = "LogConfiguraton";
// Must stay the two names that the constructor adds to the node path, in the same order and joined
// by a dot; a change to one needs the same change to the other.
const char kReadPath[] = "LogConfiguraton.LogSettings";

const int kDefaultPort = 8005;
const ELogLevel kDefaultLevel = INFO;
const int kDefaultMaxLogFileSize = 100;
const int kDefaultRollingDays = 10;

bool IsTag(const char* tag, const char* name) {
  return COsString::Compare(tag, name, false) == 0;
}

}  // namespace

CLogSettings::CLogSettings()
    : CLogObject(s_NodeTag),
      serverUsed_(false),
      logServerIp_(nullptr),
      logServerPort_(kDefaultPort),
      logLevel_(kDefaultLevel),
      maxLogFileSize_(kDefaultMaxLogFileSize),
      rollingDays_(kDefaultRollingDays),
      logDir_(nullptr),
      filters_(nullptr) {
  nodePath_.emplace_back(kConfigurationTag);
  nodePath_.emplace_back(s_NodeTag);
  // sizeof counts the closing zero: 15 + 1 + 11 characters and the zero make 28 bytes, well within
  // the 160 of the buffer, and the copy below needs no terminator of its own.
  static_assert(sizeof(kReadPath) <= kReadPathSize, "read path too long");
  std::memcpy(readPath_, kReadPath, sizeof(kReadPath));
  Init();
}

CLogSettings::CLogSettings(const CLogSettings& other)
    : CLogObject(other),
      serverUsed_(false),
      logServerIp_(nullptr),
      logServerPort_(kDefaultPort),
      logLevel_(kDefaultLevel),
      maxLogFileSize_(kDefaultMaxLogFileSize),
      rollingDays_(kDefaultRollingDays),
      logDir_(nullptr),
      filters_(nullptr) {
  // The destructor does not run for a constructor that throws.
  try {
    // Init resets the kind copied with the base, so a copy is LOGCONFIG.
    Init();
    COsString::Copy(other.logServerIp_, &logServerIp_);
    logServerPort_ = other.logServerPort_;
    logLevel_ = other.logLevel_;
    maxLogFileSize_ = other.maxLogFileSize_;
    rollingDays_ = other.rollingDays_;
    serverUsed_ = other.serverUsed_;
    COsString::Copy(other.logDir_, &logDir_);
    COsContainer::Copy(other.filters_, filters_);
  } catch (...) {
    ReleaseOwned();
    throw;
  }
}

// Unlike the copy constructor this does not run Init, so the kind stays as the base assignment
// leaves it.
CLogSettings& CLogSettings::operator=(const CLogSettings& other) {
  if (this == &other) return *this;
  CLogObject::operator=(other);
  COsString::Copy(other.logServerIp_, &logServerIp_);
  logServerPort_ = other.logServerPort_;
  logLevel_ = other.logLevel_;
  maxLogFileSize_ = other.maxLogFileSize_;
  rollingDays_ = other.rollingDays_;
  serverUsed_ = other.serverUsed_;
  COsString::Copy(other.logDir_, &logDir_);
  if (filters_ == nullptr) filters_ = new FilterList();
  COsContainer::Copy(other.filters_, filters_);
  return *this;
}

CLogSettings::~CLogSettings() { ReleaseOwned(); }

// Clears the list before deleting it, because the list holds plain pointers and its own destructor
// would not free the texts. The null left behind lets a second call skip the list.
void CLogSettings::ReleaseOwned() {
  COsString::Release(&logServerIp_);
  COsString::Release(&logDir_);
  if (filters_ != nullptr) {
    COsContainer::Clear(filters_);
    delete filters_;
    filters_ = nullptr;
  }
}

// Releases the old texts before resetting, so the pointers must be null or owned on entry; that is
// why the constructors null them first. The host name is not touched.
void CLogSettings::Init() {
  serverUsed_ = false;
  COsString::Release(&logServerIp_);
  logServerPort_ = kDefaultPort;
  logLevel_ = kDefaultLevel;
  maxLogFileSize_ = kDefaultMaxLogFileSize;
  rollingDays_ = kDefaultRollingDays;
  COsString::Release(&logDir_);
  logObjType_ = LOGCONFIG;
  // A record that already has a list keeps the object (callers may hold
  // the pointer that Filters() gave) but loses its texts.
  if (filters_ != nullptr) {
    COsContainer::Clear(filters_);
  } else {
    filters_ = new FilterList();
  }
}

void CLogSettings::LogServerIP(const char* address) {
  COsString::Copy(address, &logServerIp_);
}

void CLogSettings::LogDir(const char* dir) { COsString::Copy(dir, &logDir_); }

void CLogSettings::Filters(const FilterList* filters) {
  COsContainer::Copy(filters, filters_);
}

// Stops at the first element that cannot be added and sets the result only at the end, so after a
// failure the caller's pointer is unchanged. A port of 0 is left out, for example, and a new
// record that reads the text keeps 8005.
bool CLogSettings::Serialize(_xmlNode** out) {
  if (out == nullptr) return false;
  if (!LocateNodeByNewRootNode()) return false;

  if (hostName_ != nullptr && !AddStrChildNode("HostName", hostName_, nullptr))
    return false;
  if (logServerIp_ != nullptr &&
      !AddStrChildNode("LogServerIP", logServerIp_, nullptr))
    return false;
  if (logServerPort_ > 0 &&
      !AddInt32ChildNode("LogServerPort", logServerPort_, nullptr))
    return false;

  char* text = nullptr;
  if (!GetLogLevelString(logLevel_, &text)) return false;
  bool added = AddStrChildNode("LogLevel", text, nullptr);
  // Released before the result is tested, so the early return cannot leak the text.
  COsString::Release(&text);
  if (!added) return false;

  if (maxLogFileSize_ > 0 &&
      !AddInt32ChildNode("MaxLogFileSize", maxLogFileSize_, nullptr))
    return false;
  if (rollingDays_ > 0 &&
      !AddInt32ChildNode("RollingDays", rollingDays_, nullptr))
    return false;
  if (logDir_ != nullptr && !AddStrChildNode("LogDir", logDir_, nullptr))
    return false;

  // LOGNOTEXT converts to no text: the element is left out.
  if (!GetLogObjTypeString(logObjType_, &text)) return false;
  added = text == nullptr || AddStrChildNode("LogObjType", text, nullptr);
  COsString::Release(&text);
  if (!added) return false;

  if (!AddBoolChildNode("ServerUsed", serverUsed_, nullptr)) return false;

  CNorvXML* doc = Document();
  // An empty list writes no element, and DeSerialize clears filters only when it meets one, so
  // reading such a text by itself does not empty a list that already has entries.
  if (filters_ != nullptr && !filters_->empty()) {
    _xmlNode* list = doc->AddChildNode(nullptr, "Filters", nullptr);
    if (list == nullptr) return false;
    for (const char* filter : *filters_) {
      if (!AddStrChildNode("Filter", filter, list)) return false;
    }
  }

  *out = doc->Root();
  return *out != nullptr;
}

// Fails when the node has no child element. Elements with other names are skipped. A failure part
// way keeps the fields already read, so the record may then be a mix of old and new values.
bool CLogSettings::DeSerialize(_xmlNode* const node) {
  if (node == nullptr || !LocateChildByReadNode(node)) return false;
  CNorvXML* doc = Document();
  do {
    const char* tag = CNorvXML::GetNodeTag(GetCurNode());
    if (IsTag(tag, "LogServerIP")) {
      GetStrValueFromNode(&logServerIp_);
    } else if (IsTag(tag, "LogDir")) {
      GetStrValueFromNode(&logDir_);
    } else if (IsTag(tag, "HostName")) {
      ReadHostName();
    } else if (IsTag(tag, "LogServerPort")) {
      if (!GetInt32ValueFromNode(logServerPort_)) return false;
    } else if (IsTag(tag, "MaxLogFileSize")) {
      if (!GetInt32ValueFromNode(maxLogFileSize_)) return false;
      // Zero and negative sizes are raised to 1 instead of failing the load: -5 becomes 1, while
      // text that is no number ends the load with false.
      if (maxLogFileSize_ < 1) maxLogFileSize_ = 1;
    } else if (IsTag(tag, "RollingDays")) {
      if (!GetInt32ValueFromNode(rollingDays_)) return false;
      if (rollingDays_ < 1) rollingDays_ = 1;
    } else if (IsTag(tag, "ServerUsed")) {
      // A text that is no boolean leaves the value as it was.
      GetBoolValueFromNode(serverUsed_);
    } else if (IsTag(tag, "LogLevel") || IsTag(tag, "LogObjType")) {
      char* text = nullptr;
      // In a do-while loop, continue goes to the condition, so the walk still moves on to the next
      // element.
      if (!GetStrValueFromNode(&text)) continue;
      bool known = IsTag(tag, "LogLevel")
                       ? GetLogLevelValue(text, logLevel_)
                       : GetLogObjTypeValue(text, logObjType_);
      COsString::Release(&text);
      if (!known) return false;
    } else if (IsTag(tag, "Filters")) {
      if (filters_ == nullptr) filters_ = new FilterList();
      // Cleared on each such element, so if the element occurs twice the last one wins.
      COsContainer::Clear(filters_);
      if (doc->Children(nullptr) != nullptr) {
        do {
          if (!IsTag(CNorvXML::GetNodeTag(GetCurNode()), "Filter")) continue;
          char* text = nullptr;
          if (!GetStrValueFromNode(&text)) continue;
          try {
            // On success the list owns the text; if growing the list throws, the handler frees it.
            filters_->push_back(text);
          } catch (...) {
            COsString::Release(&text);
            throw;
          }
        } while (doc->Next(nullptr) != nullptr);
        // Children moved the current node down to the entries. Going back up lets the outer loop
        // continue with the element after the list; without it, the elements that follow would be
        // missed.
        doc->Parent(nullptr);
      }
    }
  } while (doc->Next(nullptr) != nullptr);
  return true;
}
