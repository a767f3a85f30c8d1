// A host application that logs from several threads through the flat C
// functions and the class-level writes, changes settings while it runs,
// frees the logger and shows what the library wrote. Run it in an empty
// directory: the library makes "LogConfigs/" and "Log/" there. With
// `--server ADDRESS PORT` it then points the host name "Line7" at that log
// server and logs there too.
#include <norvlogger/norvlogger.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void Step(const std::string& text) { std::cout << "* " << text << "\n"; }

void Config(const char* key, const char* value) {
  bool accepted = SetConfig(key, value);
  std::cout << "    SetConfig(\"" << key << "\", \"" << value << "\") -> "
            << (accepted ? "accepted" : "refused") << "\n";
}

// One worker: a flat write, a class-level write with a format, and a
// class-level hex dump of a few bytes.
void Worker(int id) {
  char text[64];
  std::snprintf(text, sizeof(text), "worker %d started", id);
  WriteLog("Worker", text, NORVLOG_LEVEL_INFO);
  CNorvLogger::WriteLog("Worker", INFO, OPERATION, "worker %d read %d items",
                        id, 10 * id);
  const unsigned char bytes[3] = {0x01, static_cast<unsigned char>(id), 0xFF};
  CNorvLogger::WriteLog("Worker", INFO, COMMUNICATION, Binary, 0, 3u,
                        reinterpret_cast<const char*>(bytes), "frame ");
}

std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const char* serverAddress = nullptr;
  const char* serverPort = nullptr;
  if (argc == 4 && std::string(argv[1]) == "--server") {
    serverAddress = argv[2];
    serverPort = argv[3];
  } else if (argc != 1) {
    std::cerr << "usage: example_host [--server ADDRESS PORT]\n";
    return 2;
  }
  std::cout << "Working in " << fs::current_path().string() << "\n\n";

  Step("four threads log through WriteLog and the class-level writes");
  std::vector<std::thread> workers;
  for (int id = 1; id <= 4; ++id) workers.emplace_back(Worker, id);
  for (std::thread& t : workers) t.join();

  Step("least level WARNING, then an INFO line and a WARNING line");
  Config("LogLevel", "WARNING");
  WriteLog("Main", "an INFO line, below the least level", NORVLOG_LEVEL_INFO);
  WriteLogEx("Main", "a WARNING line, at the least level",
             NORVLOG_LEVEL_WARNING, 0, NORVLOG_CATALOG_RUNNING, 0);
  Config("LogLevel", "warning");  // level names are exact capitals

  Step("filter \"pump\" (messages must hold that text), then two ERROR lines");
  Config("Filter", "pump");
  CNorvLogger::WriteLog("Plant", ERROR, OPERATION, -3, "pump %d pressure high", 2);
  CNorvLogger::WriteLog("Plant", ERROR, OPERATION, -4, "valve %d closed", 5);

  Step("host name \"Line7\": its first change makes LogConfigs/Line7.config");
  Config("HostName", "Line7");
  Config("RollingDays", "30");
  WriteLog("Line7", "a pump line logged under the host name Line7",
           NORVLOG_LEVEL_ERROR);
  Config("ServerPort", "0");  // refused: a port must be a number other than 0

  if (serverAddress != nullptr) {
    Step("host \"Line7\" uses the log server; the writer starts a status "
         "monitor and sends once it has answered");
    Config("LogServerIP", serverAddress);
    Config("ServerPort", serverPort);
    Config("ServerUsed", "true");
    std::vector<std::thread> senders;
    for (int id = 1; id <= 2; ++id) {
      senders.emplace_back([id] {
        for (int n = 1; n <= 3; ++n) {
          CNorvLogger::WriteLog("Sender", WARNING, COMMUNICATION,
                                "pump %d report %d to the server", id, n);
        }
      });
    }
    for (std::thread& t : senders) t.join();
  }

  Step("LogFree: every queued record is written before it returns");
  LogFree();

  std::cout << "\nSettings files under LogConfigs/:\n";
  for (const fs::path& file : FilesUnder("LogConfigs")) {
    std::cout << "--- " << file.string() << "\n";
    for (const std::string& line : Lines(file)) std::cout << "    " << line << "\n";
  }

  std::cout << "\nLog files under Log/:\n";
  size_t total = 0;
  for (const fs::path& file : FilesUnder("Log")) {
    std::vector<std::string> lines = Lines(file);
    std::cout << "--- " << file.string() << " (" << lines.size() << " lines)\n";
    for (const std::string& line : lines) std::cout << "    " << line << "\n";
    total += lines.size();
  }
  std::cout << "\n" << total << " lines written in all.\n";
  return total > 0 ? 0 : 1;
}
