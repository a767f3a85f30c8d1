// A scratch directory for the fuzz targets that need files, made once per
// process under TMPDIR (or /dev/shm when present, which is faster).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace norvfuzz {

inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    if (base == nullptr && access("/dev/shm", W_OK) == 0) root = "/dev/shm";
    std::string templ = root + "/norvfuzz.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

// Removes everything below the scratch directory.
inline void ClearScratchDir() {
  std::string command = "rm -rf '" + ScratchDir() + "'/*";
  if (std::system(command.c_str()) != 0) std::abort();
}

}  // namespace norvfuzz
