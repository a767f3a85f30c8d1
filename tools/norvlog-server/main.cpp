// norvlog-server: a log server for the library's clients. It accepts TCP
// connections, cuts the byte stream into frames, counts heartbeats, and
// appends every message it receives to DIR/<host>/<date>.log (its log line)
// or, with --json, to DIR/<host>/<date>.jsonl (one JSON object per line).
//
//   norvlog-server [--port N] [--bind ADDR] [--dir DIR] [--print] [--json]
//                  [--stats]
//
// Nothing from a peer is trusted: an oversize header, an unknown frame type
// or a payload that does not parse closes that one connection. SIGINT and
// SIGTERM end the server after everything received has been written.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/norv_xml.h"

namespace {

const char kProgram[] = "norvlog-server";
const char kInvalidHostDir[] = "_invalid_";
const size_t kReadChunk = 64 * 1024;
// Reads per connection and wake-up, so one busy client cannot starve others.
const int kReadsPerWake = 8;
const size_t kMaxConnections = 1024;
const size_t kMaxOpenFiles = 64;
const size_t kFlushAt = 256 * 1024;
const size_t kMaxHostName = 200;

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Options {
  std::string port = "8005";
  std::string bind = "127.0.0.1";
  std::string dir = "ServerLog";
  bool print = false;
  bool json = false;
  bool stats = false;
};

struct Stats {
  unsigned long long connections = 0;
  unsigned long long heartbeats = 0;
  unsigned long long messages = 0;
  unsigned long long settings = 0;
  unsigned long long refused = 0;
};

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
      "  --bind ADDR  address to listen on (default 127.0.0.1)\n"
      "  --dir DIR    output directory (default ServerLog)\n"
      "  --print      also echo every line to standard output\n"
      "  --json       write DIR/<host>/<date>.jsonl, one JSON object per\n"
      "               message, in place of the text line\n"
      "  --stats      print the counts of connections, heartbeats, messages,\n"
      "               settings frames and refused frames on exit\n"
      "  --help       show this help and exit\n"
      "\n"
      "On start one line \"listening on ADDR:PORT\" goes to standard output.\n"
      "SIGINT or SIGTERM stops the server once everything it received is\n"
      "written.\n");
}

// The library's framing, reached through its protected frame cutter.
class CFrameReader : public CLogSocket {
 public:
  // Appends `length` bytes (none: looks at what is pending) and cuts off the
  // next complete frame.
  bool Next(const char* data, unsigned int length, char** frame,
            unsigned int& size) {
    return IsDataCompleted(data, length, frame, size);
  }
};

// Records read from a payload whose root element must carry the record's tag.
template <typename Record>
class CReceived : public Record {
 public:
  bool Read(const char* text, const char* tag) {
    if (!this->DeSerializeFromMemory(text)) return false;
    CNorvXML* document = this->Document();
    if (document == nullptr) return false;
    const char* root = CNorvXML::GetNodeTag(document->Root());
    return root != nullptr && std::strcmp(root, tag) == 0;
  }
};

struct Connection {
  int fd = -1;
  std::string address;
  int port = 0;
  CFrameReader reader;
};

// A host name usable as one directory name below the output directory.
bool IsPlainHost(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  if (std::strcmp(host, ".") == 0 || std::strcmp(host, "..") == 0) {
    return false;
  }
  size_t length = 0;
  for (const char* p = host; *p != '\0'; ++p, ++length) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return length <= kMaxHostName;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
  return text;
}

// The date of a stamp "YYYY-MM-DD ...", or today when it has none.
std::string DateOf(const char* stamp) {
  if (stamp != nullptr) {
    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i) {
      char c = stamp[i];
      ok = (i == 4 || i == 7) ? c == '-' : (c >= '0' && c <= '9');
    }
    if (ok && (stamp[10] == ' ' || stamp[10] == '\0')) {
      return std::string(stamp, 10);
    }
  }
  return Today();
}

// JSON text per RFC 8259: control characters as \u00XX, invalid UTF-8 as
// U+FFFD.
void AppendJsonString(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  static const char kReplacement[] = "\xEF\xBF\xBD";
  out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    // A well-formed sequence of 2 to 4 bytes, no overlong form, no
    // surrogate, nothing above U+10FFFF.
    int count = 0;
    unsigned int code = 0;
    unsigned int least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      count = 1; code = c & 0x1F; least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      count = 2; code = c & 0x0F; least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      count = 3; code = c & 0x07; least = 0x10000;
    }
    int taken = 0;
    bool ok = count > 0;
    while (ok && taken < count) {
      unsigned char next = p[1 + taken];
      if ((next & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    if (ok && (code < least || code > 0x10FFFF ||
               (code >= 0xD800 && code <= 0xDFFF))) {
      ok = false;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), 1 + count);
      p += 1 + count;
    } else {
      out += kReplacement;
      // Skip the lead byte and the continuation bytes already checked.
      p += 1 + taken;
    }
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, long long value) {
  out += std::to_string(value);
}

void AppendJsonMessage(std::string& out, const CLogObjectMessage& m) {
  const char* level = CLogObject::LevelText(m.LogLevel());
  const char* catalog = CLogObject::CatalogText(m.LogCatalog());
  out += "{\"HostName\":";
  AppendJsonString(out, m.HostName());
  out += ",\"LogTime\":";
  AppendJsonString(out, m.LogTime());
  out += ",\"ThreadID\":";
  AppendJsonNumber(out, m.ThreadID());
  out += ",\"LogLevel\":";
  if (level != nullptr) {
    AppendJsonString(out, level);
  } else {
    AppendJsonNumber(out, m.LogLevel());
  }
  out += ",\"LogCatalog\":";
  if (catalog != nullptr) {
    AppendJsonString(out, catalog);
  } else {
    AppendJsonNumber(out, m.LogCatalog());
  }
  out += ",\"ErrorCode\":";
  AppendJsonNumber(out, m.ErrorCode());
  out += ",\"LogClassName\":";
  AppendJsonString(out, m.LogClassName());
  out += ",\"LogMesssage\":";
  AppendJsonString(out, m.LogMesssage());
  out += ",\"FromAddr\":";
  AppendJsonString(out, m.FromAddr());
  out += ",\"FromPort\":";
  AppendJsonNumber(out, m.FromPort());
  out += ",\"LogOutputType\":";
  AppendJsonString(out, m.LogOutputType() == Binary ? "Binary" : "String");
  out += ",\"LogObjType\":";
  AppendJsonString(out, m.LogObjType() == LOGMSG      ? "LOGMSG"
                        : m.LogObjType() == LOGCONFIG ? "LOGCONFIG"
                                                      : "LOGNOTEXT");
  out += "}\n";
}

// Appended lines, buffered per file and written out when the loop goes
// back to waiting, so that readers see them promptly.
class COutput {
 public:
  COutput(const std::string& dir, bool json, bool print)
      : dir_(dir), json_(json), print_(print) {}
  ~COutput() { CloseAll(); }

  void Add(const CLogObjectMessage& message) {
    const char* host = message.HostName();
    std::string hostDir;
    if (host == nullptr) {
      hostDir = "Default";
    } else if (IsPlainHost(host)) {
      hostDir = host;
    } else {
      hostDir = kInvalidHostDir;
    }
    std::string path = dir_ + "/" + hostDir + "/" +
                       DateOf(message.LogTime()) + (json_ ? ".jsonl" : ".log");
    File& file = Open(path, hostDir);
    size_t before = file.buffer.size();
    if (json_) {
      AppendJsonMessage(file.buffer, message);
    } else if (!message.AppendLogData(file.buffer)) {
      file.buffer += " \n";
    }
    if (print_) {
      std::fwrite(file.buffer.data() + before, 1, file.buffer.size() - before,
                  stdout);
    }
    if (file.buffer.size() >= kFlushAt) Write(file);
  }

  void Flush() {
    for (auto& entry : files_) Write(entry.second);
    if (print_) std::fflush(stdout);
  }

  void CloseAll() {
    Flush();
    for (auto& entry : files_) {
      if (entry.second.fd >= 0) ::close(entry.second.fd);
    }
    files_.clear();
  }

  unsigned long long WriteErrors() const { return writeErrors_; }

 private:
  struct File {
    int fd = -1;
    std::string buffer;
  };

  File& Open(const std::string& path, const std::string& hostDir) {
    auto found = files_.find(path);
    if (found != files_.end()) return found->second;
    if (files_.size() >= kMaxOpenFiles) CloseAll();
    std::string directory = dir_ + "/" + hostDir;
    ::mkdir(directory.c_str(), 0755);
    File& file = files_[path];
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0644);
    return file;
  }

  void Write(File& file) {
    if (file.buffer.empty()) return;
    size_t done = 0;
    while (file.fd >= 0 && done < file.buffer.size()) {
      ssize_t n = ::write(file.fd, file.buffer.data() + done,
                          file.buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < file.buffer.size()) ++writeErrors_;
    file.buffer.clear();
  }

  std::string dir_;
  bool json_;
  bool print_;
  std::map<std::string, File> files_;
  unsigned long long writeErrors_ = 0;
};

class CServer {
 public:
  CServer(const Options& options)
      : options_(options), output_(options.dir, options.json, options.print) {}

  ~CServer() {
    for (auto& c : connections_) ::close(c->fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
  }

  bool Listen() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail("sigprocmask");
    signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) return Fail("signalfd");
    ::signal(SIGPIPE, SIG_IGN);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int r = ::getaddrinfo(options_.bind.c_str(), options_.port.c_str(), &hints,
                          &list);
    if (r != 0 || list == nullptr) {
      std::fprintf(stderr, "%s: cannot resolve %s: %s\n", kProgram,
                   options_.bind.c_str(), gai_strerror(r));
      return false;
    }
    for (addrinfo* a = list; a != nullptr && listenFd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family,
                        a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        a->ai_protocol);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
          ::listen(fd, SOMAXCONN) == 0) {
        listenFd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(list);
    if (listenFd_ < 0) return Fail("bind");

    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
    std::string address;
    int port = 0;
    PeerName(local, length, address, port);
    if (local.ss_family == AF_INET6) address = "[" + address + "]";
    std::printf("listening on %s:%d\n", address.c_str(), port);
    std::fflush(stdout);
    return true;
  }

  void Run() {
    bool stopping = false;
    std::vector<pollfd> fds;
    while (!stopping) {
      fds.clear();
      fds.push_back({signalFd_, POLLIN, 0});
      fds.push_back({listenFd_,
                     static_cast<short>(connections_.size() < kMaxConnections
                                            ? POLLIN
                                            : 0),
                     0});
      for (auto& c : connections_) fds.push_back({c->fd, POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("poll");
        break;
      }
      if (fds[0].revents != 0) stopping = true;
      // Connections first: their slots in `fds` stay valid until accepted
      // ones are added.
      std::vector<bool> closed(connections_.size(), false);
      for (size_t i = 0; i < connections_.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        closed[i] = !Serve(*connections_[i], kReadsPerWake);
      }
      RemoveClosed(closed);
      if (fds[1].revents != 0) Accept();
      output_.Flush();
    }
    // What the peers sent before the stop is read out and written, also on
    // connections that the kernel completed but the loop had not taken yet.
    Accept();
    std::vector<bool> closed(connections_.size(), false);
    for (size_t i = 0; i < connections_.size(); ++i) {
      closed[i] = !Serve(*connections_[i], -1);
    }
    RemoveClosed(closed);
    output_.CloseAll();
  }

  const Stats& Counts() const { return stats_; }

  // Hands `length` bytes received on `c` to its framing and handles every
  // frame they complete. False when the connection is to close.
  bool Feed(Connection& c, const char* data, unsigned int length) {
    char* frame = nullptr;
    unsigned int size = 0;
    bool ok = true;
    try {
      while (ok && c.reader.Next(data, length, &frame, size)) {
        data = nullptr;
        length = 0;
        ok = Handle(c, frame, size);
      }
    } catch (...) {
      ok = false;
    }
    delete[] frame;
    if (ok && c.reader.FrameRefused()) ok = false;
    if (!ok) ++stats_.refused;
    return ok;
  }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what, std::strerror(errno));
    return false;
  }

  static void PeerName(const sockaddr_storage& peer, socklen_t length,
                       std::string& address, int& port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host,
                      sizeof(host), service, sizeof(service),
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      address = host;
      port = std::atoi(service);
    }
  }

  void Accept() {
    while (connections_.size() < kMaxConnections) {
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      PeerName(peer, length, connection->address, connection->port);
      connections_.push_back(std::move(connection));
      ++stats_.connections;
    }
  }

  void RemoveClosed(const std::vector<bool>& closed) {
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (i < closed.size() && closed[i]) {
        ::close(connections_[i]->fd);
        continue;
      }
      if (kept != i) connections_[kept] = std::move(connections_[i]);
      ++kept;
    }
    connections_.resize(kept);
  }

  // Reads at most `reads` chunks (below 0: until nothing is waiting) and
  // handles every complete frame. False when the connection is to close.
  bool Serve(Connection& c, int reads) {
    for (int n = 0; reads < 0 || n < reads; ++n) {
      ssize_t got = ::recv(c.fd, buffer_, sizeof(buffer_), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (got == 0) return false;
      if (!Feed(c, buffer_, static_cast<unsigned int>(got))) return false;
    }
    return true;
  }

  bool Handle(Connection& c, const char* frame, unsigned int size) {
    const unsigned int type = CLogSocket::HeaderWord(frame, 1);
    const char* payload = frame + CLogSocket::kHeaderSize;
    const unsigned int length = size - CLogSocket::kHeaderSize;
    switch (type) {
      case LOGFRAME_HEARTBEAT:
        ++stats_.heartbeats;
        return true;
      case LOGFRAME_MESSAGE: {
        // A zero byte inside the payload would cut the text short.
        if (length == 0 || std::strlen(payload) != length) return false;
        CReceived<CLogObjectMessage> message;
        if (!message.Read(payload, "LogMessage")) return false;
        message.FromAddr(c.address.c_str());
        message.FromPort(c.port);
        output_.Add(message);
        ++stats_.messages;
        return true;
      }
      case LOGFRAME_SETTINGS: {
        if (length == 0 || std::strlen(payload) != length) return false;
        CReceived<CLogSettings> settings;
        if (!settings.Read(payload, CLogSettings::NodeTag())) return false;
        ++stats_.settings;
        return true;
      }
      default:
        return false;
    }
  }

  Options options_;
  COutput output_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  Stats stats_;
  char buffer_[kReadChunk];
};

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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  static const option kLong[] = {
      {"port", required_argument, nullptr, 'p'},
      {"bind", required_argument, nullptr, 'b'},
      {"dir", required_argument, nullptr, 'd'},
      {"print", no_argument, nullptr, 'P'},
      {"json", no_argument, nullptr, 'j'},
      {"stats", no_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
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
      case 'h': PrintUsage(stdout); return kExitOk;
      default: PrintUsage(stderr); return kExitUsage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument: %s\n", kProgram,
                 argv[optind]);
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (options.dir.empty() || !MakeDirectories(options.dir)) {
    std::fprintf(stderr, "%s: cannot make directory %s\n", kProgram,
                 options.dir.c_str());
    return kExitFailure;
  }
  try {
    auto server = std::make_unique<CServer>(options);
    if (!server->Listen()) return kExitFailure;
    server->Run();
    if (options.stats) {
      const Stats& s = server->Counts();
      std::printf(
          "connections %llu heartbeats %llu messages %llu settings %llu "
          "refused %llu\n",
          s.connections, s.heartbeats, s.messages, s.settings, s.refused);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kExitFailure;
  }
  return kExitOk;
}
