// A settings file of arbitrary bytes: loading it never fails unsafely, and
// a save into it that succeeds is read back by the next load.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_dir.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"

namespace {

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = norvfuzz::ScratchDir() + "/fuzz.config";
  Put(path, data, size);
  {
    CLogSettings loaded;
    CLogConfiguration::LoadConfig(path.c_str(), &loaded);
  }
  Put(path, data, size);
  CLogSettings saved;
  saved.HostName("Fuzz");
  saved.LogLevel(ERROR);
  saved.RollingDays(3);
  if (CLogConfiguration::SaveConfig(&saved, path.c_str())) {
    CLogSettings back;
    if (!CLogConfiguration::LoadConfig(path.c_str(), &back) ||
        back.LogLevel() != ERROR || back.RollingDays() != 3) {
      std::abort();  // a successful save must read back
    }
  }
  return 0;
}
