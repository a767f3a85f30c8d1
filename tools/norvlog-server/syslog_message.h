// A received message as one RFC 5424 syslog message, for the relay:
//
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [norvlog@32473 ...] MSG
//
// PRI is facility * 8 + the severity of the level; TIMESTAMP the record's
// stamp as local time with its UTC offset; HOSTNAME the sender's address;
// APP-NAME the record's host name; PROCID the thread id; MSGID the class
// name; the structured data hold the catalog, the error code and the
// sender's address and port; MSG is the text, UTF-8 after a BOM. Header
// fields keep printable US-ASCII only, cut to the lengths RFC 5424 allows.
// Plain functions without shared state, safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "norvlogger/log_object_message.h"

namespace norvserver {

// The structured-data ID. 32473 is the enterprise number RFC 5612 reserves
// for documentation: a site with a number of its own may change it.
constexpr char kSyslogSdId[] = "norvlog@32473";
// The facility when --relay-facility names none: user-level messages.
constexpr int kDefaultFacility = 1;
// The longest message handed on; a longer text is cut at a character.
constexpr size_t kMaxSyslogMessage = 64 * 1024;

// The syslog severity of a level: TRACE and DEBUG debug (7), INFO info
// (6), WARNING warning (4), ERROR err (3), FATAL crit (2); any other value
// notice (5).
int SyslogSeverity(ELogLevel level);

// A facility by its RFC 5424 keyword ("user", "local0", ...) or number 0
// to 23. False for anything else.
bool ParseSyslogFacility(const char* text, int& facility);

// Appends the RFC 3339 form of a stamp "YYYY-MM-DD hh:mm:ss,mmm" read as
// local time ("2024-03-05T09:07:09.042+01:00"); false, with `out` as it
// was, when `stamp` is no such stamp.
bool AppendSyslogTimestamp(std::string& out, const char* stamp);

// Appends the syslog message of `message` (no framing, no line end).
void AppendSyslogMessage(std::string& out, const CLogObjectMessage& message,
                         int facility);

}  // namespace norvserver
