#include "records/log_names.h"

#include <cstring>

namespace norvnames {

bool IsPlainPathComponent(const char* text, size_t length) {
  if (text == nullptr || length == 0 || length > kMaxComponentLength) {
    return false;
  }
  if (text[0] == '.' && (length == 1 || (length == 2 && text[1] == '.'))) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A separator would lead the path out of its directory; a control
    // character makes a name no shell or log reader shows faithfully.
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool IsPlainPathComponent(const char* text) {
  return text != nullptr && IsPlainPathComponent(text, std::strlen(text));
}

}  // namespace norvnames
