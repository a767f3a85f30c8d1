// Base of every record that travels through the library: its kind and the
// host name it belongs to, plus the conversions of the enumerations.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/log_types.h"
#include "norvlogger/xml_object.h"

// Not thread safe: one thread uses a record at a time. Texts are owned
// copies; getters return the record's own storage.
class NORVLOGGER_API CLogObject : public CXMLObject {
 public:
  explicit CLogObject(const char* tag);
  CLogObject(const CLogObject& other);
  CLogObject& operator=(const CLogObject& other);
  ~CLogObject() override;

  ELogObjType LogObjType() const { return logObjType_; }
  void LogObjType(ELogObjType type) { logObjType_ = type; }
  char* HostName() const { return hostName_; }
  void HostName(const char* name);

  // Text to value: case-insensitive match against the table; false leaves
  // `value` unchanged. Value to text: `*holder` receives a new copy that the
  // caller releases with delete[]; false (holder released and nulled) for a
  // value outside the table. Kind 2 gives true with a null holder.
  static bool GetLogLevelValue(const char* text, ELogLevel& value);
  static bool GetLogLevelString(ELogLevel value, char** holder);
  static bool GetLogCatalogsValue(const char* text, ELogCatalogs& value);
  static bool GetLogCatalogsString(ELogCatalogs value, char** holder);
  static bool GetLogObjTypeValue(const char* text, ELogObjType& value);
  static bool GetLogObjTypeString(ELogObjType value, char** holder);

  // The static texts behind the conversions; null outside the tables.
  static const char* LevelText(ELogLevel value);
  static const char* CatalogText(ELogCatalogs value);

 protected:
  ELogObjType logObjType_;
  char* hostName_;
};
