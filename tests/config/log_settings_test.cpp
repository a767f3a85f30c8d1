// The settings record: defaults, copies and its XML element.
#include "norvlogger/log_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "norvlogger/norv_xml.h"

namespace {

// An element as "Tag=text(child child ...)", children in document order.
std::string Render(CNorvXML& doc, _xmlNode* node) {
  // Builds the rendering depth first: own tag, then text, then the children by recursion. A filter
  // list of two comes out as "Filters(Filter=disk Filter=a<b&c)", so one string comparison checks
  // names, values, nesting and order together.
  std::string out = CNorvXML::GetNodeTag(node);
  // The text is an array that passes to the caller, hence the delete[] once it is copied. A null
  // result means no text, and then the "=" is left out too, as for "Filters", which has only child
  // elements.
  if (char* text = CNorvXML::GetNodeText(node)) {
    out += "=";
    out += text;
    delete[] text;
  }
  std::string kids;
  for (_xmlNode* c = doc.Children(node); c != nullptr; c = doc.Next(c)) {
    if (!kids.empty()) kids += " ";
    kids += Render(doc, c);
  }
  // A leaf gets no parentheses, so expected strings read "RollingDays=10" and not
  // "RollingDays=10()".
  return kids.empty() ? out : out + "(" + kids + ")";
}

// The nodes belong to the document, so the rendering has to be finished while doc is still alive;
// the returned string is independent of it. Text that does not parse gives a marker string, which
// then shows up in the failed comparison.
std::string RenderText(const std::string& xml) {
  CNorvXML doc;
  if (!doc.ReadMemory(xml.c_str(), static_cast<int>(xml.size()), nullptr))
    return "(not XML)";
  return Render(doc, doc.Root());
}

// The record's element as rendered text; "(failed)" when Serialize fails.
std::string Serialized(CLogSettings& settings) {
  // SerializeToMemory hands over an array that the caller frees with delete[], so the text is
  // copied into a string first. Rendering the parsed result instead of comparing raw XML keeps the
  // tests independent of escaping and layout.
  char* text = nullptr;
  if (!settings.SerializeToMemory(&text)) return "(failed)";
  std::string xml = text;
  delete[] text;
  return RenderText(xml);
}

// Copies the filters into strings so that they compare by content and not by pointer. It
// dereferences the list and builds a string from each entry, so neither the list nor an entry may
// be null.
std::vector<std::string> FilterTexts(const CLogSettings& settings) {
  std::vector<std::string> out;
  for (const char* f : *settings.Filters()) out.emplace_back(f);
  return out;
}

// Building a std::string from a null pointer is undefined, so an unset field becomes "(null)" and
// fails its comparison normally instead of ending the test run.
std::string Str(const char* text) { return text != nullptr ? text : "(null)"; }

// The children in the order they are written; a reordered writer breaks the comparison. Host name,
// server address, directory and filters do not appear, because unset texts and an empty list
// produce no element.
const char kDefaultChildren[] =
    "LogServerPort=8005 LogLevel=INFO MaxLogFileSize=100 RollingDays=10 "
    "LogObjType=LOGCONFIG ServerUsed=false";

// Unset texts are null, but the filter list exists from the start and is merely empty, so callers
// may dereference Filters() on a new record. The read path is the node path without its first
// name, joined by a dot.
TEST(LogSettingsTest, FreshRecordHasTheDefaultsAndPaths) {
  CLogSettings s;
  EXPECT_EQ(s.LogObjType(), LOGCONFIG);
  EXPECT_EQ(s.HostName(), nullptr);
  EXPECT_FALSE(s.ServerUsed());
  EXPECT_EQ(s.LogServerIP(), nullptr);
  EXPECT_EQ(s.LogServerPort(), 8005);
  EXPECT_EQ(s.LogLevel(), INFO);
  EXPECT_EQ(s.MaxLogFileSize(), 100);
  EXPECT_EQ(s.RollingDays(), 10);
  EXPECT_EQ(s.LogDir(), nullptr);
  ASSERT_NE(s.Filters(), nullptr);
  EXPECT_TRUE(s.Filters()->empty());

  EXPECT_STREQ(CLogSettings::NodeTag(), "LogSettings");
  EXPECT_STREQ(s.Tag(), "LogSettings");
  EXPECT_EQ(s.NodePath(),
            (std::vector<std::string>{"Configuration", "LogConfiguraton",
                                      "LogSettings"}));
  EXPECT_STREQ(s.ReadPath(), "LogConfiguraton.LogSettings");
}

TEST(LogSettingsTest, DefaultRecordSerializesToExactlyItsChildren) {
  CLogSettings s;
  EXPECT_EQ(Serialized(s),
            std::string("LogSettings(") + kDefaultChildren + ")");

  // LOGNOTEXT is a legal kind that has no text: its element is dropped and serializing still
  // succeeds. That differs from a kind outside the enumeration, which makes the whole call fail.
  s.LogObjType(LOGNOTEXT);
  EXPECT_EQ(Serialized(s),
            "LogSettings(LogServerPort=8005 LogLevel=INFO MaxLogFileSize=100 "
            "RollingDays=10 ServerUsed=false)");
  s.LogObjType(LOGMSG);
  EXPECT_NE(Serialized(s).find("LogObjType=LOGMSG"), std::string::npos);
}

TEST(LogSettingsTest, FullRecordSerializesInOrderAndReadsBack) {
  CLogSettings s;
  s.HostName("Line7");
  s.LogServerIP("10.0.0.5");
  s.LogServerPort(9000);
  s.LogLevel(ERROR);
  s.MaxLogFileSize(5);
  s.RollingDays(3);
  s.LogDir("D:/logs/line7");
  s.ServerUsed(true);
  // FilterList holds char*, so the literals need the cast. This is sound because the setter copies
  // the texts and neither writes to nor frees the ones passed in. The second filter contains XML
  // special characters to show that they survive writing and reading.
  CLogSettings::FilterList filters = {const_cast<char*>("disk"),
                                      const_cast<char*>("a<b&c")};
  s.Filters(&filters);
  EXPECT_EQ(
      Serialized(s),
      "LogSettings(HostName=Line7 LogServerIP=10.0.0.5 LogServerPort=9000 "
      "LogLevel=ERROR MaxLogFileSize=5 RollingDays=3 "
      "LogDir=D:/logs/line7 LogObjType=LOGCONFIG ServerUsed=true "
      "Filters(Filter=disk Filter=a<b&c))");

  char* text = nullptr;
  ASSERT_TRUE(s.SerializeToMemory(&text));
  CLogSettings back;
  // LOGCONFIG is the default kind, so the record starts with another one; otherwise the check
  // below would pass even if the element were never read.
  back.LogObjType(LOGMSG);
  EXPECT_TRUE(back.DeSerializeFromMemory(text));
  delete[] text;
  EXPECT_EQ(Str(back.HostName()), "Line7");
  EXPECT_EQ(Str(back.LogServerIP()), "10.0.0.5");
  EXPECT_EQ(back.LogServerPort(), 9000);
  EXPECT_EQ(back.LogLevel(), ERROR);
  EXPECT_EQ(back.MaxLogFileSize(), 5);
  EXPECT_EQ(back.RollingDays(), 3);
  EXPECT_EQ(Str(back.LogDir()), "D:/logs/line7");
  EXPECT_TRUE(back.ServerUsed());
  EXPECT_EQ(back.LogObjType(), LOGCONFIG);
  EXPECT_EQ(FilterTexts(back), (std::vector<std::string>{"disk", "a<b&c"}));
}

TEST(LogSettingsTest, NumbersBelowOneAreLeftOutAndReadBackAsDefaults) {
  // The last value is the smallest int, written as a subtraction because 2147483648 itself does
  // not fit an int.
  const int values[] = {0, -1, -2147483647 - 1};
  for (int v : values) {
    CLogSettings s;
    s.LogServerPort(v);
    s.MaxLogFileSize(v);
    s.RollingDays(v);
    EXPECT_EQ(Serialized(s),
              "LogSettings(LogLevel=INFO LogObjType=LOGCONFIG "
              "ServerUsed=false)")
        << v;
    // The values do not survive the round trip: a port of -1 writes no element, so the reading
    // record keeps its own default of 8005.
    char* text = nullptr;
    ASSERT_TRUE(s.SerializeToMemory(&text));
    CLogSettings back;
    EXPECT_TRUE(back.DeSerializeFromMemory(text));
    delete[] text;
    EXPECT_EQ(back.LogServerPort(), 8005);
    EXPECT_EQ(back.MaxLogFileSize(), 100);
    EXPECT_EQ(back.RollingDays(), 10);
  }
}

TEST(LogSettingsTest, SerializeFailsOnValuesWithoutText) {
  CLogSettings s;
  EXPECT_FALSE(s.Serialize(nullptr));
  s.LogLevel(static_cast<ELogLevel>(8));
  EXPECT_EQ(Serialized(s), "(failed)");
  // The level is made valid again so that the next failure can only come from the kind. OFF has a
  // text, unlike the value 8 above.
  s.LogLevel(OFF);
  EXPECT_NE(Serialized(s), "(failed)");
  s.LogObjType(static_cast<ELogObjType>(3));
  EXPECT_EQ(Serialized(s), "(failed)");
}

// Each document is read into a fresh record whose port is 1234 beforehand,
// so that the port shows whether an element before a failure was read.
struct ReadCase {
  const char* name;
  const char* children;  // inside <LogSettings>
  // The expected return value. The fields after it are compared even when this is false, because a
  // failed read keeps what it stored before the failure.
  bool ok;
  int port;
  ELogLevel level;
  int size;
  int days;
  ELogObjType kind;
  bool serverUsed;
};

// Reading goes through the children in order and stops at the first bad one: in the "LOUD" row the
// port 77 is already stored, while the RollingDays of 4 behind it is never reached and stays 10.
// Empty elements differ by field: an empty level is skipped, empty days are an error. 4294967297
// is 2^32 + 1 and would turn into port 1 if it were cut to 32 bits, so the row demands failure
// instead.
const ReadCase kReadCases[] = {
    {"size and days below one become one",
     "<MaxLogFileSize>0</MaxLogFileSize><RollingDays>-5</RollingDays>", true,
     1234, INFO, 1, 1, LOGCONFIG, false},
    {"level text without regard to case", "<LogLevel>warning</LogLevel>", true,
     1234, WARNING, 100, 10, LOGCONFIG, false},
    {"order does not matter, a later duplicate wins",
     "<RollingDays>4</RollingDays><LogServerPort>1</LogServerPort>"
     "<LogLevel>Fatal</LogLevel><LogServerPort>2</LogServerPort>",
     true, 2, FATAL, 100, 4, LOGCONFIG, false},
    {"unknown level fails after the port was read",
     "<LogServerPort>77</LogServerPort><LogLevel>LOUD</LogLevel>"
     "<RollingDays>4</RollingDays>",
     false, 77, INFO, 100, 10, LOGCONFIG, false},
    {"an empty level is skipped", "<LogLevel/><RollingDays>2</RollingDays>",
     true, 1234, INFO, 100, 2, LOGCONFIG, false},
    {"element names are case sensitive",
     "<loglevel>ERROR</loglevel><LOGSERVERPORT>1</LOGSERVERPORT>"
     "<logObjType>bad</logObjType><Rollingdays>x</Rollingdays>",
     true, 1234, INFO, 100, 10, LOGCONFIG, false},
    {"kind text without regard to case", "<LogObjType>logmsg</LogObjType>",
     true, 1234, INFO, 100, 10, LOGMSG, false},
    {"unknown kind fails", "<LogObjType>LOGNOTEXT</LogObjType>", false, 1234,
     INFO, 100, 10, LOGCONFIG, false},
    {"port that is no number fails", "<LogServerPort>80a</LogServerPort>",
     false, 1234, INFO, 100, 10, LOGCONFIG, false},
    {"port beyond 32 bits fails", "<LogServerPort>4294967297</LogServerPort>",
     false, 1234, INFO, 100, 10, LOGCONFIG, false},
    {"huge size fails",
     "<MaxLogFileSize>99999999999999999999999999</MaxLogFileSize>", false, 1234,
     INFO, 100, 10, LOGCONFIG, false},
    {"empty days fail", "<RollingDays></RollingDays>", false, 1234, INFO, 100,
     10, LOGCONFIG, false},
    {"blanks around a number are allowed",
     "<LogServerPort> 9001 </LogServerPort>", true, 9001, INFO, 100, 10,
     LOGCONFIG, false},
    {"a boolean reads back", "<ServerUsed>true</ServerUsed>", true, 1234, INFO,
     100, 10, LOGCONFIG, true},
    {"a text that is no boolean is no error",
     "<ServerUsed>maybe</ServerUsed><RollingDays>3</RollingDays>", true, 1234,
     INFO, 100, 3, LOGCONFIG, false},
    {"unknown elements are ignored", "<Extra>1</Extra><Filter>x</Filter>", true,
     1234, INFO, 100, 10, LOGCONFIG, false},
    {"an element without children fails", "", false, 1234, INFO, 100, 10,
     LOGCONFIG, false},
    {"text alone is no child element", "just text", false, 1234, INFO, 100, 10,
     LOGCONFIG, false},
};

TEST(LogSettingsTest, DeSerializeTable) {
  for (const ReadCase& c : kReadCases) {
    CLogSettings s;
    s.LogServerPort(1234);
    std::string xml =
        std::string("<LogSettings>") + c.children + "</LogSettings>";
    // These are expectations and not assertions, so one bad row does not hide the rest; the row's
    // name tells which one failed.
    EXPECT_EQ(s.DeSerializeFromMemory(xml.c_str()), c.ok) << c.name;
    EXPECT_EQ(s.LogServerPort(), c.port) << c.name;
    EXPECT_EQ(s.LogLevel(), c.level) << c.name;
    EXPECT_EQ(s.MaxLogFileSize(), c.size) << c.name;
    EXPECT_EQ(s.RollingDays(), c.days) << c.name;
    EXPECT_EQ(s.LogObjType(), c.kind) << c.name;
    EXPECT_EQ(s.ServerUsed(), c.serverUsed) << c.name;
  }
}

// An empty text element sets the field to null, whereas an element that is absent leaves the field
// as it was.
TEST(LogSettingsTest, TextsAreReplacedAndEmptyOnesClearTheField) {
  CLogSettings s;
  s.HostName("old");
  s.LogDir("old");
  s.LogServerIP("old");
  ASSERT_TRUE(s.DeSerializeFromMemory(
      "<LogSettings><HostName>Line7</HostName><LogDir/>"
      "<LogServerIP>1.2.3.4</LogServerIP></LogSettings>"));
  EXPECT_EQ(Str(s.HostName()), "Line7");
  EXPECT_EQ(s.LogDir(), nullptr);
  EXPECT_EQ(Str(s.LogServerIP()), "1.2.3.4");
}

TEST(LogSettingsTest, FiltersReplaceTheListAndSkipOtherChildren) {
  CLogSettings s;
  CLogSettings::FilterList old = {const_cast<char*>("old1"),
                                  const_cast<char*>("old2")};
  s.Filters(&old);
  // Kept to check below that reading refills the existing list object, so a pointer obtained from
  // Filters() still points to the record's list afterwards.
  CLogSettings::FilterList* list = s.Filters();

  // A document without "Filters" leaves the list alone.
  ASSERT_TRUE(s.DeSerializeFromMemory(
      "<LogSettings><RollingDays>2</RollingDays></LogSettings>"));
  EXPECT_EQ(FilterTexts(s), (std::vector<std::string>{"old1", "old2"}));

  ASSERT_TRUE(s.DeSerializeFromMemory(
      "<LogSettings><Filters><Filter>A</Filter><Other>B</Other>"
      "<Filter>C</Filter><Filter/></Filters>"
      "<RollingDays>7</RollingDays></LogSettings>"));
  EXPECT_EQ(FilterTexts(s), (std::vector<std::string>{"A", "C"}));
  // The siblings after "Filters" are still read, into the same list object.
  EXPECT_EQ(s.RollingDays(), 7);
  EXPECT_EQ(s.Filters(), list);

  // An empty "Filters" element clears the list, unlike a document without one, which left "old1"
  // and "old2" in place above.
  ASSERT_TRUE(s.DeSerializeFromMemory(
      "<LogSettings><Filters/><RollingDays>8</RollingDays></LogSettings>"));
  EXPECT_TRUE(s.Filters()->empty());
  EXPECT_EQ(s.RollingDays(), 8);
}

TEST(LogSettingsTest, EntitiesInADocumentAreNeverExpanded) {
  CLogSettings s;
  const char* xml =
      "<!DOCTYPE LogSettings [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<LogSettings><LogDir>&c;</LogDir><HostName>h&x;</HostName>"
      "</LogSettings>";
  // The result is deliberately not checked: rejecting the document and reading it without
  // expansion both pass. Expanded in full, c would be 16 times 16 copies of a's text, far more
  // than the 64 characters allowed here.
  s.DeSerializeFromMemory(xml);
  EXPECT_TRUE(s.LogDir() == nullptr || std::string(s.LogDir()).size() < 64);
  EXPECT_EQ(Str(s.HostName()).find("root"), std::string::npos);
}

TEST(LogSettingsTest, ACopyIsOfKindLogConfigAndOwnsItsTexts) {
  auto source = std::make_unique<CLogSettings>();
  source->LogObjType(LOGMSG);
  source->HostName("Line7");
  source->LogServerIP("10.0.0.5");
  source->LogDir("logs");
  source->LogServerPort(9000);
  source->LogLevel(DEBUG);
  source->MaxLogFileSize(7);
  source->RollingDays(2);
  source->ServerUsed(true);
  CLogSettings::FilterList filters = {const_cast<char*>("A"),
                                      const_cast<char*>("B")};
  source->Filters(&filters);

  CLogSettings copy(*source);
  CLogSettings assigned;
  assigned.LogDir("replaced");
  // Assignment takes over the kind LOGMSG, while the copy constructor above always yields
  // LOGCONFIG. It also has to replace the directory the target already holds.
  assigned = *source;
  EXPECT_EQ(copy.LogObjType(), LOGCONFIG);
  EXPECT_EQ(assigned.LogObjType(), LOGMSG);

  EXPECT_NE(copy.HostName(), source->HostName());
  EXPECT_NE(copy.Filters(), source->Filters());
  EXPECT_NE((*assigned.Filters())[0], (*source->Filters())[0]);
  // The source is destroyed before the values are compared, so a copy that merely shared its
  // pointers would now be reading freed memory.
  source.reset();

  for (const CLogSettings* s : {&copy, &assigned}) {
    EXPECT_EQ(Str(s->HostName()), "Line7");
    EXPECT_EQ(Str(s->LogServerIP()), "10.0.0.5");
    EXPECT_EQ(Str(s->LogDir()), "logs");
    EXPECT_EQ(s->LogServerPort(), 9000);
    EXPECT_EQ(s->LogLevel(), DEBUG);
    EXPECT_EQ(s->MaxLogFileSize(), 7);
    EXPECT_EQ(s->RollingDays(), 2);
    EXPECT_TRUE(s->ServerUsed());
    EXPECT_EQ(FilterTexts(*s), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s->NodePath().size(), 3u);
    EXPECT_STREQ(s->ReadPath(), "LogConfiguraton.LogSettings");
  }
  // The kinds still differ at this point, and the kind is part of the element, so they are made
  // equal before the two are compared.
  assigned.LogObjType(LOGCONFIG);
  EXPECT_EQ(Serialized(copy), Serialized(assigned));

  CLogSettings& self = assigned;
  // Assigning a record to itself must keep its contents; an assignment that released its texts
  // before copying them would lose "logs" and both filters.
  assigned = self;
  EXPECT_EQ(Str(assigned.LogDir()), "logs");
  EXPECT_EQ(FilterTexts(assigned), (std::vector<std::string>{"A", "B"}));
}

TEST(LogSettingsTest, SettersCopyAndInitRestoresTheDefaults) {
  CLogSettings s;
  s.HostName("Line7");
  s.LogDir("logs");
  // The setter has to copy the new text before it frees the old one, since here both are the same
  // memory.
  s.LogDir(s.LogDir());  // its own storage
  EXPECT_EQ(Str(s.LogDir()), "logs");
  s.LogServerIP("host");
  s.LogServerIP(nullptr);
  EXPECT_EQ(s.LogServerIP(), nullptr);
  // The null entry is skipped, so the record ends up with one filter, held in storage of its own.
  CLogSettings::FilterList filters = {const_cast<char*>("A"), nullptr};
  s.Filters(&filters);
  EXPECT_EQ(FilterTexts(s), (std::vector<std::string>{"A"}));
  EXPECT_NE((*s.Filters())[0], filters[0]);
  // Passing the record its own list must not empty it, which clearing before copying would do.
  s.Filters(s.Filters());
  EXPECT_EQ(FilterTexts(s), (std::vector<std::string>{"A"}));

  s.LogObjType(LOGMSG);
  s.LogServerPort(1);
  s.LogLevel(OFF);
  s.ServerUsed(true);
  // Init keeps the host name and resets the rest, including the directory and the filters, so the
  // final element is the default one with HostName in front.
  s.Init();
  EXPECT_EQ(Str(s.HostName()), "Line7");
  EXPECT_EQ(s.LogObjType(), LOGCONFIG);
  EXPECT_EQ(s.LogDir(), nullptr);
  EXPECT_EQ(s.LogServerPort(), 8005);
  EXPECT_EQ(s.LogLevel(), INFO);
  EXPECT_FALSE(s.ServerUsed());
  EXPECT_TRUE(s.Filters()->empty());
  EXPECT_EQ(Serialized(s), std::string("LogSettings(HostName=Line7 ") +
                               kDefaultChildren + ")");
}

}  // namespace
