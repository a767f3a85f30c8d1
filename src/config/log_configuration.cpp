#include "norvlogger/log_configuration.h"

#include <new>

#include "norvlogger/monitored_section_lock.h"

namespace {

alignas(CMonitoredSection) unsigned char
    g_configSectionStorage[sizeof(CMonitoredSection)];

}  // namespace

CMonitoredSection& CLogConfiguration::s_ConfigMonitorSection =
    *new (g_configSectionStorage) CMonitoredSection();

bool CLogConfiguration::SaveConfig(CLogSettings* settings, const char* path) {
  if (settings == nullptr) return false;
  try {
    CMonitoredSectionLock lock(s_ConfigMonitorSection);
    // A settings file holds no kind element: the kind is switched off for
    // the write only, and restored whatever the result.
    if (settings->LogObjType() == LOGCONFIG) settings->LogObjType(LOGNOTEXT);
    bool saved = settings->SaveConfig(path);
    if (settings->LogObjType() == LOGNOTEXT) settings->LogObjType(LOGCONFIG);
    return saved;
  } catch (...) {
    return false;
  }
}

bool CLogConfiguration::LoadConfig(const char* path, CLogSettings* settings) {
  if (settings == nullptr) return false;
  try {
    CMonitoredSectionLock lock(s_ConfigMonitorSection);
    return settings->LoadConfig(path);
  } catch (...) {
    return false;
  }
}
