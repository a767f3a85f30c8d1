// DeSerializeFromMemory of a message element of arbitrary bytes; what it
// reads renders as a line, serializes, and reads back to the same line.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvlogger/log_object_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A zero byte ends the text, as it ends every text that reaches the call.
  const std::string text(reinterpret_cast<const char*>(data), size);
  CLogObjectMessage message;
  if (!message.DeSerializeFromMemory(text.c_str())) return 0;
  const std::string line = message.GenerateLogData();
  char* xml = nullptr;
  message.SerializeToMemory(&xml);
  if (xml == nullptr) return 0;
  CLogObjectMessage back;
  const bool read = back.DeSerializeFromMemory(xml);
  delete[] xml;
  if (!read || back.GenerateLogData() != line) std::abort();
  return 0;
}
