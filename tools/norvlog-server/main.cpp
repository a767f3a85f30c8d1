// norvlog-server: a log server for the library's clients. It accepts TCP
// connections, cuts the byte stream into frames, counts heartbeats, and
// appends every message it receives to DIR/<host>/<date>.log (its log line)
// or, with --json, to DIR/<host>/<date>.jsonl (one JSON object per line).
//
//   norvlog-server [--port N] [--bind ADDR] [--dir DIR] [--print] [--json]
//                  [--stats] [--threads N]
//
// Nothing from a peer is trusted: an oversize header, an unknown frame type
// or a payload that does not parse closes that one connection. SIGINT and
// SIGTERM end the server after everything received has been written.
//
// The poll thread reads and cuts frames; with --threads above 1 a pool of
// decoder threads turns runs of consecutive frames into finished lines, and
// the poll thread writes the runs strictly in the order they were cut, so
// each connection's lines keep the order of its frames.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/norv_xml.h"
#include "xml/xml_runtime.h"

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
// A run handed to one decoder: enough frames to make the hand-over cheap,
// few enough that the decoders share a burst.
const size_t kRunFrames = 256;
const size_t kRunBytes = 256 * 1024;
// Received frames not yet written, per connection and in all. Above either
// bound a connection is not read, so TCP holds its client back; nothing
// accepted is dropped.
const size_t kMaxQueuedPerConnection = 4 * 1024 * 1024;
const size_t kMaxQueuedTotal = 32 * 1024 * 1024;
const int kMaxThreads = 64;
// With decoder threads, cut frames wait this long for more of their
// connection before a decoder is woken for them: waking a thread per frame
// costs more than decoding it.
const std::chrono::microseconds kRunDelay(1000);
const int kDefaultMaxThreads = 8;

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Options {
  std::string port = "8005";
  std::string bind = "127.0.0.1";
  std::string dir = "ServerLog";
  bool print = false;
  bool json = false;
  bool stats = false;
  // Decoder threads; 1 decodes on the poll thread. The command line's
  // default is DefaultThreads().
  int threads = 1;
};

int DefaultThreads() {
  const unsigned int hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return static_cast<int>(std::min<unsigned int>(hardware, kDefaultMaxThreads));
}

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
      "  --threads N  decode messages on N threads, 1 to 64 (default: the\n"
      "               number of hardware threads, at most 8); each\n"
      "               connection's lines keep the order of its frames\n"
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

// Parses payloads as the XML layer does (its options, its silent handlers),
// with one parser context kept per thread. A context made per document, as
// xmlReadMemory makes it, creates and frees a dictionary each time, and
// libxml2 guards those with one process-wide lock that parallel decoders
// then queue on. The documents take no part of the context's dictionary
// (XML_PARSE_NODICT), so each is freed on its own.
class CThreadParser {
 public:
  ~CThreadParser() { Drop(); }

  // The document of `length` bytes of `text`, or null when they are not a
  // well-formed document with a root element. Free it with xmlFreeDoc.
  xmlDoc* Parse(const char* text, int length) {
    norvxml::PrepareThread();
    const bool reused = context_ != nullptr;
    if (context_ == nullptr) context_ = xmlNewParserCtxt();
    if (context_ == nullptr) return nullptr;
    xmlDoc* doc =
        xmlCtxtReadMemory(context_, text, length, nullptr, nullptr,
                          norvxml::ParseOptions() | XML_PARSE_NODICT);
    if (doc != nullptr && xmlDocGetRootElement(doc) == nullptr) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
    // Names of earlier documents stay in the dictionary and count against
    // its limit: keep it small, and judge a refused text with a fresh one.
    xmlDict* names = context_->dict;
    if (doc == nullptr || names == nullptr || xmlDictSize(names) > kMaxNames ||
        xmlDictGetUsage(names) > kMaxNameBytes) {
      Drop();
    }
    if (doc == nullptr && reused) return Parse(text, length);
    return doc;
  }

 private:
  static const int kMaxNames = 256;
  static const size_t kMaxNameBytes = 64 * 1024;

  void Drop() {
    if (context_ != nullptr) xmlFreeParserCtxt(context_);
    context_ = nullptr;
  }

  xmlParserCtxt* context_ = nullptr;
};

thread_local CThreadParser t_parser;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Records read from a payload whose root element must carry the record's
// tag: what DeSerializeFromMemory gives, parsed by the thread's parser.
template <typename Record>
class CReceived : public Record {
 public:
  // `text` holds `length` bytes and a zero byte after them.
  bool Read(const char* text, unsigned int length, const char* tag) {
    if (length == 0 || length > static_cast<unsigned int>(INT_MAX)) {
      return false;
    }
    std::unique_ptr<xmlDoc, DocFree> doc(
        t_parser.Parse(text, static_cast<int>(length)));
    if (!doc) return false;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    const char* name = CNorvXML::GetNodeTag(root);
    if (name == nullptr || std::strcmp(name, tag) != 0) return false;
    const bool ok = this->DeSerialize(root);
    // The record's document must not keep a node of the one freed here.
    CNorvXML* own = this->Document();
    if (own != nullptr) own->SetCurNode(nullptr);
    return ok;
  }
};

// Lines bound for one file, in arrival order: DIR/<hostDir>/<name>.
struct Segment {
  std::string hostDir;
  std::string name;
  std::string text;
};

struct Connection;

// Consecutive frames of one connection, decoded as a unit. The poll thread
// fills the frames and hands the run to a decoder, which fills the results
// and last sets `done`; from then on only the poll thread touches it.
struct FrameRun {
  Connection* connection = nullptr;
  // The frames back to back, each followed by a zero byte: one block per
  // run, so decoders do not free the poll thread's blocks one by one.
  std::string data;
  std::vector<unsigned int> sizes;
  // What the run counts against the bounds until it is written.
  size_t bytes = 0;

  std::vector<Segment> segments;
  unsigned long long heartbeats = 0;
  unsigned long long messages = 0;
  unsigned long long settings = 0;
  // A frame was refused; the frames after it were dropped.
  bool refused = false;
  std::atomic<bool> done{false};
};

// One client connection. Decoders read only the address and port, which
// are fixed once accepted; everything else belongs to the poll thread.
struct Connection {
  int fd = -1;
  std::string address;
  int port = 0;
  CFrameReader reader;
  // False once the input ended, failed or was refused.
  bool reading = true;
  // The framing refused the stream; counted once the runs before are in.
  bool inputRefused = false;
  // Counted as refused: nothing more of it is written.
  bool refused = false;
  size_t queuedBytes = 0;
  size_t runsInFlight = 0;
  // Frames cut but not yet handed to the decoders, and since when.
  std::unique_ptr<FrameRun> open;
  std::chrono::steady_clock::time_point openSince;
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

  void Add(const Segment& segment) {
    std::string path = dir_ + "/" + segment.hostDir + "/" + segment.name;
    File& file = Open(path, segment.hostDir);
    file.buffer += segment.text;
    if (print_) {
      std::fwrite(segment.text.data(), 1, segment.text.size(), stdout);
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

// Appends the line (or JSON object) of `message` to the run, joining the
// segment before it when that is bound for the same file.
void AddLine(FrameRun& run, const CLogObjectMessage& message, bool json) {
  const char* host = message.HostName();
  const char* hostDir = host == nullptr  ? "Default"
                        : IsPlainHost(host) ? host
                                            : kInvalidHostDir;
  std::string name = DateOf(message.LogTime()) + (json ? ".jsonl" : ".log");
  if (run.segments.empty() || run.segments.back().name != name ||
      run.segments.back().hostDir != hostDir) {
    run.segments.push_back(Segment{hostDir, std::move(name), std::string()});
  }
  std::string& text = run.segments.back().text;
  if (json) {
    AppendJsonMessage(text, message);
  } else if (!message.AppendLogData(text)) {
    text += " \n";
  }
}

// Decodes one frame into `run`. False when the frame is refused.
bool DecodeFrame(FrameRun& run, const char* frame, unsigned int size,
                 bool json) {
  const unsigned int type = CLogSocket::HeaderWord(frame, 1);
  const char* payload = frame + CLogSocket::kHeaderSize;
  const unsigned int length = size - CLogSocket::kHeaderSize;
  switch (type) {
    case LOGFRAME_HEARTBEAT:
      ++run.heartbeats;
      return true;
    case LOGFRAME_MESSAGE: {
      // A zero byte inside the payload would cut the text short.
      if (length == 0 || std::strlen(payload) != length) return false;
      CReceived<CLogObjectMessage> message;
      if (!message.Read(payload, length, "LogMessage")) return false;
      message.FromAddr(run.connection->address.c_str());
      message.FromPort(run.connection->port);
      AddLine(run, message, json);
      ++run.messages;
      return true;
    }
    case LOGFRAME_SETTINGS: {
      if (length == 0 || std::strlen(payload) != length) return false;
      CReceived<CLogSettings> settings;
      if (!settings.Read(payload, length, CLogSettings::NodeTag())) {
        return false;
      }
      ++run.settings;
      return true;
    }
    default:
      return false;
  }
}

// Decodes the frames of `run` in order, up to the first one refused, and
// releases them. Safe on any thread: the thread's parser prepares libxml2
// there (silent handlers) the way the XML layer does.
void DecodeRun(FrameRun& run, bool json) {
  size_t at = 0;
  for (size_t i = 0; i < run.sizes.size() && !run.refused; ++i) {
    try {
      if (!DecodeFrame(run, &run.data[at], run.sizes[i], json)) {
        run.refused = true;
      }
    } catch (...) {
      run.refused = true;
    }
    at += run.sizes[i] + 1;
  }
  std::string().swap(run.data);
  std::vector<unsigned int>().swap(run.sizes);
}

// Counts one finished run on the eventfd `fd`, waking the poll thread.
void Wake(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// A fixed set of decoder threads. Submit (poll thread only) queues a run;
// a free decoder decodes it, sets its `done` flag and wakes the poll thread
// through `wakeFd`, an eventfd. Runs finish in any order.
class CDecoderPool {
 public:
  CDecoderPool(int threads, bool json, int wakeFd)
      : json_(json), wakeFd_(wakeFd) {
    // The threads start with every signal blocked, so SIGINT and SIGTERM
    // always reach the poll thread's signalfd and never end the process.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
          try {
            Work();
          } catch (...) {
          }
        });
      }
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      Stop();
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // Ends the threads; runs still queued stay undecoded.
  ~CDecoderPool() { Stop(); }

  void Submit(FrameRun* run) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(run);
    }
    ready_.notify_one();
  }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  void Work() {
    for (;;) {
      FrameRun* run = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        run = queue_.front();
        queue_.pop_front();
      }
      DecodeRun(*run, json_);
      // The poll thread may release the run as soon as it sees the flag.
      run->done.store(true, std::memory_order_release);
      Wake(wakeFd_);
    }
  }

  bool json_;
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FrameRun*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class CServer {
 public:
  CServer(const Options& options)
      : options_(options), output_(options.dir, options.json, options.print) {
    if (options.threads > 1) {
      wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
      pool_ = std::make_unique<CDecoderPool>(options.threads, options.json,
                                             wakeFd_);
    }
  }

  ~CServer() {
    // The decoders end before the runs and connections they point to.
    pool_.reset();
    for (auto& c : connections_) ::close(c->fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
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
      // Without a pool the slot holds -1, which poll skips.
      fds.push_back({wakeFd_, POLLIN, 0});
      // A connection over its bound is left out, not just without POLLIN:
      // a hang-up would otherwise wake the loop again and again.
      for (auto& c : connections_) {
        fds.push_back({Readable(*c) ? c->fd : -1, POLLIN, 0});
      }
      timespec wait{};
      const timespec* limit = nullptr;
      long long due = NanosUntilDue();
      if (due >= 0) {
        wait.tv_sec = static_cast<time_t>(due / 1000000000);
        wait.tv_nsec = static_cast<long>(due % 1000000000);
        limit = &wait;
      }
      int r = ::ppoll(fds.data(), fds.size(), limit, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("poll");
        break;
      }
      if (r > 0) {
        if (fds[0].revents != 0) stopping = true;
        if (fds[2].revents != 0) CommitFinished();
        // Connections first: their slots in `fds` stay valid until accepted
        // ones are added.
        for (size_t i = 0; i < connections_.size(); ++i) {
          if (fds[i + 3].revents != 0) {
            Serve(*connections_[i], kReadsPerWake, false);
          }
        }
      }
      DispatchDue(false);
      CloseFinished();
      if (r > 0 && fds[1].revents != 0) Accept();
      output_.Flush();
    }
    Drain();
    output_.CloseAll();
  }

  const Stats& Counts() const { return stats_; }

  // Hands `length` bytes received on `c` to its framing and passes every
  // frame they complete on in runs: decoded and written at once without a
  // pool, queued for the decoders with one. False when nothing more is to
  // be read from the connection.
  bool Feed(Connection& c, const char* data, unsigned int length) {
    if (c.refused || c.inputRefused) return false;
    char* frame = nullptr;
    unsigned int size = 0;
    try {
      while (!c.refused && c.reader.Next(data, length, &frame, size)) {
        data = nullptr;
        length = 0;
        AddFrame(c, frame, size);
      }
      if (c.reader.FrameRefused()) c.inputRefused = true;
      if (!pool_ && c.open) Dispatch(c);
    } catch (...) {
      c.inputRefused = true;
    }
    delete[] frame;
    Settle(c);
    return !c.refused && !c.inputRefused;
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

  // Reads at most `reads` chunks while `c` is within its bounds and hands
  // them to Feed. Once the connection has nothing waiting, `draining` ends
  // its input; otherwise that only ends this call.
  void Serve(Connection& c, int reads, bool draining) {
    for (int n = 0; n < reads && c.reading && !OverBound(c); ++n) {
      ssize_t got = ::recv(c.fd, buffer_, sizeof(buffer_), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !draining) return;
        c.reading = false;
        return;
      }
      if (got == 0 || !Feed(c, buffer_, static_cast<unsigned int>(got))) {
        c.reading = false;
      }
    }
  }

  bool OverBound(const Connection& c) const {
    return c.queuedBytes >= kMaxQueuedPerConnection ||
           queuedTotal_ >= kMaxQueuedTotal;
  }

  bool Readable(const Connection& c) const {
    return c.reading && !OverBound(c);
  }

  // Appends a frame (`size` bytes and the zero byte after them) to the
  // connection's open run; a full run is handed over at once.
  void AddFrame(Connection& c, const char* frame, unsigned int size) {
    if (!c.open) {
      c.open = std::make_unique<FrameRun>();
      c.open->connection = &c;
      if (pool_) c.openSince = std::chrono::steady_clock::now();
    }
    FrameRun& run = *c.open;
    run.data.append(frame, static_cast<size_t>(size) + 1);
    run.sizes.push_back(size);
    run.bytes += static_cast<size_t>(size) + 1;
    c.queuedBytes += static_cast<size_t>(size) + 1;
    queuedTotal_ += static_cast<size_t>(size) + 1;
    if (run.sizes.size() >= kRunFrames || run.bytes >= kRunBytes) Dispatch(c);
  }

  // Decodes and writes the open run at once, or queues it for the decoders;
  // in both cases runs are written in the order they were cut.
  void Dispatch(Connection& c) {
    std::unique_ptr<FrameRun> run = std::move(c.open);
    ++c.runsInFlight;
    if (!pool_) {
      DecodeRun(*run, options_.json);
      Commit(*run);
      return;
    }
    FrameRun* queued = run.get();
    inFlight_.push_back(std::move(run));
    try {
      pool_->Submit(queued);
    } catch (...) {
      DecodeRun(*queued, options_.json);
      queued->done.store(true, std::memory_order_release);
      Wake(wakeFd_);
    }
  }

  // Hands over the open runs that waited kRunDelay or whose connection is
  // no longer read; with `all`, every open run.
  void DispatchDue(bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : connections_) {
      if (c->open && (all || !c->reading || now - c->openSince >= kRunDelay)) {
        Dispatch(*c);
        Settle(*c);
      }
    }
  }

  // Nanoseconds until the next open run is due; -1 when none is open.
  long long NanosUntilDue() const {
    long long least = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : connections_) {
      if (!c->open) continue;
      long long left = 0;
      if (c->reading) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   c->openSince + kRunDelay - now)
                   .count();
        if (left < 0) left = 0;
      }
      if (least < 0 || left < least) least = left;
    }
    return least;
  }

  // Writes the decoded runs at the head of the sequence, stopping at the
  // first one still being decoded.
  void CommitFinished() {
    if (wakeFd_ >= 0) {
      uint64_t count = 0;
      // Cleared before looking, so a run finished meanwhile wakes us again.
      while (::read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
    }
    while (!inFlight_.empty() &&
           inFlight_.front()->done.load(std::memory_order_acquire)) {
      Commit(*inFlight_.front());
      inFlight_.pop_front();
    }
  }

  void Commit(const FrameRun& run) {
    Connection& c = *run.connection;
    c.queuedBytes -= run.bytes;
    queuedTotal_ -= run.bytes;
    --c.runsInFlight;
    // Frames after a refused one are dropped, also in later runs.
    if (c.refused) return;
    for (const Segment& segment : run.segments) output_.Add(segment);
    stats_.heartbeats += run.heartbeats;
    stats_.messages += run.messages;
    stats_.settings += run.settings;
    if (run.refused) {
      c.refused = true;
      c.reading = false;
      ++stats_.refused;
    }
    Settle(c);
  }

  // A stream refused by the framing counts once the frames cut before the
  // refusal are written, and only when none of them was refused.
  void Settle(Connection& c) {
    if (c.inputRefused && !c.refused && c.runsInFlight == 0 && !c.open) {
      c.refused = true;
      ++stats_.refused;
    }
  }

  // Closes the connections whose input ended and whose runs are written.
  void CloseFinished() {
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = *connections_[i];
      if (!c.reading && c.runsInFlight == 0 && !c.open) {
        ::close(c.fd);
        continue;
      }
      if (kept != i) connections_[kept] = std::move(connections_[i]);
      ++kept;
    }
    connections_.resize(kept);
  }

  // After a stop: what the peers sent before it is read out, decoded and
  // written, also on connections that the kernel completed but the loop had
  // not taken yet. A connection over its bound waits for its runs.
  void Drain() {
    Accept();
    for (;;) {
      CommitFinished();
      bool served = false;
      for (auto& c : connections_) {
        if (!Readable(*c)) continue;
        Serve(*c, kReadsPerWake, true);
        served = true;
      }
      DispatchDue(true);
      CloseFinished();
      if (connections_.empty() && inFlight_.empty()) return;
      if (!served && wakeFd_ >= 0) {
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, 1000);
      }
    }
  }

  Options options_;
  COutput output_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  // Runs handed to the decoders, in the order they were cut.
  std::deque<std::unique_ptr<FrameRun>> inFlight_;
  size_t queuedTotal_ = 0;
  Stats stats_;
  char buffer_[kReadChunk];
  // Last: its threads end before anything they point to goes.
  std::unique_ptr<CDecoderPool> pool_;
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

bool ParseThreads(const char* text, int& threads) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 ||
      value > kMaxThreads) {
    return false;
  }
  threads = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.threads = DefaultThreads();
  static const option kLong[] = {
      {"port", required_argument, nullptr, 'p'},
      {"bind", required_argument, nullptr, 'b'},
      {"dir", required_argument, nullptr, 'd'},
      {"print", no_argument, nullptr, 'P'},
      {"json", no_argument, nullptr, 'j'},
      {"stats", no_argument, nullptr, 's'},
      {"threads", required_argument, nullptr, 't'},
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
      case 't':
        if (!ParseThreads(optarg, options.threads)) {
          std::fprintf(stderr, "%s: bad thread count: %s\n", kProgram, optarg);
          return kExitUsage;
        }
        break;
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
