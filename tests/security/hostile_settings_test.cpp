// Settings files made to hurt the reader: an entity bomb, external entities
// and an external DTD (named by a FIFO, which no reader could open without
// hanging), nesting 300 deep, a 20 MB text node. Each is refused in bounded
// time and memory, prints nothing and opens no other file; a logger that
// finds such a file as its "Default" settings still logs to "Log/".

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "faults/output_capture.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/norvlogger_c.h"
#include "support/temp_dir.h"

namespace {

using norvtest::ReadFile;
using norvtest::WriteFile;

const char kSecret[] = "SECRET-MARK-7731";

// A settings document whose LogSettings element holds `logDir` inside its
// LogDir element, after `prolog` (a DOCTYPE, say).
std::string Document(const std::string& prolog, const std::string& logDir) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
         "<Configuration><LogConfiguraton><LogSettings>"
         "<HostName>Default</HostName><LogLevel>DEBUG</LogLevel>"
         "<LogDir>" +
         logDir + "</LogDir></LogSettings></LogConfiguraton></Configuration>\n";
}

std::string Laughs() {
  std::string dtd = "<!DOCTYPE Configuration [<!ENTITY l0 \"lollollollol\">";
  for (int i = 1; i <= 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  return Document(dtd + "]>", "&l10;");
}

std::string Nested(int depth) {
  std::string inner;
  for (int i = 0; i < depth; ++i) inner += "<d>";
  for (int i = 0; i < depth; ++i) inner += "</d>";
  return Document("", inner);
}

enum class Kind { kLaughs, kEntity, kParameter, kDtd, kDeep, kBig };

struct HostileCase {
  const char* name;
  Kind kind;
};

long PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class HostileSettingsTest : public norvtest::TempDirTest,
                            public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fifo_ = Dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    WriteFile("secret.txt", kSecret);
    const std::string fifoUri = "file://" + fifo_;
    const std::string secretUri = "file://" + Dir() + "/secret.txt";
    switch (GetParam().kind) {
      case Kind::kLaughs:
        text_ = Laughs();
        break;
      case Kind::kEntity:
        text_ =
            Document("<!DOCTYPE Configuration [<!ENTITY a SYSTEM \"" + fifoUri +
                         "\"><!ENTITY b SYSTEM \"" + secretUri + "\">]>",
                     "&a;&b;");
        break;
      case Kind::kParameter:
        text_ = Document("<!DOCTYPE Configuration [<!ENTITY % p SYSTEM \"" +
                             fifoUri + "\">%p;]>",
                         "Log");
        break;
      case Kind::kDtd:
        text_ = Document("<!DOCTYPE Configuration SYSTEM \"" + fifoUri + "\">",
                         "Log");
        break;
      case Kind::kDeep:
        text_ = Nested(300);
        break;
      case Kind::kBig:
        text_ = Document("", std::string(20 << 20, 'd'));
        break;
    }
  }

  // Nobody opened the FIFO: a writer that does not wait finds no reader.
  // (If the parser were stuck opening it, this also frees it.)
  void ExpectFifoUnopened() {
    int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(fd, 0) << "the FIFO named by the document was opened";
    if (fd >= 0) close(fd);
  }

  // What a loaded record holds may be anything but the hostile text.
  static void ExpectRefused(const CLogSettings& settings) {
    const char* dir = settings.LogDir();
    if (dir != nullptr) {
      EXPECT_LT(std::strlen(dir), 4096u);
      EXPECT_EQ(std::strstr(dir, kSecret), nullptr);
      EXPECT_EQ(std::strstr(dir, "lol"), nullptr);
    }
  }

  std::string fifo_;
  std::string text_;
};

TEST_P(HostileSettingsTest, LoadIsRefusedBoundedAndSilent) {
  WriteFile("hostile.config", text_);
  const long before = PeakRssMb();
  norvtest::OutputCapture output;
  auto settings = std::make_shared<CLogSettings>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread loader([settings, done] {
    CLogConfiguration::LoadConfig("hostile.config", settings.get());
    *done = true;
  });
  const bool ended =
      norvtest::WaitFor([&] { return done->load(); }, std::chrono::seconds(20));
  ExpectFifoUnopened();
  loader.join();
  EXPECT_EQ(output.Finish(), "");
  EXPECT_TRUE(ended) << "the load took more than 20 s";
  EXPECT_LT(PeakRssMb() - before, 400) << "MB more at the peak";
  ExpectRefused(*settings);
}

TEST_P(HostileSettingsTest, LoggerStillLogsUnderLog) {
  ASSERT_EQ(mkdir("LogConfigs", 0755), 0);
  WriteFile("LogConfigs/Default.config", text_);
  norvtest::OutputCapture output;
  std::atomic<bool> done{false};
  std::thread host([&] {
    WriteLog("Hostile", "still logging", WARNING);
    LogFree();
    done = true;
  });
  const bool ended =
      norvtest::WaitFor([&] { return done.load(); }, std::chrono::seconds(30));
  ExpectFifoUnopened();
  host.join();
  EXPECT_EQ(output.Finish(), "");
  EXPECT_TRUE(ended);
  EXPECT_NE(ReadFile(norvtest::TodaysLogPath()).find("still logging"),
            std::string::npos);
}

const HostileCase kCases[] = {
    {"EntityBomb", Kind::kLaughs},
    {"ExternalEntities", Kind::kEntity},
    {"ExternalParameterEntity", Kind::kParameter},
    {"ExternalDtd", Kind::kDtd},
    {"Nesting300Deep", Kind::kDeep},
    {"TextNodeOf20MB", Kind::kBig},
};

INSTANTIATE_TEST_SUITE_P(Documents, HostileSettingsTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
