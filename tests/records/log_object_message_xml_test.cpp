/*
 * Checks the XML form of a log record in both directions. Serialized writes a record, parses the
 * result again and lists the root's children, so the writing tests can compare names, texts and
 * order without depending on layout. The reading tests feed small documents to
 * DeSerializeFromMemory and look at the fields afterwards, even when reading fails. A round trip
 * joins the two directions, and a last test runs them on several threads at once, each with its
 * own records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/norv_xml.h"

namespace {

using Children = std::vector<std::pair<std::string, std::string>>;

// Serializes the record and lists the root's children with their texts;
// false when serialization fails.
bool Serialized(CLogObjectMessage& record, std::string* root,
                Children* children) {
  // Null beforehand, so that the failure path can prove that no buffer was handed out.
  char* raw = nullptr;
  if (!record.SerializeToMemory(&raw)) {
    EXPECT_EQ(raw, nullptr);
    return false;
  }
  // Takes ownership of the new[] buffer; raw stays usable until the function returns.
  std::unique_ptr<char[]> text(raw);
  CNorvXML xml;
  EXPECT_TRUE(xml.ReadMemory(raw, static_cast<int>(std::strlen(raw)), nullptr))
      << raw;
  *root = CNorvXML::GetNodeTag(xml.Root());
  children->clear();
  for (_xmlNode* n = xml.Children(nullptr); n != nullptr;
       n = xml.Next(nullptr)) {
    // The node text is a new[] buffer that the caller frees, or null when the element has no text.
    // The latter is listed as "(none)" so that it cannot be confused with an empty text.
    std::unique_ptr<char[]> value(CNorvXML::GetNodeText(n));
    children->emplace_back(CNorvXML::GetNodeTag(n),
                           value ? value.get() : "(none)");
  }
  return true;
}

// Sets just the fields of a plain message. The others keep their defaults, including the time
// stamp, so a test that needs the time must read it from the record.
CLogObjectMessage ClassLevelWrite() {
  CLogObjectMessage record;
  record.HostName("Default");
  record.LogClassName("Reader");
  record.LogMesssage("Started");
  record.ThreadID(6700);
  record.LogLevel(INFO);
  return record;
}

TEST(LogObjectMessageXmlTest, ExactChildrenInOrder) {
  CLogObjectMessage record = ClassLevelWrite();
  std::string root;
  Children children;
  ASSERT_TRUE(Serialized(record, &root, &children));
  EXPECT_EQ(root, "LogMessage");
  // The comparison covers the order as well as the contents. The time is taken from the record
  // because it was stamped at construction.
  const Children expected = {
      {"LogClassName", "Reader"}, {"ThreadID", "6700"},
      {"HostName", "Default"},    {"LogTime", record.LogTime()},
      {"ErrorCode", "0"},         {"LogMesssage", "Started"},
      {"LogLevel", "INFO"},       {"LogCatalog", "RUNNING"},
      {"LogOutputType", "String"}, {"LogObjType", "LOGMSG"}};
  EXPECT_EQ(children, expected);
}

TEST(LogObjectMessageXmlTest, OptionalAndComputedElements) {
  CLogObjectMessage record;
  // Clears the constructor's time stamp, leaving no text field set.
  record.LogTime(nullptr);
  std::string root;
  Children children;
  ASSERT_TRUE(Serialized(record, &root, &children));
  // Null texts and port 0 leave no element behind, while these six are written even for a record
  // nobody filled in.
  const Children bare = {{"ThreadID", "0"},         {"ErrorCode", "0"},
                         {"LogLevel", "DEBUG"},     {"LogCatalog", "RUNNING"},
                         {"LogOutputType", "String"}, {"LogObjType", "LOGMSG"}};
  EXPECT_EQ(children, bare);

  record.FromAddr("pc-17");
  record.FromPort(5000);
  record.ThreadID(-4294967301LL);
  // Written as a subtraction because 2147483648 does not fit in an int, so the lowest value cannot
  // be written as one int literal.
  record.ErrorCode(-2147483647 - 1);
  record.LogOutputType(Binary);
  record.LogObjType(LOGCONFIG);
  ASSERT_TRUE(Serialized(record, &root, &children));
  // The address and port take their place between ErrorCode and LogLevel, not at the end, which
  // makes eight children.
  const Children full = {{"ThreadID", "-4294967301"},
                         {"ErrorCode", "-2147483648"},
                         {"FromAddr", "pc-17"},
                         {"FromPort", "5000"},
                         {"LogLevel", "DEBUG"},
                         {"LogCatalog", "RUNNING"},
                         {"LogOutputType", "Binary"},
                         {"LogObjType", "LOGCONFIG"}};
  EXPECT_EQ(children, full);

  // A negative port is left out just like port 0, so the count drops from eight to seven and the
  // elements behind it move up by one.
  record.FromPort(-1);
  record.LogOutputType(static_cast<ELogOutputType>(7));
  record.LogObjType(LOGNOTEXT);
  ASSERT_TRUE(Serialized(record, &root, &children));
  ASSERT_EQ(children.size(), 7u);
  EXPECT_EQ(children[2], (std::pair<std::string, std::string>("FromAddr",
                                                              "pc-17")));
  // An output type outside the enumeration is written as "String" and does not fail the record.
  EXPECT_EQ(children[5].second, "String");
  // LOGNOTEXT keeps its element but has no text to put in it, so the record is still written.
  EXPECT_EQ(children[6], (std::pair<std::string, std::string>("LogObjType",
                                                              "(none)")));
}

TEST(LogObjectMessageXmlTest, UnknownValuesFailToSerialize) {
  std::string root;
  Children children;
  // Each record is complete apart from one value just past its table, so the failure can come from
  // nothing else.
  CLogObjectMessage level = ClassLevelWrite();
  level.LogLevel(static_cast<ELogLevel>(8));
  EXPECT_FALSE(Serialized(level, &root, &children));
  CLogObjectMessage catalog = ClassLevelWrite();
  catalog.LogCatalog(static_cast<ELogCatalogs>(5));
  EXPECT_FALSE(Serialized(catalog, &root, &children));
  CLogObjectMessage kind = ClassLevelWrite();
  kind.LogObjType(static_cast<ELogObjType>(3));
  EXPECT_FALSE(Serialized(kind, &root, &children));
  // A record is serialized afresh each time.
  kind.LogObjType(LOGMSG);
  // The record that has just failed works again once its kind is valid. Writing it twice must
  // still give 10 children, not 20, so nothing may be left over from an earlier run.
  ASSERT_TRUE(Serialized(kind, &root, &children));
  ASSERT_TRUE(Serialized(kind, &root, &children));
  EXPECT_EQ(children.size(), 10u);
}

// Includes LogObjType, which travels in the XML and must survive the round trip.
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
  EXPECT_EQ(a.LogObjType(), b.LogObjType());
}

TEST(LogObjectMessageXmlTest, RoundTrip) {
  CLogObjectMessage source;
  source.HostName("Host 1");
  source.ThreadID(4294967301LL);
  // The angle brackets would break the document if they were not escaped on writing and restored
  // on reading.
  source.LogClassName("C<lass>");
  source.LogLevel(FATAL);
  source.LogCatalog(OPERATION);
  source.ErrorCode(-3);
  // Combines an ampersand, a line break, quotes and a two-byte UTF-8 character, each of which must
  // come back unchanged.
  source.LogMesssage("a & b\nline \"two\" \xc3\xa9");
  source.LogTime("2024-03-05 09:07:09,042");
  source.FromAddr("10.0.0.1");
  source.FromPort(65535);
  source.LogOutputType(Binary);
  source.LogObjType(LOGCONFIG);
  char* raw = nullptr;
  ASSERT_TRUE(source.SerializeToMemory(&raw));
  // Keeps the buffer alive for the reading step below and frees it at the end of the test.
  std::unique_ptr<char[]> text(raw);
  CLogObjectMessage target;
  ASSERT_TRUE(target.DeSerializeFromMemory(raw));
  ExpectSameFields(target, source);
}

// One document and its outcome. The children text is placed inside a LogMessage element; check may
// be null and otherwise also runs when ok is false, to see what a failed read left behind.
struct ReadCase {
  const char* name;
  const char* children;
  bool ok;
  void (*check)(const CLogObjectMessage&);
};

TEST(LogObjectMessageXmlTest, Reading) {
  // The numbers include 4294967296, which is 2^32 and would wrap to 0 in 32 bits; it has to be
  // refused and not shortened. An empty output type or thread id is an error, unlike an empty
  // level, catalog or kind.
  const ReadCase cases[] = {
      {"binary in lower case", "<LogOutputType>binary</LogOutputType>", true,
       [](const CLogObjectMessage& r) { EXPECT_EQ(r.LogOutputType(), Binary); }},
      {"string in any case",
       "<LogOutputType>Binary</LogOutputType><LogOutputType>STRING"
       "</LogOutputType>",
       true,
       [](const CLogObjectMessage& r) { EXPECT_EQ(r.LogOutputType(), String); }},
      {"unknown output type", "<LogOutputType>Text</LogOutputType>", false,
       nullptr},
      {"empty output type", "<LogOutputType/>", false, nullptr},
      {"names are exact",
       "<LogMessage>two s</LogMessage><logclassname>x</logclassname>"
       "<LogMesssage>three s</LogMesssage>",
       true,
       [](const CLogObjectMessage& r) {
         // Element names must match in case too. Names that do not match are passed over without
         // failing the read.
         EXPECT_STREQ(r.LogMesssage(), "three s");
         EXPECT_EQ(r.LogClassName(), nullptr);
       }},
      {"64-bit thread", "<ThreadID>4294967301</ThreadID>", true,
       [](const CLogObjectMessage& r) { EXPECT_EQ(r.ThreadID(), 4294967301LL); }},
      {"fields before a failure keep their values",
       "<LogClassName>First</LogClassName><ErrorCode>abc</ErrorCode>"
       "<LogMesssage>never</LogMesssage>",
       false,
       [](const CLogObjectMessage& r) {
         // Elements are applied in document order and reading stops at the first bad one. A failed
         // read can therefore leave a record partly filled: the class name is set, the message
         // after the bad error code is not.
         EXPECT_STREQ(r.LogClassName(), "First");
         EXPECT_EQ(r.LogMesssage(), nullptr);
       }},
      {"port out of range", "<FromPort>4294967296</FromPort>", false, nullptr},
      {"empty thread", "<ThreadID/>", false, nullptr},
      {"levels and catalogs ignore case",
       "<LogLevel>warning</LogLevel><LogCatalog>Version</LogCatalog>"
       "<LogObjType>logconfig</LogObjType><FromPort> 80 </FromPort>",
       true,
       [](const CLogObjectMessage& r) {
         EXPECT_EQ(r.LogLevel(), WARNING);
         EXPECT_EQ(r.LogCatalog(), VERSION);
         EXPECT_EQ(r.LogObjType(), LOGCONFIG);
         // Blanks around a number are accepted.
         EXPECT_EQ(r.FromPort(), 80);
       }},
      {"empty enumeration elements are skipped",
       "<LogLevel/><LogCatalog></LogCatalog><LogObjType/>", true,
       [](const CLogObjectMessage& r) {
         // An empty element leaves the default in place, the same as if it were missing.
         EXPECT_EQ(r.LogLevel(), DEBUG);
         EXPECT_EQ(r.LogCatalog(), RUNNING);
         EXPECT_EQ(r.LogObjType(), LOGMSG);
       }},
      {"unknown level", "<LogLevel>LOUD</LogLevel>", false, nullptr},
      {"unknown catalog", "<LogCatalog>INFO</LogCatalog>", false, nullptr},
      {"no kind text", "<LogObjType>LOGNOTEXT</LogObjType>", false, nullptr},
      {"missing elements keep defaults", "<Other>x</Other>", true,
       [](const CLogObjectMessage& r) {
         // Still holds the stamp from the constructor, since the document brings no time.
         EXPECT_NE(r.LogTime(), nullptr);
         EXPECT_EQ(r.LogLevel(), DEBUG);
       }},
      {"no child elements", "just text", false, nullptr},
      {"entity references are not expanded",
       "<LogMesssage>a&amp;b&lt;</LogMesssage>", true,
       [](const CLogObjectMessage& r) { EXPECT_STREQ(r.LogMesssage(), "a&b<"); }},
  };
  for (const ReadCase& c : cases) {
    // A fresh record for each case, so that checks on defaults do not see values from the case
    // before.
    CLogObjectMessage record;
    std::string text =
        std::string("<LogMessage>") + c.children + "</LogMessage>";
    EXPECT_EQ(record.DeSerializeFromMemory(text.c_str()), c.ok) << c.name;
    if (c.check != nullptr) {
      // The check functions do not know which case they serve, so the trace adds its name to their
      // failures.
      SCOPED_TRACE(c.name);
      c.check(record);
    }
  }
  CLogObjectMessage record;
  // A root without child elements is refused although the XML is well formed; the next text is not
  // well formed at all.
  EXPECT_FALSE(record.DeSerializeFromMemory("<LogMessage/>"));
  EXPECT_FALSE(record.DeSerializeFromMemory("<LogMessage>"));
}

TEST(LogObjectMessageXmlTest, InternalEntityIsNotExpandedIntoAField) {
  CLogObjectMessage record;
  ASSERT_TRUE(record.DeSerializeFromMemory(
      "<!DOCTYPE LogMessage [<!ENTITY e \"expanded\">]>"
      "<LogMessage><LogMesssage>a&e;b</LogMesssage></LogMessage>"));
  // The reference to the declared entity vanishes: neither "expanded" nor "&e;" ends up in the
  // field, just the text on both sides of it. The predefined &amp; and &lt; in the table above do
  // turn into their characters.
  EXPECT_STREQ(record.LogMesssage(), "ab");
}

// The writer and any host thread may serialize at once, each its own records.
TEST(LogObjectMessageXmlTest, ThreadsSerializeTheirOwnRecords) {
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element and no lock is needed.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; good may be captured by
    // reference because the threads are joined before it ends.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 200; ++i) {
        CLogObjectMessage record;
        // The ids do not overlap between threads: thread 3 uses 3000 to 3199. A record mixed up
        // with one from another thread would come back with the wrong id.
        record.ThreadID(t * 1000 + i);
        record.LogMesssage("text");
        char* raw = nullptr;
        // A failure is not reported here; it leaves the counter below 200, which the final
        // comparison notices.
        if (!record.SerializeToMemory(&raw)) continue;
        CLogObjectMessage back;
        if (back.DeSerializeFromMemory(raw) && back.ThreadID() == t * 1000 + i)
          ++good[t];
        // Also reached when reading back fails, so the buffer is freed on each round.
        delete[] raw;
      }
    });
  }
  // The counters may be read only after all threads have ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 200));
}

}  // namespace
