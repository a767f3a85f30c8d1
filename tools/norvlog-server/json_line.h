// The JSON form of a received message for --json: one object per line.
// Plain functions without state, safe on any thread.
#pragma once

#include <string>

#include "norvlogger/log_object_message.h"

namespace norvserver {

// Appends `text` as a JSON string (RFC 8259): control characters as
// \u00XX, invalid UTF-8 as U+FFFD; null as null.
void AppendJsonString(std::string& out, const char* text);

// Appends the object of `message`, its fields named as in its XML form,
// and a line end.
void AppendJsonMessage(std::string& out, const CLogObjectMessage& message);

}  // namespace norvserver
