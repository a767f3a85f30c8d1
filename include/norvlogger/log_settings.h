// The logging settings of one host name and their XML form.
#pragma once

#include <string>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_object.h"

// Not thread safe: each record has one holder at a time and its own XML
// document. The file operations take no lock: callers hold
// CLogConfiguration::s_ConfigMonitorSection.
class NORVLOGGER_API CLogSettings : public CLogObject {
 public:
  typedef std::vector<char*> FilterList;

  CLogSettings();
  // Copies everything but the kind: a copy is always of kind LOGCONFIG.
  CLogSettings(const CLogSettings& other);
  // Assigns everything, the kind included, as separately owned copies.
  CLogSettings& operator=(const CLogSettings& other);
  ~CLogSettings() override;

  // Defaults on the own fields, kind LOGCONFIG, a new empty filter list.
  void Init();

  bool ServerUsed() const { return serverUsed_; }
  void ServerUsed(bool used) { serverUsed_ = used; }
  char* LogServerIP() const { return logServerIp_; }
  void LogServerIP(const char* address);
  int LogServerPort() const { return logServerPort_; }
  void LogServerPort(int port) { logServerPort_ = port; }
  ELogLevel LogLevel() const { return logLevel_; }
  void LogLevel(ELogLevel level) { logLevel_ = level; }
  int MaxLogFileSize() const { return maxLogFileSize_; }
  void MaxLogFileSize(int size) { maxLogFileSize_ = size; }
  int RollingDays() const { return rollingDays_; }
  void RollingDays(int days) { rollingDays_ = days; }
  char* LogDir() const { return logDir_; }
  void LogDir(const char* dir);
  // The record's own list; the texts stay owned by the record.
  FilterList* Filters() const { return filters_; }
  // The list receives copies of the given texts (replacing its texts).
  void Filters(const FilterList* filters);

  static const char* NodeTag() { return s_NodeTag; }

  bool Serialize(_xmlNode** out) override;
  bool DeSerialize(_xmlNode* const node) override;

  // Settings file operations; see CLogConfiguration for the lock.
  bool SaveConfig(const char* path);
  bool LoadConfig(const char* path);
  bool SerializeToFile(const char* path) { return SaveConfig(path); }
  bool DeSerializeFromFile(const char* path) { return LoadConfig(path); }

  // The settings file path of a host name ("LogConfigs/" + name +
  // ".config"), formed only from a plain name: one path component, not
  // empty, "." or "..", without "/", "\", ":" or a control character, and
  // at most 200 bytes. False, and no path, otherwise. A null name stands
  // for "Default".
  static bool ConfigFilePath(const char* hostName, std::string& path);
  static bool IsPlainHostName(const char* hostName);

 protected:
  bool AddNodeToNodeTree(CNorvXML* document, _xmlNode** node);
  bool LoadAllConfiguration(const char* path, char** text);

 private:
  static const char* const s_NodeTag;
  void ReleaseOwned();

  bool serverUsed_;
  char* logServerIp_;
  int logServerPort_;
  ELogLevel logLevel_;
  int maxLogFileSize_;
  int rollingDays_;
  char* logDir_;
  FilterList* filters_;
};
