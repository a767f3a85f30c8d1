/*
 * Checks how a log record holds its fields in memory: its defaults, the time stamp set on
 * construction, and who owns each text. Fill gives a record values that differ from the defaults,
 * and ExpectSameFields then compares copies and assigned records with their source. Later tests
 * cover null texts, setters that copy and Adopt calls that take over the caller's buffer. Several
 * checks compare pointers and not just contents, because two records sharing one buffer would both
 * release it.
 */
#include "norvlogger/log_object_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The local time as a stamp, to the second.
std::string NowToSecond() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp needs 19 characters and a closing zero.
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

TEST(LogObjectMessageTest, Defaults) {
  // The clock is read on both sides of the constructor, since the second may change in between.
  // The stamp must then match one of the two readings.
  std::string before = NowToSecond();
  CLogObjectMessage record;
  std::string after = NowToSecond();
  EXPECT_EQ(record.LogObjType(), LOGMSG);
  EXPECT_EQ(record.LogLevel(), DEBUG);
  EXPECT_EQ(record.LogCatalog(), RUNNING);
  EXPECT_EQ(record.ErrorCode(), 0);
  EXPECT_EQ(record.ThreadID(), 0);
  EXPECT_EQ(record.LogOutputType(), String);
  EXPECT_EQ(record.FromPort(), 0);
  EXPECT_EQ(record.LogClassName(), nullptr);
  EXPECT_EQ(record.LogMesssage(), nullptr);
  EXPECT_EQ(record.FromAddr(), nullptr);
  EXPECT_EQ(record.HostName(), nullptr);
  EXPECT_STREQ(record.Tag(), "LogMessage");
  ASSERT_NE(record.LogTime(), nullptr);
  std::string stamp = record.LogTime();
  // Date and time take 19 characters, the comma one and the milliseconds three. The assertion also
  // keeps the indexes below in range.
  ASSERT_EQ(stamp.size(), 23u) << stamp;
  // A 'd' stands for any digit; each other character must appear as it is.
  const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    } else {
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
  }
  std::string second = stamp.substr(0, 19);
  EXPECT_TRUE(second == before || second == after) << stamp;
}

TEST(LogObjectMessageTest, SetLogTimeReplacesTheHeldText) {
  CLogObjectMessage record;
  // Allocated with new[] to match the way record texts are released. The call gets the address of
  // the pointer because it puts a new buffer in its place, which the caller then owns.
  char* holder = new char[4]{'o', 'l', 'd', '\0'};
  record.SetLogTime(&holder);  // the old text is released (leak checkers)
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::strlen(holder), 23u);
  delete[] holder;
}

// Each value differs from its default, so a field that a copy forgets is noticed. The thread id is
// 2^32 + 5 and would shrink to 5 in 32 bits. The kind is left to the caller.
void Fill(CLogObjectMessage& record) {
  record.HostName("Default");
  record.ThreadID(4294967301LL);
  record.LogClassName("Reader");
  record.LogLevel(ERROR);
  record.LogCatalog(COMMUNICATION);
  record.ErrorCode(-3);
  record.LogMesssage("Started");
  record.LogTime("2024-03-05 09:07:09,042");
  record.FromAddr("pc-17");
  record.FromPort(5000);
  record.LogOutputType(Binary);
}

// Leaves out LogObjType, which copying and assigning treat differently. EXPECT_STREQ compares
// contents and accepts two nulls as equal.
void ExpectSameFields(const CLogObjectMessage& a, const CLogObjectMessage& b) {
  EXPECT_STREQ(a.HostName(), b.HostName());
  EXPECT_EQ(a.ThreadID(), b.ThreadID());
  EXPECT_STREQ(a.LogClassName(), b.LogClassName());
  EXPECT_EQ(a.LogLevel(), b.LogLevel());
  EXPECT_EQ(a.LogCatalog(), b.LogCatalog());
  EXPECT_EQ(a.ErrorCode(), b.ErrorCode());
  EXPECT_STREQ(a.LogMesssage(), b.LogMesssage());
  EXPECT_STREQ(a.LogTime(), b.LogTime());
  EXPECT_STREQ(a.FromAddr(), b.FromAddr());
  EXPECT_EQ(a.FromPort(), b.FromPort());
  EXPECT_EQ(a.LogOutputType(), b.LogOutputType());
}

TEST(LogObjectMessageTest, CopyOwnsItsTextsAndIsAMessage) {
  // Lives on the heap so that it can be deleted while its copies are still in use.
  CLogObjectMessage* source = new CLogObjectMessage();
  Fill(*source);
  source->LogObjType(LOGCONFIG);
  CLogObjectMessage copy(*source);
  // The copy constructor does not take the kind from the source: LOGCONFIG becomes LOGMSG.
  EXPECT_EQ(copy.LogObjType(), LOGMSG);
  ExpectSameFields(copy, *source);
  // Different addresses show that each text was duplicated.
  EXPECT_NE(copy.HostName(), source->HostName());
  EXPECT_NE(copy.LogClassName(), source->LogClassName());
  EXPECT_NE(copy.LogMesssage(), source->LogMesssage());
  EXPECT_NE(copy.LogTime(), source->LogTime());
  EXPECT_NE(copy.FromAddr(), source->FromAddr());

  CLogObjectMessage assigned;
  assigned = *source;
  EXPECT_EQ(assigned.LogObjType(), LOGCONFIG);  // assignment takes the kind
  ExpectSameFields(assigned, *source);
  EXPECT_NE(assigned.LogMesssage(), source->LogMesssage());

  // From here on, a text still shared with the source would be read after its release.
  delete source;
  EXPECT_STREQ(copy.LogMesssage(), "Started");
  EXPECT_STREQ(copy.FromAddr(), "pc-17");
  EXPECT_STREQ(assigned.LogClassName(), "Reader");
  EXPECT_STREQ(assigned.HostName(), "Default");

  // Assigning a record to itself must not release the texts before they are copied.
  assigned = assigned;
  EXPECT_STREQ(assigned.LogMesssage(), "Started");
}

TEST(LogObjectMessageTest, NullTextsStayNull) {
  CLogObjectMessage source;
  // Needed because the constructor has already stored a time.
  source.LogTime(nullptr);
  source.LogMesssage("x");
  source.LogMesssage(nullptr);
  EXPECT_EQ(source.LogMesssage(), nullptr);
  CLogObjectMessage copy(source);
  EXPECT_EQ(copy.LogTime(), nullptr);
  EXPECT_EQ(copy.LogMesssage(), nullptr);
  // Starts with a time stamp of its own, so the assignment has to clear a text and not merely
  // leave a null alone.
  CLogObjectMessage assigned;
  assigned = source;
  EXPECT_EQ(assigned.LogTime(), nullptr);

  // Setters check nothing.
  source.LogLevel(static_cast<ELogLevel>(9));
  EXPECT_EQ(source.LogLevel(), 9);
  source.FromPort(-1);
  EXPECT_EQ(source.FromPort(), -1);
}

TEST(LogObjectMessageTest, SettersCopyAndAdoptTakesOwnership) {
  CLogObjectMessage record;
  char text[] = "caller's";
  record.LogMesssage(text);
  // Changes the caller's buffer after the call, so the record keeps its text only if the setter
  // made a copy.
  text[0] = 'X';
  EXPECT_STREQ(record.LogMesssage(), "caller's");
  // Works only if the new copy is made before the old text is released.
  record.LogMesssage(record.LogMesssage());  // its own storage
  EXPECT_STREQ(record.LogMesssage(), "caller's");

  // Five letters and the closing zero. After the Adopt call the record owns this buffer, so the
  // test does not delete it.
  char* owned = new char[6];
  std::strcpy(owned, "owned");
  record.AdoptLogMesssage(owned);
  EXPECT_EQ(record.LogMesssage(), owned);
  char* name = new char[2]{'N', '\0'};
  record.AdoptLogClassName(name);
  EXPECT_EQ(record.LogClassName(), name);
  // Adopting null empties the field; the name adopted before is no longer the test's to free.
  record.AdoptLogClassName(nullptr);
  EXPECT_EQ(record.LogClassName(), nullptr);
}

}  // namespace
