// The RFC 5424 form of a received message, as the relay sends it.
#include "norvlog-server/syslog_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using norvserver::AppendSyslogMessage;
using norvserver::AppendSyslogTimestamp;

// Local time is UTC+01:00 in winter and +02:00 in summer.
class SyslogMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offsets expected below hold only in this zone, and tzset makes the C library take up the
    // changed TZ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

// The base record, which tests alter only in the fields they are about. Its March stamp falls in
// winter time, hence the offset +01:00.
CLogObjectMessage Sample() {
  CLogObjectMessage m;
  m.HostName("Line7");
  m.LogTime("2024-03-05 09:07:09,042");
  m.ThreadID(28847);
  m.LogLevel(ERROR);
  m.LogCatalog(COMMUNICATION);
  m.ErrorCode(-3);
  m.LogClassName("Pump");
  m.LogMesssage("no answer");
  m.FromAddr("10.0.0.5");
  m.FromPort(60882);
  return m;
}

std::string Format(const CLogObjectMessage& m, int facility = 1) {
  std::string out;
  AppendSyslogMessage(out, m, facility);
  return out;
}

TEST_F(SyslogMessageTest, MapsEveryField) {
  EXPECT_EQ(Format(Sample()),
            "<11>1 2024-03-05T09:07:09.042+01:00 10.0.0.5 Line7 28847 Pump "
            "[norvlog@32473 LogCatalog=\"COMMUNICATION\" ErrorCode=\"-3\" "
            "FromAddr=\"10.0.0.5\" FromPort=\"60882\"] \xEF\xBB\xBFno answer");
}

TEST_F(SyslogMessageTest, SeverityFromLevelAndFacility) {
  // The number is facility * 8 + severity: INFO is 6, so facility 16 gives 16 * 8 + 6 = 134. TRACE
  // and DEBUG share severity 7; ALL and OFF get 5.
  const struct {
    ELogLevel level;
    int facility;
    const char* pri;
  } cases[] = {
      {TRACE, 1, "<15>"}, {DEBUG, 1, "<15>"},  {INFO, 1, "<14>"},
      {WARNING, 1, "<12>"}, {ERROR, 1, "<11>"}, {FATAL, 1, "<10>"},
      {ALL, 1, "<13>"},   {OFF, 1, "<13>"},    {INFO, 16, "<134>"},
      {FATAL, 0, "<2>"},  {DEBUG, 23, "<191>"},
  };
  for (const auto& c : cases) {
    CLogObjectMessage m = Sample();
    m.LogLevel(c.level);
    const std::string out = Format(m, c.facility);
    EXPECT_EQ(out.substr(0, out.find('>') + 1), c.pri)
        << "level " << c.level << " facility " << c.facility;
  }
}

TEST_F(SyslogMessageTest, UnsafeHeaderFieldsAreMadeSafe) {
  const std::string kLong(300, 'h');
  // The header has the fields in another order than these columns: address, host, thread ID, class
  // name. Null and empty both become "-". A blank, a control or a non-ASCII character becomes one
  // "_" however many bytes it has, so the three bytes of the euro sign leave a single mark.
  const struct {
    const char* what;
    const char* host;
    const char* className;
    const char* address;
    const char* header;  // HOSTNAME APP-NAME PROCID MSGID
  } cases[] = {
      {"none", nullptr, nullptr, nullptr, "- - 28847 -"},
      {"empty", "", "", "", "- - 28847 -"},
      {"blanks and controls", "line 7\t", "My Class\n", "1.2.3.4",
       "1.2.3.4 line_7_ 28847 My_Class_"},
      {"non-ASCII, one mark per character", "Süd-Linie", "Zähler€",
       "::1", "::1 S_d-Linie 28847 Z_hler_"},
      {"app name cut at 48", kLong.c_str(), "C", "h",
       "h hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh 28847 C"},
      {"msgid cut at 32", "A", "ClassNameLongerThanThirtyTwoCharacters",
       "h", "h A 28847 ClassNameLongerThanThirtyTwoChar"},
  };
  for (const auto& c : cases) {
    CLogObjectMessage m = Sample();
    m.HostName(c.host);
    m.LogClassName(c.className);
    m.FromAddr(c.address);
    const std::string out = Format(m);
    // After "<11>1 " and the time stamp.
    const size_t from = out.find(' ', 6) + 1;
    // Blanks inside the fields have become "_", so the first " [" starts the structured data.
    const size_t to = out.find(" [");
    EXPECT_EQ(out.substr(from, to - from), c.header) << c.what;
  }
  CLogObjectMessage m = Sample();
  m.FromAddr(kLong.c_str());
  const std::string out = Format(m);
  const size_t from = out.find(' ', 6) + 1;
  EXPECT_EQ(out.find(' ', from) - from, 255u) << "host name cut at 255";
}

TEST_F(SyslogMessageTest, StructuredDataAndTextAreEscapedUtf8) {
  CLogObjectMessage m = Sample();
  m.FromAddr("a\"b\\c]d");
  m.LogCatalog(static_cast<ELogCatalogs>(42));
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. Quote,
  // backslash and bracket take a backslash only inside a parameter value, not in the text.
  m.LogMesssage("bad \xFF byte, \xC3\xA9 kept, ] \" \\ raw");
  const std::string out = Format(m);
  EXPECT_NE(out.find("LogCatalog=\"42\""), std::string::npos) << out;
  EXPECT_NE(out.find("FromAddr=\"a\\\"b\\\\c\\]d\""), std::string::npos) << out;
  // The literal is split after \xBF because a hex escape runs on over hex digits and would swallow
  // the letters of "bad".
  EXPECT_NE(out.find("] \xEF\xBB\xBF" "bad \xEF\xBF\xBD byte, \xC3\xA9 kept, ] \" \\ raw"),
            std::string::npos)
      << out;

  m.LogMesssage(nullptr);
  EXPECT_EQ(Format(m).back(), ']') << "no text, no MSG";
}

TEST_F(SyslogMessageTest, LongTextIsCutAtACharacter) {
  CLogObjectMessage m = Sample();
  std::string text;
  while (text.size() < 2 * norvserver::kMaxSyslogMessage) text += "\xE2\x82\xAC";
  m.LogMesssage(text.c_str());
  const std::string out = Format(m);
  EXPECT_LE(out.size(), norvserver::kMaxSyslogMessage);
  // The text is all three-byte characters, so a cut between two of them leaves at most two bytes
  // of the limit unused.
  EXPECT_GT(out.size(), norvserver::kMaxSyslogMessage - 3);
  EXPECT_EQ(out.substr(out.size() - 3), "\xE2\x82\xAC");
}

TEST_F(SyslogMessageTest, TimestampIsLocalTimeWithItsOffset) {
  // Comma and point both start a fraction, nine digits are cut to six, and a stamp without a
  // fraction gets none. A month 13 or a "T" in place of the blank is refused.
  const struct {
    const char* stamp;
    const char* expected;  // null: refused
  } cases[] = {
      {"2024-03-05 09:07:09,042", "2024-03-05T09:07:09.042+01:00"},
      {"2024-07-01 23:59:59,999", "2024-07-01T23:59:59.999+02:00"},
      {"2024-07-01 12:00:00", "2024-07-01T12:00:00+02:00"},
      {"2024-07-01 12:00:00.123456789", "2024-07-01T12:00:00.123456+02:00"},
      // Either side of the changes of the offset, a leap day, before 1970.
      {"2024-03-31 01:59:59,000", "2024-03-31T01:59:59.000+01:00"},
      {"2024-03-31 03:00:00,000", "2024-03-31T03:00:00.000+02:00"},
      {"2024-10-27 01:59:59,000", "2024-10-27T01:59:59.000+02:00"},
      {"2024-10-27 03:00:00,000", "2024-10-27T03:00:00.000+01:00"},
      {"2024-02-29 12:00:00,000", "2024-02-29T12:00:00.000+01:00"},
      {"1969-12-31 23:00:00,000", "1969-12-31T23:00:00.000+01:00"},
      {"2024-13-01 12:00:00,000", nullptr},
      {"2024-07-01T12:00:00,000", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // The "x" shows that the stamp is appended and that a refused one leaves the string as it was.
    std::string out = "x";
    const bool ok = AppendSyslogTimestamp(out, c.stamp);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.stamp;
      EXPECT_EQ(out, "x");
    } else {
      EXPECT_TRUE(ok) << c.stamp;
      EXPECT_EQ(out, std::string("x") + c.expected);
    }
  }
  CLogObjectMessage m = Sample();
  m.LogTime("not a time");
  // A refused stamp does not stop the message: "-" takes its place.
  EXPECT_EQ(Format(m).substr(0, 8), "<11>1 - ");
}

TEST_F(SyslogMessageTest, FacilityByKeywordOrNumber) {
  // Keywords count only in lower case, numbers only from 0 to 23, and the whole text must fit, so
  // "3x" is refused.
  const struct {
    const char* text;
    int facility;  // -1: refused
  } cases[] = {
      {"user", 1},  {"kern", 0},  {"local0", 16}, {"local7", 23},
      {"authpriv", 10}, {"0", 0}, {"23", 23},     {"24", -1},
      {"-1", -1},   {"USER", -1}, {"", -1},       {"3x", -1},
  };
  for (const auto& c : cases) {
    int facility = -1;
    const bool ok = norvserver::ParseSyslogFacility(c.text, facility);
    EXPECT_EQ(ok, c.facility >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(facility, c.facility) << c.text;
    }
  }
}

}  // namespace
