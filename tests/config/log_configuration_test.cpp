// The settings file store: paths, saving into and loading from documents.
#include "norvlogger/log_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/norv_xml.h"
#include "norvlogger/write_log_thread.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

namespace fs = std::filesystem;

// Relative on purpose: it resolves against the working directory that Entries also lists.
const char kFile[] = "LogConfigs/Line7.config";

// An element as "Tag=text(child child ...)", children in document order.
std::string Render(CNorvXML& doc, _xmlNode* node) {
  // <A>x<B/></A> renders as "A=x(B)". Attributes and comments don't show, so tests that care about
  // them search the raw file.
  std::string out = CNorvXML::GetNodeTag(node);
  if (char* text = CNorvXML::GetNodeText(node)) {
    out += "=";
    out += text;
    delete[] text;
  }
  std::string kids;
  // Next gets c explicitly because the recursive call moves the document's cursor down into c's
  // children; continuing from the cursor would lose the place.
  for (_xmlNode* c = doc.Children(node); c != nullptr; c = doc.Next(c)) {
    if (!kids.empty()) kids += " ";
    kids += Render(doc, c);
  }
  return kids.empty() ? out : out + "(" + kids + ")";
}

// The document of a file, rendered; "(not XML)" when it does not parse.
std::string Tree(const std::string& path) {
  std::string xml = norvtest::ReadFile(path);
  CNorvXML doc;
  if (!doc.ReadMemory(xml.c_str(), static_cast<int>(xml.size()), nullptr))
    return "(not XML)";
  return Render(doc, doc.Root());
}

// The element name LogConfiguraton is spelled as the files hold it. Correcting it here would break
// the comparisons.
std::string Wrap(const std::string& settings) {
  return "Configuration(LogConfiguraton(" + settings + "))";
}

// Building a std::string from null is undefined, and "(null)" keeps a missing value apart from an
// empty one in failure messages.
std::string Str(const char* text) { return text != nullptr ? text : "(null)"; }

// The element of a record with RollingDays 3, saved through the store (no
// kind) and directly (with its kind).
const char kSaved[] =
    "LogSettings(LogServerPort=8005 LogLevel=INFO MaxLogFileSize=100 "
    "RollingDays=3 ServerUsed=false)";
// Differs from kSaved only by LogObjType, which stands between RollingDays and ServerUsed; Render
// keeps document order, so the position is tested as well.
const char kSavedWithKind[] =
    "LogSettings(LogServerPort=8005 LogLevel=INFO MaxLogFileSize=100 "
    "RollingDays=3 LogObjType=LOGCONFIG ServerUsed=false)";

class LogConfigurationTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    norvtest::TempDirTest::SetUp();
    // Three differs from the default of 10, so a test can tell the record's own value from a
    // default.
    record_.RollingDays(3);
  }

  // Puts a file with the given bytes at kFile, replacing what an earlier step left there.
  void Place(const std::string& text) {
    fs::create_directories("LogConfigs");
    norvtest::WriteFile(kFile, text);
  }

  // Every entry below the working directory.
  static std::vector<std::string> Entries() {
    std::vector<std::string> out;
    // A directory is listed before its contents, but the order among siblings is unspecified.
    // Comparing the list as a whole works for a single file in a single directory.
    for (const auto& e : fs::recursive_directory_iterator("."))
      out.push_back(e.path().string());
    return out;
  }

  CLogSettings record_;
};

TEST_F(LogConfigurationTest, SaveBuildsAWellFormedUtf8DocumentInAFreshDir) {
  record_.HostName("Default");
  // Two-byte and three-byte UTF-8 characters, to show that they reach the file as they are and not
  // as character references or damaged bytes.
  record_.LogDir("Z\xC3\xBCrich/\xE6\x97\xA5\xE5\xBF\x97");  // Zürich/日志
  ASSERT_TRUE(
      CLogConfiguration::SaveConfig(&record_, "LogConfigs/Default.config"));
  // The store leaves the kind out of the file, so the record must have it back once the save
  // returns.
  EXPECT_EQ(record_.LogObjType(), LOGCONFIG);
  EXPECT_EQ(Tree("LogConfigs/Default.config"),
            Wrap("LogSettings(HostName=Default LogServerPort=8005 "
                 "LogLevel=INFO MaxLogFileSize=100 RollingDays=3 "
                 "LogDir=Z\xC3\xBCrich/\xE6\x97\xA5\xE5\xBF\x97 "
                 "ServerUsed=false)"));
  std::string text = norvtest::ReadFile("LogConfigs/Default.config");
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  // Only the file itself: no temporary file is left beside it.
  EXPECT_EQ(Entries(), (std::vector<std::string>{
                           "./LogConfigs", "./LogConfigs/Default.config"}));

  // xmllint gives a second opinion from outside the process. The skip ends the test, so it comes
  // after the checks that need no tool.
  if (!norvtest::FileExists("/usr/bin/xmllint")) {
    GTEST_SKIP() << "xmllint is not installed";
  }
  EXPECT_EQ(std::system("/usr/bin/xmllint --noout LogConfigs/Default.config"),
            0);
}

TEST_F(LogConfigurationTest, TheStoreWritesNoKindAndRestoresIt) {
  // Directly, the record writes its kind.
  ASSERT_TRUE(record_.SerializeToFile(kFile));
  // This file, with the kind in it, is the starting point of the next save, which has to remove
  // LogObjType and not merely leave it unwritten.
  EXPECT_EQ(Tree(kFile), Wrap(kSavedWithKind));

  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));
  EXPECT_EQ(Tree(kFile), Wrap(kSaved));
  EXPECT_EQ(record_.LogObjType(), LOGCONFIG);

  // Also when the save fails.
  Place("<Other/>");
  // A document with another root is refused, which gives a failure after the record has been
  // handed over.
  EXPECT_FALSE(CLogConfiguration::SaveConfig(&record_, kFile));
  EXPECT_EQ(record_.LogObjType(), LOGCONFIG);

  // Another kind is written as it is.
  record_.LogObjType(LOGMSG);
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, "LogConfigs/M.config"));
  // Only LOGCONFIG is left out; dropping LOGMSG as well would lose information on the next load.
  EXPECT_NE(Tree("LogConfigs/M.config").find("LogObjType=LOGMSG"),
            std::string::npos);
  EXPECT_EQ(record_.LogObjType(), LOGMSG);

  // Null arguments are refused on both sides, for the record and for the path.
  EXPECT_FALSE(CLogConfiguration::SaveConfig(nullptr, kFile));
  EXPECT_FALSE(CLogConfiguration::LoadConfig(kFile, nullptr));
  EXPECT_FALSE(CLogConfiguration::SaveConfig(&record_, nullptr));
  EXPECT_FALSE(CLogConfiguration::LoadConfig(nullptr, &record_));
}

TEST_F(LogConfigurationTest, SaveKeepsEverythingElseInItsPlace) {
  // The old LogSettings holds an element of its own, Own, and has neighbours on both sides. A
  // second LogConfiguraton checks that only the first is used.
  Place(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Configuration>\n"
      "  <!-- kept -->\n"
      "  <Before a=\"1\">x</Before>\n"
      "  <LogConfiguraton>\n"
      "    <First/>\n"
      "    <LogSettings><RollingDays>9</RollingDays><Own>o</Own>"
      "</LogSettings>\n"
      "    <Last>y</Last>\n"
      "  </LogConfiguraton>\n"
      "  <LogConfiguraton><Second/></LogConfiguraton>\n"
      "  <After/>\n"
      "</Configuration>\n");
  // LogSettings is replaced as a whole, so Own is gone, while First and Last still surround it.
  // The indentation of the input doesn't show as text because the parse options drop blank nodes.
  const std::string expected = std::string("Configuration(Before=x ") +
                               "LogConfiguraton(First " + kSaved +
                               " Last=y) LogConfiguraton(Second) After)";
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));
  EXPECT_EQ(Tree(kFile), expected);
  // Saving again must replace the element just written and not add a second one.
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));
  EXPECT_EQ(Tree(kFile), expected);
  std::string text = norvtest::ReadFile(kFile);
  // Render shows neither comments nor attributes, so these are looked up in the raw text.
  EXPECT_NE(text.find("<!-- kept -->"), std::string::npos);
  EXPECT_NE(text.find("<Before a=\"1\">x</Before>"), std::string::npos);
}

TEST_F(LogConfigurationTest, SaveAppendsMissingElementsOrRebuildsTheFile) {
  std::string deep;
  // Opens 100,000 elements and closes none, which is far deeper than the parser accepts.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Two outcomes: a document that parses keeps its elements and gets the missing ones appended
  // after them, and a text that doesn't parse is replaced by a new document. That is why A and X
  // survive while the cut-off document leaves no trace.
  const Case cases[] = {
      {"no LogConfiguraton", "<Configuration><A/></Configuration>",
       std::string("Configuration(A LogConfiguraton(") + kSaved + "))"},
      {"no LogSettings",
       "<Configuration><LogConfiguraton><X/></LogConfiguraton><B/>"
       "</Configuration>",
       std::string("Configuration(LogConfiguraton(X ") + kSaved + ") B)"},
      {"a bare root", "<Configuration/>", Wrap(kSaved)},
      {"an empty file", "", Wrap(kSaved)},
      {"text that is no XML", "LogLevel=INFO\n", Wrap(kSaved)},
      {"a cut-off document", "<Configuration><LogConfiguraton><LogSet",
       Wrap(kSaved)},
      {"nesting beyond the parser's limit", deep, Wrap(kSaved)},
  };
  for (const Case& c : cases) {
    Place(c.before);
    EXPECT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile)) << c.name;
    EXPECT_EQ(Tree(kFile), c.after) << c.name;
  }
}

TEST_F(LogConfigurationTest, SaveIntoAnotherDocumentFailsAndKeepsTheFile) {
  // Both documents are well formed but have a root other than Configuration. Unlike text that is
  // no XML, they belong to something else and must not be rebuilt.
  const char* documents[] = {
      "<Other><LogConfiguraton><LogSettings/></LogConfiguraton></Other>",
      "<LogSettings><RollingDays>5</RollingDays></LogSettings>",
  };
  for (const char* document : documents) {
    Place(document);
    EXPECT_FALSE(CLogConfiguration::SaveConfig(&record_, kFile)) << document;
    // Compares bytes and not the rendered tree, so even a rewrite with equal content would fail.
    EXPECT_EQ(norvtest::ReadFile(kFile), document);
  }
  // A directory that cannot be made.
  norvtest::WriteFile("Blocked", "file");
  // Blocked is a regular file, so no directory of that name can be made; the file itself must stay
  // as it was.
  EXPECT_FALSE(CLogConfiguration::SaveConfig(&record_, "Blocked/x.config"));
  EXPECT_EQ(norvtest::ReadFile("Blocked"), "file");
}

TEST_F(LogConfigurationTest, LoadOfAMissingFileCreatesItFirst) {
  // Left at its defaults, so the created file shows them: port 8005, level INFO, size 100 and 10
  // rolling days.
  CLogSettings fresh;
  ASSERT_TRUE(CLogConfiguration::LoadConfig(kFile, &fresh));
  // A file created by a load contains LogObjType, unlike one written by SaveConfig.
  EXPECT_EQ(Tree(kFile),
            Wrap("LogSettings(LogServerPort=8005 LogLevel=INFO "
                 "MaxLogFileSize=100 RollingDays=10 LogObjType=LOGCONFIG "
                 "ServerUsed=false)"));
  EXPECT_EQ(fresh.RollingDays(), 10);
  EXPECT_EQ(fresh.LogObjType(), LOGCONFIG);

  // The record's current settings, not the defaults, go into the file.
  ASSERT_TRUE(CLogConfiguration::LoadConfig("LogConfigs/B.config", &record_));
  EXPECT_EQ(Tree("LogConfigs/B.config"), Wrap(kSavedWithKind));
  // Loading back the file just created must not reset the record to defaults.
  EXPECT_EQ(record_.RollingDays(), 3);
}

TEST_F(LogConfigurationTest, LoadReadsBackWhatASaveWrote) {
  // Values that differ from the defaults, so a field that isn't read back shows up as a mismatch.
  record_.HostName("FromTheFile");
  record_.LogServerIP("10.1.2.3");
  record_.LogServerPort(7001);
  record_.LogLevel(WARNING);
  record_.ServerUsed(true);
  record_.LogDir("logs");
  CLogSettings::FilterList filters = {const_cast<char*>("A"),
                                      const_cast<char*>("C")};
  record_.Filters(&filters);
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));

  CLogSettings loaded;
  // Set to a kind that SaveConfig would have written, to see whether a file without one overwrites
  // it.
  loaded.LogObjType(LOGMSG);
  ASSERT_TRUE(CLogConfiguration::LoadConfig(kFile, &loaded));
  EXPECT_EQ(Str(loaded.HostName()), "FromTheFile");
  EXPECT_EQ(Str(loaded.LogServerIP()), "10.1.2.3");
  EXPECT_EQ(loaded.LogServerPort(), 7001);
  EXPECT_EQ(loaded.LogLevel(), WARNING);
  EXPECT_EQ(loaded.RollingDays(), 3);
  EXPECT_TRUE(loaded.ServerUsed());
  EXPECT_EQ(Str(loaded.LogDir()), "logs");
  // ASSERT, because the next line indexes the list.
  ASSERT_EQ(loaded.Filters()->size(), 2u);
  EXPECT_STREQ((*loaded.Filters())[1], "C");
  // The file holds no kind; the record keeps its own.
  EXPECT_EQ(loaded.LogObjType(), LOGMSG);
  EXPECT_EQ(record_.LogObjType(), LOGCONFIG);
}

TEST_F(LogConfigurationTest, LoadOfBadFiles) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    // Empty: the file stays as it was.
    std::string after;
  };
  // Three outcomes: text that is no XML is rebuilt, a Configuration without settings is completed,
  // and the rest fail with the file unchanged. An empty file fails here although SaveConfig
  // accepts one. 99999999999 is above the 32-bit maximum of 2147483647, so the whole load fails.
  const Case cases[] = {
      {"an empty file", "", false, ""},
      {"text that is no XML", "garbage", true, Wrap(kSavedWithKind)},
      {"no settings element", "<Configuration><Keep>k</Keep></Configuration>",
       true,
       std::string("Configuration(Keep=k LogConfiguraton(") + kSavedWithKind +
           "))"},
      {"a settings element without children",
       "<Configuration><LogConfiguraton><LogSettings/></LogConfiguraton>"
       "</Configuration>",
       false, ""},
      {"a number beyond 32 bits",
       "<Configuration><LogConfiguraton><LogSettings><RollingDays>"
       "99999999999</RollingDays></LogSettings></LogConfiguraton>"
       "</Configuration>",
       false, ""},
      {"another root without the element", "<Other><A/></Other>", false, ""},
      {"the settings element alone",
       "<LogSettings><RollingDays>5</RollingDays></LogSettings>", false, ""},
  };
  for (const Case& c : cases) {
    Place(c.text);
    CLogSettings loaded;
    // Makes a rebuilt file equal kSavedWithKind, which has RollingDays 3.
    loaded.RollingDays(3);
    EXPECT_EQ(CLogConfiguration::LoadConfig(kFile, &loaded), c.ok) << c.name;
    if (c.after.empty()) {
      // Raw bytes, because a refused load must not touch the file at all.
      EXPECT_EQ(norvtest::ReadFile(kFile), c.text) << c.name;
    } else {
      EXPECT_EQ(Tree(kFile), c.after) << c.name;
    }
  }

  // The settings below another root are still found by their read path.
  Place(
      "<Other><LogConfiguraton><LogSettings><RollingDays>6</RollingDays>"
      "</LogSettings></LogConfiguraton></Other>");
  CLogSettings loaded;
  EXPECT_TRUE(CLogConfiguration::LoadConfig(kFile, &loaded));
  // Six is neither the default of 10 nor the 3 used above, so it can only come from the file.
  EXPECT_EQ(loaded.RollingDays(), 6);
}

// Settings kept in one place and linked in, with a mode that keeps them
// private: a save updates the file the link names and leaves both alone.
TEST_F(LogConfigurationTest, SaveThroughALinkKeepsTheLinkAndTheMode) {
  fs::create_directories("LogConfigs");
  fs::create_directories("shared");
  norvtest::WriteFile("shared/Line7.config",
                      "<Configuration><Keep>k</Keep></Configuration>");
  ASSERT_EQ(chmod("shared/Line7.config", 0600), 0);
  // A relative link target is resolved from the link's own directory, so ../shared leads from
  // LogConfigs to the shared directory.
  ASSERT_EQ(symlink("../shared/Line7.config", kFile), 0);
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));
  struct stat st;
  // lstat looks at the link itself and stat at the file behind it. A save that renamed a new file
  // over the link would leave a regular file here and the shared one unchanged.
  ASSERT_EQ(lstat(kFile, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("shared/Line7.config", &st), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      Tree("shared/Line7.config"),
      std::string("Configuration(Keep=k LogConfiguraton(") + kSaved + "))");
  CLogSettings loaded;
  EXPECT_TRUE(CLogConfiguration::LoadConfig(kFile, &loaded));
  EXPECT_EQ(loaded.RollingDays(), 3);
}

TEST_F(LogConfigurationTest, LoadExpandsNoEntitiesAndFetchesNothing) {
  // A real, readable file, so a parser that resolved the external entity would have SECRET to
  // show.
  norvtest::WriteFile("secret.txt", "SECRET");
  std::string secret = "file://" + Dir() + "/secret.txt";
  Place(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE Configuration SYSTEM \"http://127.0.0.1:9/none.dtd\" [\n"
      "<!ENTITY s SYSTEM \"" +
      secret +
      "\">\n"
      "<!ENTITY a \"inner\">\n"
      "]>\n"
      "<Configuration><LogConfiguraton><LogSettings>"
      "<LogDir>x&a;</LogDir><HostName>h&s;</HostName>"
      "<RollingDays>4</RollingDays>"
      "</LogSettings></LogConfiguraton></Configuration>\n");
  CLogSettings loaded;
  ASSERT_TRUE(CLogConfiguration::LoadConfig(kFile, &loaded));
  EXPECT_EQ(loaded.RollingDays(), 4);
  // The text stops where the reference stands: GetNodeText collects text and CDATA children only,
  // so LogDir is "x" and not "xinner".
  EXPECT_EQ(Str(loaded.LogDir()), "x");
  EXPECT_EQ(Str(loaded.HostName()), "h");

  // A save keeps the references as references.
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&loaded, kFile));
  // Searches the raw file, so the secret would be noticed wherever it had ended up.
  EXPECT_EQ(norvtest::ReadFile(kFile).find("SECRET"), std::string::npos);
}

TEST_F(LogConfigurationTest, AnEntityBombStaysSmall) {
  std::string bomb =
      "<!DOCTYPE Configuration [\n"
      "<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n";
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  // Each of the eight further entities refers ten times to the one before it, so expanding &i; in
  // full would give 10^8 copies of a.
  for (int i = 1; i < 9; ++i) {
    bomb += std::string("<!ENTITY ") + names[i] + " \"";
    for (int k = 0; k < 10; ++k) bomb += std::string("&") + names[i - 1] + ";";
    bomb += "\">\n";
  }
  bomb +=
      "]>\n<Configuration><LogConfiguraton><LogSettings><LogDir>&i;</LogDir>"
      "</LogSettings></LogConfiguraton></Configuration>\n";
  Place(bomb);
  // The parser refuses the document (so the load rebuilds it) or keeps the
  // reference unexpanded: either way the text stays small.
  ASSERT_TRUE(CLogConfiguration::LoadConfig(kFile, &record_));
  // Holds on both paths: the record had no LogDir to write into a rebuilt file, and an unexpanded
  // reference counts as no text.
  EXPECT_EQ(record_.LogDir(), nullptr);
  EXPECT_EQ(record_.RollingDays(), 3);
  EXPECT_LT(norvtest::ReadFile(kFile).size(), 4096u);
}

TEST_F(LogConfigurationTest, PathsAreFormedOnlyFromPlainHostNames) {
  // A marker value: a refused name must leave the output path alone, so it should still be here
  // afterwards.
  std::string path = "untouched";
  // Null stands for the default host and is accepted, while the empty string in the list below is
  // refused.
  EXPECT_TRUE(CLogSettings::ConfigFilePath(nullptr, path));
  EXPECT_EQ(path, "LogConfigs/Default.config");
  // Spaces and dots inside a name are fine; only the names "." and ".." as a whole are refused
  // below.
  EXPECT_TRUE(CLogSettings::ConfigFilePath("Line 7.a", path));
  EXPECT_EQ(path, "LogConfigs/Line 7.a.config");

  CWriteLogThread writer("paths", LOGHOST_CLIENT);
  const std::string tooLong(201, 'x');
  // Covers both kinds of slash, a colon, control characters, the empty name, the dot names and one
  // of 201 characters: names that could lead out of LogConfigs or make no usable file name.
  const char* names[] = {"../Escape", "a/b",        "/tmp/abs", "a\\b",
                         "..\\up",    "C:Default",  ":",        "LogConfigs/",
                         "",          ".",          "..",       "tab\there",
                         "bell\x07",  tooLong.c_str()};
  for (const char* name : names) {
    path = "untouched";
    EXPECT_FALSE(CLogSettings::IsPlainHostName(name)) << name;
    EXPECT_FALSE(CLogSettings::ConfigFilePath(name, path)) << name;
    EXPECT_EQ(path, "untouched") << name;

    CLogSettings settings;
    settings.HostName(name);
    EXPECT_EQ(writer.WriteConfigToFile(&settings), -1) << name;
    // Gives no result to check here; the test on Entries at the end shows whether it created a
    // file.
    CWriteLogThreadTestPeer::UpdateConfig(writer, name);
  }
  // One check after the loop covers the writes tried for all names, directories included.
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LogConfigurationTest, ConcurrentSavesAndLoadsAlwaysSeeAWholeFile) {
  // The file must exist before the threads start; a loader that found none would create it from
  // its own default settings.
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&record_, kFile));
  // Atomic because four threads count into it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        CLogSettings s;
        // Threads 0 and 2 save, 1 and 3 load, 25 times each. The port changes with each round so
        // that the file's content does too, while RollingDays stays 3.
        if (t % 2 == 0) {
          s.RollingDays(3);
          s.LogServerPort(1000 + i);
          if (!CLogConfiguration::SaveConfig(&s, kFile)) ++failures;
        } else {
          if (!CLogConfiguration::LoadConfig(kFile, &s) ||
              s.RollingDays() != 3) {
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // "Configuration(" has 14 characters, so a match at 14 means that LogConfiguraton is the root's
  // first child and starts with LogSettings.
  EXPECT_EQ(Tree(kFile).find("LogConfiguraton(LogSettings("), 14u);
}

}  // namespace
