/*
 * Writes a log message as an element with one child per field, and reads such an element back into
 * the fields. Serialize builds the tree in the record's own document and hands out its root;
 * DeSerialize walks the children in whatever order they come and picks the field by tag. Level,
 * catalog and kind pass through the CLogObject conversions, and a value these do not know fails
 * either direction. Null texts are left out when writing, and a field whose element is missing
 * keeps its value when reading.
 */
#include "norvlogger/log_object_message.h"
#include "os/os_string.h"

bool CLogObjectMessage::Serialize(_xmlNode** node) {
  if (node == nullptr) return false;
  if (!LocateNodeByNewRootNode()) return false;
  // Each Add call stands before `&& ok`, so it still runs after an earlier one has failed; the
  // result is judged once at the end.
  bool ok = true;
  if (logClassName_ != nullptr)
    ok = AddStrChildNode("LogClassName", logClassName_, nullptr) && ok;
  ok = AddInt64ChildNode("ThreadID", threadId_, nullptr) && ok;
  if (hostName_ != nullptr)
    ok = AddStrChildNode("HostName", hostName_, nullptr) && ok;
  if (logTime_ != nullptr)
    ok = AddStrChildNode("LogTime", logTime_, nullptr) && ok;
  ok = AddInt32ChildNode("ErrorCode", errorCode_, nullptr) && ok;
  if (logMesssage_ != nullptr)
    ok = AddStrChildNode("LogMesssage", logMesssage_, nullptr) && ok;
  if (fromAddr_ != nullptr)
    ok = AddStrChildNode("FromAddr", fromAddr_, nullptr) && ok;
  // A port of 0 or less counts as none and gets no element.
  if (fromPort_ > 0) ok = AddInt32ChildNode("FromPort", fromPort_, nullptr) && ok;

  const char* level = LevelText(logLevel_);
  // Returns before `*node` is set, although the document already holds the elements added above.
  if (level == nullptr) return false;
  ok = AddStrChildNode("LogLevel", level, nullptr) && ok;
  const char* catalog = CatalogText(logCatalog_);
  if (catalog == nullptr) return false;
  ok = AddStrChildNode("LogCatalog", catalog, nullptr) && ok;
  ok = AddStrChildNode("LogOutputType",
                       logOutputType_ == Binary ? "Binary" : "String",
                       nullptr) &&
       ok;
  char* kind = nullptr;
  if (!GetLogObjTypeString(logObjType_, &kind)) return false;
  // Kind 2 has no text: its element is written empty.
  ok = AddStrChildNode("LogObjType", kind, nullptr) && ok;
  COsString::Release(&kind);
  // A document missing an element would read back as a different record.
  if (!ok) return false;

  *node = Document()->Root();
  return *node != nullptr;
}

// Fields are changed one by one: after a false return, those read before the failing element keep
// their new values.
bool CLogObjectMessage::DeSerialize(_xmlNode* const node) {
  if (node == nullptr || !LocateChildByReadNode(node)) return false;
  // An element without text is skipped; a text outside the table fails.
  auto ReadEnumeration = [this](auto convert, auto& field) {
    char* text = nullptr;
    GetStrValueFromNode(&text);
    if (text == nullptr) return true;
    bool known = convert(text, field);
    COsString::Release(&text);
    return known;
  };
  // The element's text replaces the field (none: null), through the
  // record's own storage rules.
  auto ReadText = [this](char*& field) {
    char* text = nullptr;
    GetStrValueFromNode(&text);
    // The block itself becomes the field, so it must not be released here as ReadEnumeration does
    // with its text.
    AdoptText(field, text);
  };
  CNorvXML* doc = Document();
  // The Get...FromNode calls are given no node, so they depend on the document's position: the
  // loop has to advance through Next.
  for (_xmlNode* child = doc->GetCurNode(); child != nullptr;
       child = doc->Next(nullptr)) {
    const char* name = CNorvXML::GetNodeTag(child);
    if (COsString::Compare(name, "LogClassName", false) == 0) {
      ReadText(logClassName_);
    } else if (COsString::Compare(name, "HostName", false) == 0) {
      ReadHostName();
    } else if (COsString::Compare(name, "LogTime", false) == 0) {
      ReadText(logTime_);
    } else if (COsString::Compare(name, "LogMesssage", false) == 0) {
      ReadText(logMesssage_);
    } else if (COsString::Compare(name, "FromAddr", false) == 0) {
      ReadText(fromAddr_);
    } else if (COsString::Compare(name, "ThreadID", false) == 0) {
      if (!GetInt64ValueFromNode(threadId_)) return false;
    } else if (COsString::Compare(name, "FromPort", false) == 0) {
      if (!GetInt32ValueFromNode(fromPort_)) return false;
    } else if (COsString::Compare(name, "ErrorCode", false) == 0) {
      if (!GetInt32ValueFromNode(errorCode_)) return false;
    } else if (COsString::Compare(name, "LogLevel", false) == 0) {
      if (!ReadEnumeration(&CLogObject::GetLogLevelValue, logLevel_))
        return false;
    } else if (COsString::Compare(name, "LogCatalog", false) == 0) {
      if (!ReadEnumeration(&CLogObject::GetLogCatalogsValue, logCatalog_))
        return false;
    } else if (COsString::Compare(name, "LogObjType", false) == 0) {
      if (!ReadEnumeration(&CLogObject::GetLogObjTypeValue, logObjType_))
        return false;
    } else if (COsString::Compare(name, "LogOutputType", false) == 0) {
      char* text = nullptr;
      GetStrValueFromNode(&text);
      bool known = true;
      if (COsString::Compare(text, "String", true) == 0) {
        logOutputType_ = String;
      } else if (COsString::Compare(text, "Binary", true) == 0) {
        logOutputType_ = Binary;
      } else {
        known = false;
      }
      COsString::Release(&text);
      if (!known) return false;
    }
  }
  // Elements with an unknown tag were passed over and do not fail the record.
  return true;
}
