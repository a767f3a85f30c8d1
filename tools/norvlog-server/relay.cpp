#include "norvlog-server/relay.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "norvlog-server/syslog_message.h"

#if NORVLOG_SERVER_RELP
// librelp.h uses size_t without including its header, and declares C
// functions without extern "C".
#include <stddef.h>
extern "C" {
#include <librelp.h>
}
#endif

namespace norvserver {
namespace {

const char kProgram[] = "norvlog-server";
// Records taken from the spool per read.
const size_t kBatchRecords = 512;
// With messages sent but not proven and nothing new for this long, the
// session is closed, which proves them.
const auto kIdleClose = std::chrono::milliseconds(1000);
// How often the head of the spool is written down while relaying.
const auto kSaveEvery = std::chrono::milliseconds(100);
// Waits between attempts to reach the receiver.
const auto kFirstRetry = std::chrono::milliseconds(100);
const auto kLastRetry = std::chrono::milliseconds(1000);
// librelp's bound, in seconds, on connecting and on each wait for an
// answer; past it the session counts as broken and is made anew.
const int kConnectTimeout = 2;
const int kAnswerTimeout = 10;
const auto kFullNoteEvery = std::chrono::seconds(10);

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ParseRelayTarget(const char* text, std::string& host,
                      std::string& port) {
  const char kScheme[] = "relp://";
  if (text == nullptr || std::strncmp(text, kScheme, sizeof(kScheme) - 1) != 0) {
    return false;
  }
  std::string rest = text + sizeof(kScheme) - 1;
  size_t colon = std::string::npos;
  std::string name;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() ||
        rest[close + 1] != ':') {
      return false;
    }
    name = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    name = rest.substr(0, colon);
    if (name.find(':') != std::string::npos) return false;
  }
  const std::string number = rest.substr(colon + 1);
  if (name.empty() || number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(number.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  host = name;
  port = std::to_string(value);
  return true;
}

#if NORVLOG_SERVER_RELP

// One RELP session over librelp, used by the relay thread only. Every
// error librelp reports for it, through a result or its error callback,
// marks it failed: what it sent is then unproven.
class CRelay::Session {
 public:
  Session() = default;
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Open(const std::string& host, const std::string& port) {
    if (relpEngineConstruct(&engine_) != RELP_RET_OK) return false;
    // librelp calls the debug printer unconditionally; without one it
    // crashes constructing a client.
    relpEngineSetDbgprint(engine_, NoDebug);
    relpEngineSetOnErr(engine_, OnError);
    relpEngineSetOnGenericErr(engine_, OnGenericError);
    relpEngineSetEnableCmd(engine_, reinterpret_cast<unsigned char*>(
                                        const_cast<char*>("syslog")),
                           eRelpCmdState_Required);
    if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
      client_ = nullptr;
      return false;
    }
    relpCltSetUsrPtr(client_, this);
    relpCltSetWindowSize(client_, kRelayWindow);
    relpCltSetTimeout(client_, kAnswerTimeout);
    relpCltSetConnTimeout(client_, kConnectTimeout);
    current_ = this;
    std::string h = host;
    std::string p = port;
    const relpRetVal r = relpCltConnect(
        client_, 0, reinterpret_cast<unsigned char*>(&p[0]),
        reinterpret_cast<unsigned char*>(&h[0]));
    return r == RELP_RET_OK && !failed_;
  }

  bool Send(const char* data, size_t length) {
    const relpRetVal r = relpCltSendSyslog(
        client_,
        reinterpret_cast<unsigned char*>(const_cast<char*>(data)), length);
    if (r != RELP_RET_OK) failed_ = true;
    return !failed_;
  }

  void BurstBegin() { relpCltHintBurstBegin(client_); }
  void BurstEnd() { relpCltHintBurstEnd(client_); }

  // Closes the session: librelp sends "close" and waits for its answer,
  // which the receiver gives after all earlier ones. True when nothing
  // failed, so that every message sent was acknowledged.
  bool Close() {
    if (client_ != nullptr) relpEngineCltDestruct(engine_, &client_);
    client_ = nullptr;
    if (engine_ != nullptr) relpEngineDestruct(&engine_);
    engine_ = nullptr;
    if (current_ == this) current_ = nullptr;
    return !failed_;
  }

 private:
  static void NoDebug(char*, ...) {}
  static void OnError(void* user, char*, char*, relpRetVal) {
    if (user != nullptr) static_cast<Session*>(user)->failed_ = true;
    if (current_ != nullptr) current_->failed_ = true;
  }
  static void OnGenericError(char*, char*, relpRetVal) {
    if (current_ != nullptr) current_->failed_ = true;
  }

  // The session the relay thread works on, for callbacks without one.
  static thread_local Session* current_;
  relpEngine_t* engine_ = nullptr;
  relpClt_t* client_ = nullptr;
  bool failed_ = false;
};

thread_local CRelay::Session* CRelay::Session::current_ = nullptr;

bool CRelay::Available() { return true; }

#else

// Without librelp nothing is reached; the server refuses --relay.
class CRelay::Session {
 public:
  bool Open(const std::string&, const std::string&) { return false; }
  bool Send(const char*, size_t) { return false; }
  void BurstBegin() {}
  void BurstEnd() {}
  bool Close() { return false; }
};

bool CRelay::Available() { return false; }

#endif

CRelay::CRelay(const RelayOptions& options)
    : options_(options), spool_(options.spoolDir, options.spoolBytes) {}

CRelay::~CRelay() { Stop(std::chrono::milliseconds(0)); }

bool CRelay::Start(std::string& error) {
  if (!spool_.Open(error)) return false;
  // With every signal blocked, SIGINT and SIGTERM reach the poll thread's
  // signalfd and never end the process on this thread.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    thread_ = std::thread([this] { Work(); });
  } catch (const std::exception& e) {
    error = std::string("cannot start the relay thread: ") + e.what();
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void CRelay::Add(const std::string& records, size_t count) {
  if (count == 0) return;
  if (spool_.Append(records, count)) {
    spooled_ += count;
    return;
  }
  if (spoolErrors_++ == 0) {
    std::fprintf(stderr,
                 "%s: cannot write the relay spool in %s: %s; messages "
                 "are kept in the server's files only\n",
                 kProgram, options_.spoolDir.c_str(), std::strerror(errno));
  }
}

bool CRelay::Full() {
  const bool full = spool_.Full();
  if (full == full_) return full;
  full_ = full;
  // Said at most every kFullNoteEvery, as a receiver that is slow for
  // long fills the spool again and again.
  const auto now = std::chrono::steady_clock::now();
  if (full) {
    ++spoolFull_;
    if (!noted_ || now - lastNote_ >= kFullNoteEvery) {
      std::fprintf(stderr,
                   "%s: relay spool full (%llu bytes): not reading from "
                   "clients until the receiver takes more\n",
                   kProgram,
                   static_cast<unsigned long long>(options_.spoolBytes));
      noted_ = true;
      lastNote_ = now;
      noteOpen_ = true;
    }
  } else if (noteOpen_) {
    std::fprintf(stderr, "%s: relay spool has room again\n", kProgram);
    noteOpen_ = false;
  }
  return full;
}

void CRelay::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  deadlineNs_ = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                              grace).count();
  stop_ = true;
  spool_.WakeReader();
  thread_.join();
}

void AppendRelayRecord(std::string& records, const CLogObjectMessage& message,
                       int facility) {
  thread_local std::string text;
  text.clear();
  AppendSyslogMessage(text, message, facility);
  CSpool::EncodeRecord(records, text.data(), text.size());
}

RelayStats CRelay::Counts() const {
  RelayStats s;
  s.relayed = relayed_;
  s.spooled = spooled_;
  s.waitingBytes = spool_.Bytes();
  s.spoolFull = spoolFull_;
  s.spoolErrors = spoolErrors_;
  s.sessionErrors = sessionErrors_;
  return s;
}

bool CRelay::Stopping(bool& expired) const {
  const bool stopping = stop_.load();
  expired = stopping && NowNs() >= deadlineNs_.load();
  return stopping;
}

// The relay thread. `unproven` holds the spool positions after the
// messages sent on the current session and not yet proven acknowledged,
// oldest first; the spool's read position is just after the newest.
void CRelay::Work() {
  std::unique_ptr<Session> session;
  std::deque<uint64_t> unproven;
  SpoolBatch batch;
  auto retry = kFirstRetry;
  auto lastSend = std::chrono::steady_clock::now();
  auto lastSave = lastSend;

  // Ends the session; what it sent is released when the close proved it,
  // else sent again on the next one.
  auto finish = [&] {
    const bool proven = session->Close();
    if (proven && !unproven.empty()) {
      spool_.Release(unproven.back());
      relayed_ += unproven.size();
    } else if (!proven) {
      ++sessionErrors_;
      spool_.Rewind();
    }
    unproven.clear();
    session.reset();
  };

  try {
    for (;;) {
      bool expired = false;
      const bool stopping = Stopping(expired);
      if (expired) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastSave >= kSaveEvery) {
        spool_.SaveHead();
        lastSave = now;
      }
      if (!session) {
        if (spool_.Bytes() == 0) {
          if (stopping) break;
          // Peek for work without moving the read position.
          spool_.Read(batch, 0, 100);
          continue;
        }
        session = std::make_unique<Session>();
        if (!session->Open(options_.host, options_.port)) {
          session->Close();
          session.reset();
          if (stopping) break;
          for (auto waited = std::chrono::milliseconds(0);
               waited < retry && !stop_; waited += std::chrono::milliseconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          retry = std::min(retry * 2, kLastRetry);
          continue;
        }
        retry = kFirstRetry;
        lastSend = std::chrono::steady_clock::now();
      }

      spool_.Read(batch, kBatchRecords, stopping ? 0 : 20);
      if (batch.entries.empty()) {
        if (stopping) {
          finish();
          break;
        }
        // A full spool gets no more records to push the window on: only
        // the close can release room.
        if (!unproven.empty() &&
            (spool_.Full() ||
             std::chrono::steady_clock::now() - lastSend >= kIdleClose)) {
          finish();
        }
        continue;
      }
      bool failed = false;
      uint64_t proven = 0;
      size_t provenCount = 0;
      session->BurstBegin();
      for (const SpoolBatch::Entry& e : batch.entries) {
        if (!session->Send(&batch.data[e.offset], e.length)) {
          failed = true;
          break;
        }
        unproven.push_back(e.end);
        // kRelayWindow answers may be missing at most: the one before
        // them is in.
        if (unproven.size() > static_cast<size_t>(kRelayWindow)) {
          proven = unproven.front();
          ++provenCount;
          unproven.pop_front();
        }
      }
      if (!failed) session->BurstEnd();
      if (provenCount > 0) {
        spool_.Release(proven);
        relayed_ += provenCount;
      }
      lastSend = std::chrono::steady_clock::now();
      if (failed) finish();
    }
    if (session) finish();
  } catch (...) {
    // Out of memory: what is not proven stays in the spool.
    if (session) session->Close();
  }
  spool_.SaveHead();
}

}  // namespace norvserver
