/*
 * Checks that two ways of writing a log record as XML give the same bytes: SerializeToMemory on
 * the record itself and norvrecords::AppendLogMessageXml, which appends to a string. Two helpers
 * turn each result, or a failure, into a string, so one comparison covers both the text and the
 * refusal to write. Records are built from hand-picked fields, from byte patterns around the rules
 * of UTF-8 and from a seeded random generator. The last test sends records through a client writer
 * to a local listener and compares the payloads received with the SerializeToMemory text.
 */
#include "records/log_message_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/write_log_thread.h"
#include "server/frame_listener.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

// An array and not a pointer, so that sizeof(kPrefix) - 1 is the length without the closing zero,
// here 12.
const char kPrefix[] = "frame header";

// The document as the XML layer writes it; "(failed)" when it fails.
std::string LibraryText(CLogObjectMessage& record) {
  // Starts as null so that the check on the failure path can tell whether a failed call left a
  // pointer behind.
  char* raw = nullptr;
  if (!record.SerializeToMemory(&raw)) {
    EXPECT_EQ(raw, nullptr);
    return "(failed)";
  }
  // The caller owns the buffer, which was allocated with new[]. The returned std::string copies it
  // before this owner goes out of scope.
  std::unique_ptr<char[]> text(raw);
  return raw;
}

// The direct text, appended behind a prefix that must survive untouched.
std::string DirectText(const CLogObjectMessage& record) {
  // Starting with text already in the output shows that the function appends and does not
  // overwrite, and that a failure halfway leaves no partial document behind.
  std::string out = kPrefix;
  if (!norvrecords::AppendLogMessageXml(record, out)) {
    EXPECT_EQ(out, kPrefix) << "a failure must leave the output as it was";
    return "(failed)";
  }
  // Compares just the first 12 characters; what follows them is the document that the next line
  // cuts out.
  EXPECT_EQ(out.compare(0, sizeof(kPrefix) - 1, kPrefix), 0);
  return out.substr(sizeof(kPrefix) - 1);
}

// When both sides fail, both strings are "(failed)" and the check passes. It therefore proves
// agreement, not success; a test that needs a certain outcome has to state it separately.
void ExpectSameText(CLogObjectMessage& record, const std::string& what) {
  const std::string library = LibraryText(record);
  const std::string direct = DirectText(record);
  EXPECT_EQ(direct, library) << what;
}

// Makes unprintable text readable in failure messages. The loop variable is unsigned because a
// negative char would index outside kDigits. For the byte 0xc3 the high half 12 gives 'c' and the
// low half gives '3', so "c3 " is added.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

// Both texts are compared with a literal, because comparing them with each other would miss a
// mistake they share. ErrorCode, LogCatalog, LogOutputType and LogObjType are not set here and
// show their defaults, while the unset FromAddr and FromPort produce no element.
TEST(LogMessageTextTest, ExactBytesOfAClassLevelWrite) {
  CLogObjectMessage record;
  record.HostName("Default");
  record.LogClassName("Reader");
  record.LogMesssage("Started");
  record.ThreadID(6700);
  record.LogLevel(INFO);
  // The constructor stamps the current time, so a fixed text is needed for an exact comparison.
  record.LogTime("2024-03-05 07:08:09,010");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LogMessage><LogClassName>Reader</LogClassName>"
      "<ThreadID>6700</ThreadID><HostName>Default</HostName>"
      "<LogTime>2024-03-05 07:08:09,010</LogTime><ErrorCode>0</ErrorCode>"
      "<LogMesssage>Started</LogMesssage><LogLevel>INFO</LogLevel>"
      "<LogCatalog>RUNNING</LogCatalog><LogOutputType>String</LogOutputType>"
      "<LogObjType>LOGMSG</LogObjType></LogMessage>\n";
  EXPECT_EQ(DirectText(record), expected);
  EXPECT_EQ(LibraryText(record), expected);
}

// Every optional element, every enumeration at and beyond its edges.
TEST(LogMessageTextTest, FieldsAndEnumerationsMatchTheXmlLayer) {
  // One change to a fresh record, with the name that is printed when the two texts differ.
  struct Case {
    const char* name;
    std::function<void(CLogObjectMessage&)> set;
  };
  // The enumerations are tried at values inside their tables, one past the end and below zero.
  // Several of these make both writers fail, which counts as a match here.
  const std::vector<Case> cases = {
      {"defaults", [](CLogObjectMessage&) {}},
      {"no optional texts", [](CLogObjectMessage& r) { r.LogTime(nullptr); }},
      {"every optional element",
       [](CLogObjectMessage& r) {
         r.LogClassName("Reader");
         r.HostName("host-1");
         r.LogMesssage("text");
         r.FromAddr("10.0.0.7");
         r.FromPort(5000);
       }},
      {"empty texts",
       [](CLogObjectMessage& r) {
         // An empty text is not the same as a null one: the pointer is set but has no characters,
         // so both writers must agree on how such an element looks.
         r.LogClassName("");
         r.HostName("");
         r.LogTime("");
         r.LogMesssage("");
         r.FromAddr("");
       }},
      {"port 1", [](CLogObjectMessage& r) { r.FromPort(1); }},
      {"port 0", [](CLogObjectMessage& r) { r.FromPort(0); }},
      {"port -1", [](CLogObjectMessage& r) { r.FromPort(-1); }},
      {"port max", [](CLogObjectMessage& r) { r.FromPort(INT_MAX); }},
      {"port min", [](CLogObjectMessage& r) { r.FromPort(INT_MIN); }},
      {"thread min", [](CLogObjectMessage& r) { r.ThreadID(LLONG_MIN); }},
      {"thread max", [](CLogObjectMessage& r) { r.ThreadID(LLONG_MAX); }},
      {"thread -1", [](CLogObjectMessage& r) { r.ThreadID(-1); }},
      {"thread 64-bit", [](CLogObjectMessage& r) { r.ThreadID(4294967301LL); }},
      {"error min", [](CLogObjectMessage& r) { r.ErrorCode(INT_MIN); }},
      {"error max", [](CLogObjectMessage& r) { r.ErrorCode(INT_MAX); }},
      {"error -5", [](CLogObjectMessage& r) { r.ErrorCode(-5); }},
      {"binary", [](CLogObjectMessage& r) { r.LogOutputType(Binary); }},
      {"output 7",
       [](CLogObjectMessage& r) { r.LogOutputType(ELogOutputType(7)); }},
      {"output -1",
       [](CLogObjectMessage& r) { r.LogOutputType(ELogOutputType(-1)); }},
      {"kind config", [](CLogObjectMessage& r) { r.LogObjType(LOGCONFIG); }},
      {"kind 2", [](CLogObjectMessage& r) { r.LogObjType(LOGNOTEXT); }},
      {"kind 3", [](CLogObjectMessage& r) { r.LogObjType(ELogObjType(3)); }},
      {"kind -1", [](CLogObjectMessage& r) { r.LogObjType(ELogObjType(-1)); }},
      {"level ALL", [](CLogObjectMessage& r) { r.LogLevel(ALL); }},
      {"level OFF", [](CLogObjectMessage& r) { r.LogLevel(OFF); }},
      {"level 8", [](CLogObjectMessage& r) { r.LogLevel(ELogLevel(8)); }},
      {"level -1", [](CLogObjectMessage& r) { r.LogLevel(ELogLevel(-1)); }},
      {"level min",
       [](CLogObjectMessage& r) { r.LogLevel(ELogLevel(INT32_MIN)); }},
      {"catalog VERSION", [](CLogObjectMessage& r) { r.LogCatalog(VERSION); }},
      {"catalog COMMUNICATION",
       [](CLogObjectMessage& r) { r.LogCatalog(COMMUNICATION); }},
      {"catalog 5",
       [](CLogObjectMessage& r) { r.LogCatalog(ELogCatalogs(5)); }},
      {"catalog -1",
       [](CLogObjectMessage& r) { r.LogCatalog(ELogCatalogs(-1)); }},
      {"level and catalog bad",
       [](CLogObjectMessage& r) {
         r.LogLevel(ELogLevel(9));
         r.LogCatalog(ELogCatalogs(9));
       }},
  };
  for (const Case& c : cases) {
    CLogObjectMessage record;
    // Set before the case runs, so that a case can still replace the time or clear it with null.
    record.LogTime("2024-03-05 07:08:09,010");
    c.set(record);
    ExpectSameText(record, c.name);
  }
}

// States the failure outright, since the comparison above would also pass if both writers accepted
// these values. Each value is one past its table: levels end at 7, catalogs at 4 and kinds at 2.
TEST(LogMessageTextTest, OutOfTableValuesFailLikeTheXmlLayer) {
  CLogObjectMessage level;
  level.LogLevel(ELogLevel(8));
  EXPECT_EQ(DirectText(level), "(failed)");
  CLogObjectMessage catalog;
  catalog.LogCatalog(ELogCatalogs(5));
  EXPECT_EQ(DirectText(catalog), "(failed)");
  CLogObjectMessage kind;
  kind.LogObjType(ELogObjType(3));
  EXPECT_EQ(DirectText(kind), "(failed)");
}

// Every class of byte a host can hand over, in every text element.
TEST(LogMessageTextTest, EveryByteClassInEveryTextMatchesTheXmlLayer) {
  // Well-formed sequences stand beside overlong, surrogate, too large and cut ones. A cut sequence
  // is also placed at the very end and directly before & and <, where the handling of bad bytes
  // meets the escaping and must not swallow the next character.
  std::vector<std::string> texts = {
      "plain words 0123",
      "&amp; <tag> a>b \"quoted\" 'single' ]]>",
      "cr\r lf\n tab\t crlf\r\n",
      "\x7f del",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      "\xef\xbf\xbd already a replacement",
      "\xef\xbf\xbe \xef\xbf\xbf nonchars",
      "\xed\xa0\x80 \xed\xbf\xbf surrogates",
      "\xc0\x80 \xc1\xbf \xe0\x80\x80 \xe0\x9f\xbf \xf0\x80\x80\x80 "
      "\xf0\x8f\xbf\xbf overlong",
      "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xf8 \xfe \xff beyond",
      "\x80 \xbf \x80\x80 lone continuations",
      "\xe2\x82 cut \xf0\x9f\x98 cut \xc3",
      "\xe2\x82",
      "\xe2\x82&",
      "\xc3<",
      "\xf0\x9f\x98\x80\x80",
      "\xee\x80\x80 \xef\xbf\xbc private and near the end of the plane",
  };
  // Every single byte, alone and between letters.
  for (int c = 1; c < 256; ++c) {
    // The loop starts at 1 because a zero byte would end the C string handed to the setters. It
    // adds 255 bytes in two forms, 510 texts in all.
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
  }
  for (const std::string& text : texts) {
    CLogObjectMessage record;
    record.LogClassName(text.c_str());
    record.HostName(text.c_str());
    record.LogTime(text.c_str());
    record.LogMesssage(text.c_str());
    record.FromAddr(text.c_str());
    // A positive port makes the FromPort element appear, so the record has its optional elements
    // too.
    record.FromPort(7);
    // The text is named by its bytes, as many of these would not print.
    ExpectSameText(record, Hex(text));
  }
}

TEST(LogMessageTextTest, RandomRecordsMatchTheXmlLayer) {
  // The fixed seed repeats the same sequence on each run, so the record number in a failure
  // message can be found again.
  std::mt19937 random(20240305);
  // Bytes drawn mostly from the interesting classes: the escaped ones,
  // controls, lead and continuation bytes of UTF-8.
  const std::string interesting =
      "&<>\r\n\t\x01\x1f\x7f\x80\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff"
      "aZ ";
  // Gives 0 to 23 bytes. None of the branches can yield a zero byte, so c_str() hands over the
  // whole text.
  auto RandomText = [&]() -> std::string {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) {
      switch (random() % 4) {
        case 0:
          text += interesting[random() % interesting.size()];
          break;
        case 1:
          // Yields 0x80 to 0xbf, the range of UTF-8 continuation bytes, so that longer sequences
          // come together by chance more often.
          text += static_cast<char>(0x80 + random() % 0x40);
          break;
        default:
          text += static_cast<char>(1 + random() % 255);
          break;
      }
    }
    return text;
  };
  // The parameter type picks the setter, since the getter has the same name. One call in five
  // passes null. The temporary string lives until the call returns, which is enough because the
  // setters copy.
  auto MaybeText = [&](void (CLogObjectMessage::*set)(const char*),
                       CLogObjectMessage& record) {
    if (random() % 5 == 0) {
      (record.*set)(nullptr);
    } else {
      (record.*set)(RandomText().c_str());
    }
  };
  // Picks from two below low to two above high. Around(2, 5) draws 0 to 7 and so stays within the
  // levels, while Around(0, 7) draws -2 to 9 and can miss the table on both sides.
  auto Around = [&](int low, int high) {
    return low - 2 + static_cast<int>(random() % (high - low + 5));
  };
  for (int i = 0; i < 3000; ++i) {
    CLogObjectMessage record;
    MaybeText(&CLogObjectMessage::LogClassName, record);
    MaybeText(&CLogObjectMessage::HostName, record);
    MaybeText(&CLogObjectMessage::LogTime, record);
    MaybeText(&CLogObjectMessage::LogMesssage, record);
    MaybeText(&CLogObjectMessage::FromAddr, record);
    // Two 32-bit draws fill the upper and lower halves of the id, so negative ids occur as well.
    // The first is widened before the shift, which would otherwise lose its bits on a 32-bit type.
    record.ThreadID(static_cast<long long>(
        (static_cast<unsigned long long>(random()) << 32) | random()));
    record.ErrorCode(static_cast<int>(random()));
    // Half of the ports lie between -3 and 3, around the border where the element appears or is
    // left out; the rest spread over the whole int range.
    record.FromPort(random() % 2 == 0 ? Around(-1, 1)
                                      : static_cast<int>(random()));
    // Mostly in range, so that most records get as far as the text.
    record.LogLevel(ELogLevel(random() % 8 != 0 ? Around(2, 5) : Around(0, 7)));
    // Around(2, 2) gives 0 to 4, exactly the valid catalogs; one time in eight the range widens to
    // -2 to 6.
    record.LogCatalog(
        ELogCatalogs(random() % 8 != 0 ? Around(2, 2) : Around(0, 4)));
    // Seven records in eight get kind 0, LOGMSG; the others get -2 to 4.
    record.LogObjType(ELogObjType(random() % 8 != 0 ? 0 : Around(0, 2)));
    record.LogOutputType(ELogOutputType(Around(0, 1)));
    const std::string library = LibraryText(record);
    const std::string direct = DirectText(record);
    // Stops at the first difference, so that one fault does not print thousands of records.
    ASSERT_EQ(direct, library)
        << "record " << i << ": "
        << Hex(record.LogMesssage() != nullptr ? record.LogMesssage() : "");
  }
}

// A client writer whose batch the test hands over on its own thread.
class ForwardingWriter : public CWriteLogThread {
 public:
  ForwardingWriter() : CWriteLogThread("text-test", LOGHOST_CLIENT) {}
  void Load() { LoadAllLogConfiguration(); }
  // The list is passed by value but holds plain pointers, so the records themselves are not
  // duplicated. They are released by the writer, and the caller must not use or delete them
  // afterwards.
  void Dispatch(LogList batch) {
    CWriteLogThreadTestPeer::ClientDispatch(*this, batch);
  }
};

class LogMessageFrameTest : public norvtest::TempDirTest {};

// The frames of forwarded messages carry what the XML layer writes.
TEST_F(LogMessageFrameTest, ForwardedPayloadsAreTheXmlLayerText) {
  // Has to exist before the settings are filled in, because its port is written into them.
  norvtest::FrameListener listener;
  ::mkdir("LogConfigs", 0755);
  CLogSettings settings;
  settings.HostName("Default");
  settings.LogServerIP("127.0.0.1");
  settings.LogServerPort(listener.Port());
  settings.ServerUsed(true);
  std::string path;
  // The name is the same "Default" that the messages carry as their host name. The settings must
  // be on disk before the writer loads its configuration.
  ASSERT_TRUE(CLogSettings::ConfigFilePath("Default", path));
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&settings, path.c_str()));

  // The last text has 70005 characters, more than a 16-bit length can count, and ends in
  // characters that need escaping, so a cut tail would show.
  const std::vector<std::string> texts = {"plain", "a&b<c>d\r\n",
                                          "\xc3\xa9\xff\x01\xed\xa0\x80",
                                          std::string(70000, 'x') + "<end>"};
  CWriteLogThread::LogList batch;
  std::vector<std::string> expected;
  for (const std::string& text : texts) {
    CLogObjectMessage* message = new CLogObjectMessage();
    message->HostName("Default");
    message->LogClassName("Frame");
    message->LogMesssage(text.c_str());
    message->FromAddr("pc-1");
    message->FromPort(9);
    // The writer releases its record; the copy gives the expected text.
    CLogObjectMessage copy(*message);
    // Taken before the batch is handed over. The copy also carries the time stamp of the original;
    // a second record built from scratch could differ in its milliseconds.
    expected.push_back(LibraryText(copy));
    batch.push_back(message);
  }
  ForwardingWriter writer;
  writer.Load();
  writer.Dispatch(batch);

  // Waits until the listener has a data connection, which also makes the index 0 below valid.
  ASSERT_TRUE(
      norvtest::WaitFor([&] { return !listener.DataConnections().empty(); }));
  std::vector<norvtest::Frame> frames =
      norvtest::SplitFrames(listener.DataConnections()[0]);
  // The settings frame comes first, then one frame per message.
  ASSERT_EQ(frames.size(), texts.size() + 1);
  // The size check above, 5 frames for 4 texts, makes this and the indexes in the loop valid.
  EXPECT_EQ(frames[0].type, static_cast<unsigned int>(LOGFRAME_SETTINGS));
  for (size_t i = 0; i < texts.size(); ++i) {
    // Message i is in frame i + 1 because of the settings frame, so the loop also proves that the
    // batch keeps its order.
    EXPECT_EQ(frames[i + 1].type, static_cast<unsigned int>(LOGFRAME_MESSAGE));
    EXPECT_EQ(frames[i + 1].reserved, 0u);
    EXPECT_EQ(frames[i + 1].payload, expected[i]) << "message " << i;
  }
}

}  // namespace
