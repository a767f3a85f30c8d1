/*
 * Checks the exact text that CLogObjectMessage makes of a record. Most tests start from the same
 * example record, change a few fields and compare the whole line, so a wrong blank, a missing
 * field or a changed order shows up. The fields come in a fixed order: stamp, address, port,
 * thread id, level, catalog, error code, class name and message. Two rules run through the cases:
 * an absent optional field takes its blank with it, and a record stays on one line whatever its
 * texts contain.
 */
#include <gtest/gtest.h>

#include <string>

#include "norvlogger/log_object_message.h"
#include "norvlogger/os_types.h"

// Holds the clock still for the stamp.
class CLogObjectMessageTestPeer {
 public:
  static std::string Stamp(const _STSystemTime& time) {
    char buffer[64];
    size_t length =
        CLogObjectMessage::FormatLogTime(time, buffer, sizeof(buffer));
    // Built from the returned length and not up to a null, so the comparisons check that length as
    // well.
    return std::string(buffer, length);
  }
};

namespace {

const char kStamp[] = "2024-03-05 09:07:09,042";

// Leaves the error code, catalog, address and port at their defaults, which print as RUNNING and 0
// with no address or port.
CLogObjectMessage Example() {
  CLogObjectMessage record;
  record.LogTime(kStamp);
  // 6700 is 0x1a2c, printed as eight lower-case hex digits.
  record.ThreadID(6700);
  record.LogLevel(INFO);
  record.LogClassName("Reader");
  record.LogMesssage("Started");
  return record;
}

TEST(LogLineTest, Examples) {
  CLogObjectMessage record = Example();
  EXPECT_EQ(record.GenerateLogData(),
            "2024-03-05 09:07:09,042 [0x00001a2c] INFO RUNNING 0 Reader "
            "Started \n");
  record.LogLevel(ERROR);
  record.ErrorCode(-3);
  // Without a class name its blank goes too, so the message follows the error code directly.
  record.LogClassName(nullptr);
  EXPECT_EQ(record.GenerateLogData(),
            "2024-03-05 09:07:09,042 [0x00001a2c] ERROR RUNNING -3 Started \n");
}

TEST(LogLineTest, Parts) {
  struct Case {
    const char* name;
    void (*change)(CLogObjectMessage&);
    // The expected line without its stamp, which the loop puts in front.
    const char* line;
  };
  // Only the low 32 bits of the thread id are printed. 4294967301 is 2^32 + 5 and gives
  // 0x00000005; -1 has all of those bits set and gives 0xffffffff.
  const Case cases[] = {
      {"high thread bits dropped",
       [](CLogObjectMessage& r) { r.ThreadID(4294967301LL); },
       "[0x00000005] INFO RUNNING 0 Reader Started \n"},
      {"all low bits", [](CLogObjectMessage& r) { r.ThreadID(4294967295LL); },
       "[0xffffffff] INFO RUNNING 0 Reader Started \n"},
      {"negative thread", [](CLogObjectMessage& r) { r.ThreadID(-1); },
       "[0xffffffff] INFO RUNNING 0 Reader Started \n"},
      {"address and port",
       [](CLogObjectMessage& r) {
         r.FromAddr("pc-17");
         r.FromPort(5000);
       },
       "pc-17 5000 [0x00001a2c] INFO RUNNING 0 Reader Started \n"},
      {"port 0", [](CLogObjectMessage& r) { r.FromPort(0); },
       "[0x00001a2c] INFO RUNNING 0 Reader Started \n"},
      {"address without port",
       [](CLogObjectMessage& r) {
         r.FromAddr("pc-17");
         // A negative port is left out, while the address is still printed.
         r.FromPort(-1);
       },
       "pc-17 [0x00001a2c] INFO RUNNING 0 Reader Started \n"},
      {"line feed escaped",
       [](CLogObjectMessage& r) { r.LogMesssage("two\nlines"); },
       "[0x00001a2c] INFO RUNNING 0 Reader two\\nlines \n"},
      {"CR, CRLF and line ends at both ends",
       [](CLogObjectMessage& r) { r.LogMesssage("\na\rb\r\nc\n\n"); },
       "[0x00001a2c] INFO RUNNING 0 Reader \\na\\rb\\r\\nc\\n\\n \n"},
      {"a forged line in the text",
       [](CLogObjectMessage& r) {
         // Unescaped, the part after the line feed would read as a separate FATAL record. With the
         // line feed written as a backslash and an n, it stays part of this message.
         r.LogMesssage(
             "ok\n2024-03-05 09:07:09,042 [0x00000001] FATAL RUNNING 0 x");
       },
       "[0x00001a2c] INFO RUNNING 0 Reader ok\\n2024-03-05 09:07:09,042 "
       "[0x00000001] FATAL RUNNING 0 x \n"},
      {"class name and address escaped too",
       [](CLogObjectMessage& r) {
         r.LogClassName("Rea\nder");
         r.FromAddr("pc\r17");
       },
       "pc\\r17 [0x00001a2c] INFO RUNNING 0 Rea\\nder Started \n"},
      {"other control bytes and backslashes as they are",
       [](CLogObjectMessage& r) { r.LogMesssage("a\tb\\nc\x01"); },
       "[0x00001a2c] INFO RUNNING 0 Reader a\tb\\nc\x01 \n"},
      {"extreme code",
       [](CLogObjectMessage& r) {
         // Written as a difference because 2147483648 does not fit an int, so the smallest value
         // cannot be written as one negated int literal.
         r.ErrorCode(-2147483647 - 1);
         r.LogCatalog(COMMUNICATION);
         r.LogLevel(ALL);
       },
       "[0x00001a2c] ALL COMMUNICATION -2147483648 Reader Started \n"},
      {"no texts",
       [](CLogObjectMessage& r) {
         // With both texts gone, the blank after the error code is the one that stands before the
         // line feed.
         r.LogClassName(nullptr);
         r.LogMesssage(nullptr);
         r.LogLevel(OFF);
         r.LogCatalog(VERSION);
       },
       "[0x00001a2c] OFF VERSION 0 \n"},
  };
  const std::string prefix = std::string(kStamp) + " ";
  for (const Case& c : cases) {
    // A fresh record for each case, so no change carries over to the next.
    CLogObjectMessage record = Example();
    c.change(record);
    EXPECT_EQ(record.GenerateLogData(), prefix + c.line) << c.name;
  }
}

TEST(LogLineTest, LineEndInTheStampIsEscapedAndTheLineStaysOne) {
  CLogObjectMessage record = Example();
  // The stamp is text set by the caller, so it is escaped like the other texts.
  record.LogTime("2024\n03");
  std::string buffer;
  ASSERT_TRUE(record.AppendLogData(buffer));
  EXPECT_EQ(buffer, "2024\\n03 [0x00001a2c] INFO RUNNING 0 Reader Started \n");
  // A long text with many line ends: the measured size must hold them all.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\r\n";
  record.LogMesssage(text.c_str());
  std::string line = record.GenerateLogData();
  // The first line feed found is the last character, so there is no other in the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // 300 pairs are 600 characters, each written as two, which makes 1200. The two blanks after
  // Reader stand on either side of the message, here taken as empty.
  EXPECT_EQ(
      line.size(),
      std::string("2024\\n03 [0x00001a2c] INFO RUNNING 0 Reader  \n").size() +
          1200);
}

// Sets every field of the stamp's text; wDayOfWeek is left out because the stamp does not show it.
_STSystemTime At(int year, int month, int day, int hour, int minute, int second,
                 int millis) {
  _STSystemTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  t.wSecond = static_cast<uint16_t>(second);
  t.wMilliseconds = static_cast<uint16_t>(millis);
  return t;
}

// In this order on one thread: the stamp keeps the part of the last second
// it formatted, so each case also checks that a change of one field is seen.
TEST(LogLineTest, StampAtAFixedClock) {
  const struct {
    _STSystemTime time;
    // Years are padded to four digits, and longer ones are kept whole up to 65535, the largest
    // value a uint16_t holds.
    const char* stamp;
  } cases[] = {
      {At(2024, 3, 5, 9, 7, 9, 42), "2024-03-05 09:07:09,042"},
      {At(2024, 3, 5, 9, 7, 9, 43), "2024-03-05 09:07:09,043"},
      {At(2025, 3, 5, 9, 7, 9, 43), "2025-03-05 09:07:09,043"},
      {At(2025, 3, 5, 9, 7, 9, 0), "2025-03-05 09:07:09,000"},
      {At(2025, 12, 31, 23, 59, 59, 999), "2025-12-31 23:59:59,999"},
      {At(1, 1, 1, 0, 0, 0, 7), "0001-01-01 00:00:00,007"},
      {At(999, 1, 2, 3, 4, 5, 60), "0999-01-02 03:04:05,060"},
      {At(0, 1, 1, 0, 0, 0, 0), "0000-01-01 00:00:00,000"},
      {At(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59,999"},
      {At(10000, 1, 1, 0, 0, 0, 0), "10000-01-01 00:00:00,000"},
      {At(65535, 1, 1, 0, 0, 0, 5), "65535-01-01 00:00:00,005"},
      {At(2024, 3, 5, 9, 7, 9, 42), "2024-03-05 09:07:09,042"},
  };
  // The second case changes only the milliseconds and the third only the year. The last returns to
  // the first time after a stamp one digit longer, so no digit of that may remain.
  for (const auto& c : cases) {
    const std::string stamp = CLogObjectMessageTestPeer::Stamp(c.time);
    EXPECT_EQ(stamp, c.stamp);
    CLogObjectMessage record = Example();
    // The formatted stamp goes back in as text and must appear in the line unchanged, five-digit
    // years included.
    record.LogTime(stamp.c_str());
    EXPECT_EQ(record.GenerateLogData(),
              std::string(c.stamp) +
                  " [0x00001a2c] INFO RUNNING 0 Reader Started \n");
  }
}

TEST(LogLineTest, DefaultRecordAndMissingStamp) {
  CLogObjectMessage record;
  std::string line = record.GenerateLogData();
  // A new record already carries a stamp that the test cannot know in advance, so it is read back
  // from the record.
  EXPECT_EQ(line,
            std::string(record.LogTime()) + " [0x00000000] DEBUG RUNNING 0 \n");
  // A null stamp is left out together with its blank, and the line starts at the thread id.
  record.LogTime(nullptr);
  EXPECT_EQ(record.GenerateLogData(), "[0x00000000] DEBUG RUNNING 0 \n");
}

TEST(LogLineTest, UnknownLevelOrCatalogGivesOneBlank) {
  CLogObjectMessage record = Example();
  // No name exists for this level, so no line can be made. GenerateLogData then returns a single
  // blank, while AppendLogData returns false and leaves the buffer as it was.
  record.LogLevel(static_cast<ELogLevel>(8));
  EXPECT_EQ(record.GenerateLogData(), " ");
  std::string buffer = "kept";
  EXPECT_FALSE(record.AppendLogData(buffer));
  EXPECT_EQ(buffer, "kept");

  // The level is valid again, so from here on the catalog alone makes the line fail, first above
  // its range and then below it.
  record.LogLevel(INFO);
  record.LogCatalog(static_cast<ELogCatalogs>(5));
  EXPECT_EQ(record.GenerateLogData(), " ");
  record.LogCatalog(static_cast<ELogCatalogs>(-1));
  EXPECT_EQ(record.GenerateLogData(), " ");
}

TEST(LogLineTest, AppendAddsToTheCallersBuffer) {
  CLogObjectMessage record = Example();
  std::string buffer = "first\n";
  ASSERT_TRUE(record.AppendLogData(buffer));
  // Appending neither clears the buffer nor uses up the record, so the same line is added twice.
  ASSERT_TRUE(record.AppendLogData(buffer));
  std::string line = record.GenerateLogData();
  EXPECT_EQ(buffer, "first\n" + line + line);
}

}  // namespace
