// Random UUID texts.
#pragma once

#include <string>

class COsGuid {
 public:
  // A new random (version 4) UUID text of 36 characters, unique across
  // threads and processes. Thread safe.
  static std::string NewGuid();
};
