// norvlog-server: a log server for the library's clients. It accepts TCP
// connections, cuts the byte stream into frames, counts heartbeats, and
// appends every message it receives to DIR/<host>/<date>.log (its log line)
// or, with --json, to DIR/<host>/<date>.jsonl (one JSON object per line).
//
//   norvlog-server [--port N] [--bind ADDR] [--dir DIR] [--print] [--json]
//                  [--stats] [--threads N] [--idle-timeout S]
//                  [--relay relp://HOST:PORT] [--relay-facility NAME]
//                  [--relay-spool-size SIZE]
//
// Nothing from a peer is trusted: an oversize header, an unknown frame type,
// a payload far from a record's shape or one that does not parse closes
// that one connection with a reset. A connection is closed in order only
// once it was read to its end and its lines were written: that tells the
// client that they are stored. SIGINT and SIGTERM close the listeners at
// once, read the open connections to their end within a few seconds, write
// everything read and end the server.
//
// The poll thread reads and cuts frames; with --threads above 1 a pool of
// decoder threads turns runs of consecutive frames into finished lines, and
// the poll thread writes the runs strictly in the order they were cut, so
// each connection's lines keep the order of its frames.
//
// With --relay every message also goes, as an RFC 5424 syslog message, over
// RELP to a receiver such as rsyslog; a spool under DIR keeps what it has
// not acknowledged.

#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "norvlog-server/server.h"
#include "norvlog-server/syslog_message.h"

namespace {

const char kProgram[] = "norvlog-server";
const int kDefaultMaxThreads = 8;
const long kMaxIdleSeconds = 86400;
const int kMapAtBytes = 1024 * 1024;

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// The default of --threads: the hardware threads, at most 8.
int DefaultThreads() {
  const unsigned int hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return static_cast<int>(std::min<unsigned int>(hardware, kDefaultMaxThreads));
}

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "Usage: norvlog-server [OPTION]...\n"
      "\n"
      "Receives log messages from NorvLogger clients over TCP and appends\n"
      "them to DIR/<host>/<date>.log, one log line per message, the line\n"
      "carrying the sender's address and port. Host names that are not\n"
      "plain file names go under DIR/_invalid_/.\n"
      "\n"
      "  --port N     TCP port to listen on (default 8005; 0 picks a free one)\n"
      "  --bind ADDR  address or name to listen on, every address of a name\n"
      "               (default 127.0.0.1)\n"
      "  --dir DIR    output directory (default ServerLog)\n"
      "  --print      also echo every line to standard output\n"
      "  --json       write DIR/<host>/<date>.jsonl, one JSON object per\n"
      "               message, in place of the text line\n"
      "  --stats      print the counts of connections, heartbeats, messages\n"
      "               stored, settings frames, refused frames, messages\n"
      "               lost, connections timed out and connections still\n"
      "               open at the stop on exit\n"
      "  --threads N  decode messages on N threads, 1 to 64 (default: the\n"
      "               number of hardware threads, at most 8); each\n"
      "               connection's lines keep the order of its frames\n"
      "  --idle-timeout S\n"
      "               close a connection that sends nothing for S seconds,\n"
      "               1 to 86400 (default 30)\n"
      "  --relay relp://HOST:PORT\n"
      "               also relay every message as an RFC 5424 syslog\n"
      "               message over RELP; what the receiver has not\n"
      "               acknowledged waits in DIR/_relay_spool_/\n"
      "  --relay-facility NAME\n"
      "               syslog facility of relayed messages, a keyword such\n"
      "               as user or local0, or 0 to 23 (default user)\n"
      "  --relay-spool-size SIZE\n"
      "               bound of the spool in bytes, with K, M or G for\n"
      "               KiB, MiB, GiB (default 1G); when it is full the server\n"
      "               reads from no client until the receiver takes more\n"
      "  --help       show this help and exit\n"
      "  --version    show the library's version and exit\n"
      "\n"
      "On start one line \"listening on ADDR:PORT\" per address goes to\n"
      "standard output. SIGINT or SIGTERM stops accepting at once, reads the\n"
      "open connections to their end for up to 3 seconds, writes everything\n"
      "read and exits.\n");
}

bool MakeDirectories(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      return false;
    }
    start = slash + 1;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ParsePort(const char* text, std::string& port) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 ||
      value > 65535) {
    return false;
  }
  port = std::to_string(value);
  return true;
}

// A whole number from 1 to `most`.
bool ParseCount(const char* text, long most, int& count) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > most) {
    return false;
  }
  count = static_cast<int>(value);
  return true;
}

// A size in bytes with an optional K, M or G (powers of 1024), above 0.
bool ParseSize(const char* text, uint64_t& bytes) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *text == '-') return false;
  int shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  if (*end != '\0' || value == 0 || value > (~0ull >> (shift + 1))) {
    return false;
  }
  bytes = static_cast<uint64_t>(value) << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of a large frame and its parse are mapped and given back when
  // freed. glibc's threshold would otherwise slide up to them, and each
  // decoder thread's arena keep the largest it ever held.
  mallopt(M_MMAP_THRESHOLD, kMapAtBytes);
  norvserver::Options options;
  options.threads = DefaultThreads();
  static const option kLong[] = {
      {"port", required_argument, nullptr, 'p'},
      {"bind", required_argument, nullptr, 'b'},
      {"dir", required_argument, nullptr, 'd'},
      {"print", no_argument, nullptr, 'P'},
      {"json", no_argument, nullptr, 'j'},
      {"stats", no_argument, nullptr, 's'},
      {"threads", required_argument, nullptr, 't'},
      {"idle-timeout", required_argument, nullptr, 'i'},
      {"relay", required_argument, nullptr, 'r'},
      {"relay-facility", required_argument, nullptr, 'f'},
      {"relay-spool-size", required_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  int option_char;
  while ((option_char = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (option_char) {
      case 'p':
        if (!ParsePort(optarg, options.port)) {
          std::fprintf(stderr, "%s: bad port: %s\n", kProgram, optarg);
          return kExitUsage;
        }
        break;
      case 'b': options.bind = optarg; break;
      case 'd': options.dir = optarg; break;
      case 'P': options.print = true; break;
      case 'j': options.json = true; break;
      case 's': options.stats = true; break;
      case 't':
        if (!ParseCount(optarg, norvserver::kMaxThreads, options.threads)) {
          std::fprintf(stderr, "%s: bad thread count: %s\n", kProgram, optarg);
          return kExitUsage;
        }
        break;
      case 'i':
        if (!ParseCount(optarg, kMaxIdleSeconds, options.idleSeconds)) {
          std::fprintf(stderr, "%s: bad idle time-out: %s\n", kProgram,
                       optarg);
          return kExitUsage;
        }
        break;
      case 'r':
        if (!norvserver::ParseRelayTarget(optarg, options.relayOptions.host,
                                          options.relayOptions.port)) {
          std::fprintf(stderr, "%s: bad relay, not relp://HOST:PORT: %s\n",
                       kProgram, optarg);
          return kExitUsage;
        }
        options.relay = true;
        break;
      case 'f':
        if (!norvserver::ParseSyslogFacility(optarg,
                                             options.relayOptions.facility)) {
          std::fprintf(stderr, "%s: bad facility: %s\n", kProgram, optarg);
          return kExitUsage;
        }
        break;
      case 'S':
        if (!ParseSize(optarg, options.relayOptions.spoolBytes)) {
          std::fprintf(stderr, "%s: bad spool size: %s\n", kProgram, optarg);
          return kExitUsage;
        }
        break;
      case 'h': PrintUsage(stdout); return kExitOk;
      case 'V':
        std::printf("%s %s\n", kProgram, NORVLOGGER_VERSION_TEXT);
        return kExitOk;
      default: PrintUsage(stderr); return kExitUsage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument: %s\n", kProgram,
                 argv[optind]);
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.relay && !norvserver::CRelay::Available()) {
    std::fprintf(stderr, "%s: built without librelp: --relay is not available\n",
                 kProgram);
    return kExitUsage;
  }
  if (options.dir.empty() || !MakeDirectories(options.dir)) {
    std::fprintf(stderr, "%s: cannot make directory %s\n", kProgram,
                 options.dir.c_str());
    return kExitFailure;
  }
  try {
    auto server = std::make_unique<norvserver::CServer>(options);
    if (!server->Listen()) return kExitFailure;
    server->Run();
    const norvserver::Stats s = server->Counts();
    if (s.lost > 0) {
      std::fprintf(stderr, "%s: %llu messages received could not be stored\n",
                   kProgram, s.lost);
    }
    if (options.stats) {
      std::printf(
          "connections %llu heartbeats %llu messages %llu settings %llu "
          "refused %llu lost %llu timeouts %llu unfinished %llu\n",
          s.connections, s.heartbeats, s.messages, s.settings, s.refused,
          s.lost, s.timeouts, s.unfinished);
      if (const norvserver::CRelay* relay = server->Relay()) {
        const norvserver::RelayStats r = relay->Counts();
        std::printf(
            "relayed %llu spooled %llu waiting-bytes %llu spool-full %llu "
            "spool-errors %llu session-errors %llu\n",
            r.relayed, r.spooled, r.waitingBytes, r.spoolFull, r.spoolErrors,
            r.sessionErrors);
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kExitFailure;
  }
  return kExitOk;
}
