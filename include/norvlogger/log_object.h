// Base of every record that travels through the library: its kind and the
// host name it belongs to, plus the conversions of the enumerations.
#pragma once

#include <cstddef>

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
  // The current element's text becomes the host name (no text: null).
  void ReadHostName();
  // Bytes the host name takes outside the record.
  size_t HostNameBytes() const;

  ELogObjType logObjType_;

 private:
  friend class CLogQueue;
  // The writer's pending list links its records through them: whether the
  // list stamped the record, the next older record, the bytes the list
  // counted for this one and the moment it joined (nanoseconds since the
  // epoch, by which the list orders records of different threads).
  // None is copied; only the list touches them. Beside the kind, so that
  // the writer's walk over the list reads one cache line of each record.
  bool queueStamped_ = false;
  CLogObject* queueNext_ = nullptr;
  size_t queueBytes_ = 0;
  long long queueKey_ = 0;
  // A hint for the writer's walk: the record linked a few places before
  // this one in its list, asked for while the walk is still here. It may
  // be gone by then; it is never read, only asked for.
  CLogObject* queueAhead_ = nullptr;

 protected:
  // Points into hostNameText_ when the name fits there (no allocation for
  // the usual short names), else to a new[] block.
  char* hostName_;

 private:
  static const size_t kInlineHostName = 32;
  void StoreHostName(const char* name);
  void ReleaseHostName();

  char hostNameText_[kInlineHostName];
};
