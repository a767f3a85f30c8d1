// norvlog: logs messages through the library's flat interface from the
// command line or from standard input, and applies run-time settings.
//
//   norvlog [-H HOST] [-c CLASS] [-l LEVEL] [-k CATALOG] [-e CODE] [MESSAGE...]
//   norvlog [-H HOST] config KEY VALUE
//
// Exit status: 0 done, 1 refused by the library or not written, 2 usage
// error.

#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "norvlogger/log_object.h"
#include "norvlogger/norvlogger_c.h"

namespace {

const char kProgram[] = "norvlog";

enum ExitCode { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };
// Room for a slow server: its connect, send and confirmation bounds.
const unsigned int kFlushTimeoutMs = 15000;

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "Usage: norvlog [OPTION]... [MESSAGE...]\n"
      "       norvlog [-H HOST] config KEY VALUE\n"
      "\n"
      "Logs MESSAGE (its words joined by blanks) through the NorvLogger\n"
      "library, or one message per line of standard input when no message\n"
      "is given. Everything is written (or sent to the log server) before\n"
      "norvlog exits. The library works in the current directory: log\n"
      "files under Log/, settings under LogConfigs/.\n"
      "\n"
      "  -H HOST     log under the host name HOST (default: Default)\n"
      "  -c CLASS    class name of the messages (default: norvlog)\n"
      "  -l LEVEL    TRACE, DEBUG, INFO, WARNING, ERROR or FATAL, any case,\n"
      "              or its number 1 to 6 (default: INFO)\n"
      "  -k CATALOG  VERSION, PARAMETERS, RUNNING, OPERATION or\n"
      "              COMMUNICATION, any case, or 0 to 4 (default: RUNNING)\n"
      "  -e CODE     error code, a decimal integer (default: 0)\n"
      "  -h, --help  show this help and exit\n"
      "  --version   show the library's version and exit\n"
      "\n"
      "config KEY VALUE applies one run-time setting of the host name and\n"
      "saves it in its settings file. Keys (any case): HostName,\n"
      "LogServerIP, ServerPort, LogLevel (TRACE..FATAL, ALL, OFF, any\n"
      "case), LogDir, ServerUsed (true or false), MaxLogFileSize (MiB),\n"
      "RollingDays, Filter. Use '--' before a message that starts with the\n"
      "word config.\n"
      "\n"
      "Exit status: 0 done, 1 refused by the library (a message at level\n"
      "ALL or OFF, or a setting) or not written (the log file could not be\n"
      "written); the reason goes to standard error; 2 usage error.\n");
}

int UsageError(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry 'norvlog --help' for more information.\n",
               kProgram, what.c_str());
  return kExitUsage;
}

// A name in any case, or its value written as a number: the library's own
// conversions, so that the tool knows the names the records carry.
template <typename E>
bool ParseNamed(const char* text, bool (*find)(const char*, E&),
                const char* (*name)(E), int& value) {
  E found;
  if (find(text, found)) {
    value = found;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return false;
  if (number < INT_MIN || number > INT_MAX) return false;
  if (name(static_cast<E>(number)) == nullptr) return false;
  value = static_cast<int>(number);
  return true;
}

bool ParseInt(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return false;
  if (number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// Why the library refused a setting; SetConfig itself only says whether.
std::string RefusalReason(const std::string& key, const std::string& value) {
  auto is = [&key](const char* name) {
    return strcasecmp(key.c_str(), name) == 0;
  };
  const std::string quoted = "'" + value + "'";
  if (is("LogServerPort")) {
    return "unknown key 'LogServerPort': the key of the server's port is "
           "ServerPort";
  }
  if (is("ServerPort") || is("MaxLogFileSize") || is("RollingDays")) {
    return "the value " + quoted + " is refused for " + key +
           ": it must be a decimal number other than 0";
  }
  if (is("LogLevel")) {
    return "the value " + quoted + " is refused for LogLevel: it must be one "
           "of TRACE, DEBUG, INFO, WARNING, ERROR, FATAL, ALL, OFF";
  }
  if (is("ServerUsed")) {
    return "the value " + quoted +
           " is refused for ServerUsed: it must be true or false";
  }
  static const char* const kKeys[] = {"HostName", "LogServerIP", "LogDir",
                                      "Filter"};
  for (const char* name : kKeys) {
    if (is(name)) return "the value " + quoted + " is refused for " + key;
  }
  return "unknown key '" + key +
         "' (keys: HostName, LogServerIP, ServerPort, LogLevel, LogDir, "
         "ServerUsed, MaxLogFileSize, RollingDays, Filter)";
}

struct Options {
  const char* host = nullptr;
  const char* className = kProgram;
  int level = INFO;
  int catalog = RUNNING;
  int errorCode = 0;
  bool messageOptions = false;  // -c, -l, -k or -e given
};

// Logs each line of `in` (without its line end); false when the library
// refused a message, which stops the reading.
bool LogLines(FILE* in, const Options& options) {
  char* line = nullptr;
  size_t capacity = 0;
  bool accepted = true;
  ssize_t length;
  while ((length = getline(&line, &capacity, in)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (!WriteLogEx(options.className, line,
                    static_cast<NorvLogLevel>(options.level), 0,
                    static_cast<NorvLogCatalog>(options.catalog),
                    options.errorCode)) {
      accepted = false;
      break;
    }
  }
  std::free(line);
  return accepted;
}

int Run(int argc, char** argv) {
  Options options;
  static const struct option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages below say more than getopt's
  int c;
  // "+": options end at the first operand, so a message may hold "-x".
  while ((c = getopt_long(argc, argv, "+:H:c:l:k:e:h", kLongOptions,
                          nullptr)) != -1) {
    switch (c) {
      case 'H':
        options.host = optarg;
        break;
      case 'c':
        options.className = optarg;
        options.messageOptions = true;
        break;
      case 'l':
        if (!ParseNamed(optarg, &CLogObject::GetLogLevelValue,
                        &CLogObject::LevelText, options.level)) {
          return UsageError(std::string("unknown level '") + optarg +
                            "' (TRACE, DEBUG, INFO, WARNING, ERROR, FATAL)");
        }
        options.messageOptions = true;
        break;
      case 'k':
        if (!ParseNamed(optarg, &CLogObject::GetLogCatalogsValue,
                        &CLogObject::CatalogText, options.catalog)) {
          return UsageError(std::string("unknown catalog '") + optarg +
                            "' (VERSION, PARAMETERS, RUNNING, OPERATION, "
                            "COMMUNICATION)");
        }
        options.messageOptions = true;
        break;
      case 'e':
        if (!ParseInt(optarg, options.errorCode)) {
          return UsageError(std::string("the error code '") + optarg +
                            "' is not a decimal integer");
        }
        options.messageOptions = true;
        break;
      case 'h':
        PrintUsage(stdout);
        return kExitOk;
      case 'V':
        std::printf("%s %s\n", kProgram, NORVLOGGER_VERSION_TEXT);
        return kExitOk;
      case ':':
        return UsageError(std::string("option -") +
                          static_cast<char>(optopt) + " needs a value");
      default:
        if (optopt != 0) {
          return UsageError(std::string("unknown option -") +
                            static_cast<char>(optopt));
        }
        return UsageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }

  // "config" is the command only when it is not behind "--".
  const bool isConfig = optind < argc && std::strcmp(argv[optind], "config") == 0 &&
                        std::strcmp(argv[optind - 1], "--") != 0;
  if (isConfig) {
    if (options.messageOptions) {
      return UsageError("-c, -l, -k and -e do not apply to config");
    }
    if (argc - optind != 3) {
      return UsageError("config takes a KEY and a VALUE");
    }
  }

  int result = kExitOk;
  // The host name is set first, so that the setting or the messages below
  // belong to it.
  if (options.host != nullptr) SetConfig("HostName", options.host);

  if (isConfig) {
    const char* key = argv[optind + 1];
    std::string value = argv[optind + 2];
    // The library takes level names in capitals only; the tool, like -l,
    // takes any case.
    if (strcasecmp(key, "LogLevel") == 0) {
      for (char& c : value) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    if (!SetConfig(key, value.c_str())) {
      std::fprintf(stderr, "%s: %s\n", kProgram,
                   RefusalReason(key, value).c_str());
      result = kExitRefused;
    }
  } else if (optind < argc) {
    std::string message;
    for (int i = optind; i < argc; ++i) {
      if (i > optind) message += ' ';
      message += argv[i];
    }
    if (!WriteLogEx(options.className, message.c_str(),
                    static_cast<NorvLogLevel>(options.level), 0,
                    static_cast<NorvLogCatalog>(options.catalog),
                    options.errorCode)) {
      result = kExitRefused;
    }
  } else if (!LogLines(stdin, options)) {
    result = kExitRefused;
  }
  if (!isConfig && result == kExitRefused) {
    std::fprintf(stderr,
                 "%s: the library refused the message: level %s is "
                 "never written\n",
                 kProgram,
                 CLogObject::LevelText(static_cast<ELogLevel>(options.level)));
  }

  // Every accepted line in its file or at the server, or a reason why not.
  if (!isConfig && result == kExitOk && !LogFlush(kFlushTimeoutMs)) {
    std::fprintf(stderr,
                 "%s: the message could not be written to the log file or "
                 "the log server\n",
                 kProgram);
    result = kExitRefused;
  }
  LogFree();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "%s: out of memory\n", kProgram);
    LogFree();
    return kExitRefused;
  }
}
