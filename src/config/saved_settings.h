// A settings record that the configuration call queues after saving it to
// its host's settings file.
#pragma once

#include "norvlogger/log_settings.h"

// The file already holds these settings, or later ones saved since: the
// writer that cannot send the record does not store it again, which would
// take back a change saved after it.
class CSavedSettings : public CLogSettings {
 public:
  explicit CSavedSettings(const CLogSettings& settings)
      : CLogSettings(settings) {}
};
