// The settings file store: every settings file is read and written under
// one process-wide lock.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/monitored_section.h"

class NORVLOGGER_API CLogConfiguration {
 public:
  // Taken for one whole save (read, change, rewrite) or load. Never
  // destroyed, so threads still running at process exit find it usable.
  static CMonitoredSection& s_ConfigMonitorSection;

  // Writes the record's settings element into the file at `path`, without a
  // "LogObjType" element for a record of kind LOGCONFIG. True on success.
  static bool SaveConfig(CLogSettings* settings, const char* path);
  // Reads the settings element of the file at `path` into the record.
  static bool LoadConfig(const char* path, CLogSettings* settings);
};
