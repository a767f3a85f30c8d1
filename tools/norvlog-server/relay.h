// The relay: every message the server stores also goes, as an RFC 5424
// syslog message, over RELP to a receiver such as rsyslog's imrelp.
//
// The poll thread appends the formatted messages to a spool on disk (Add);
// the relay's own thread reads the spool in order, sends over one RELP
// session and releases what the receiver acknowledged. A message counts as
// relayed only once acknowledged: librelp reports no acknowledgement per
// message, but it never has more than kRelayWindow messages unanswered and
// RELP answers in order, so once a send returns, every message sent
// kRelayWindow sends before it is answered; the last ones are proven by
// closing the session, whose answer comes after all others. Any error
// librelp reports ends the session, and everything not proven is sent
// again on a new one: a message may arrive twice, never not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "norvlog-server/spool.h"
#include "norvlogger/log_object_message.h"

namespace norvserver {

// Messages sent but not yet answered, at most.
constexpr int kRelayWindow = 4096;
// The spool's bound unless --relay-spool-size names another: 1 GiB.
constexpr uint64_t kDefaultSpoolBytes = 1024ull * 1024 * 1024;
// Where the spool lives, below the server's directory.
constexpr char kSpoolDirName[] = "_relay_spool_";

struct RelayOptions {
  std::string host;
  std::string port;
  int facility = 1;
  uint64_t spoolBytes = kDefaultSpoolBytes;
  // The spool directory.
  std::string spoolDir;
};

struct RelayStats {
  // Messages acknowledged by the receiver.
  unsigned long long relayed = 0;
  // Messages handed to the spool.
  unsigned long long spooled = 0;
  // Bytes in the spool, not yet acknowledged.
  unsigned long long waitingBytes = 0;
  // Times the spool reached its bound (reading from clients paused).
  unsigned long long spoolFull = 0;
  // Runs of messages the spool could not write.
  unsigned long long spoolErrors = 0;
  // RELP sessions that failed.
  unsigned long long sessionErrors = 0;
};

// "relp://HOST:PORT" (an IPv6 address in brackets) into its parts; false
// for anything else.
bool ParseRelayTarget(const char* text, std::string& host, std::string& port);

// Appends `message` as the relay sends it, one spool record. Safe on any
// thread (a decoder's).
void AppendRelayRecord(std::string& records, const CLogObjectMessage& message,
                       int facility);

class CRelay {
 public:
  // False when the server was built without librelp.
  static bool Available();

  explicit CRelay(const RelayOptions& options);
  // Stops first, as Stop with no time left.
  ~CRelay();
  CRelay(const CRelay&) = delete;
  CRelay& operator=(const CRelay&) = delete;

  // Opens the spool (taking up what an earlier run left) and starts the
  // relay thread. False, with the reason in `error`, when it cannot.
  bool Start(std::string& error);

  // Poll thread: hands `count` messages, encoded by CSpool::EncodeRecord,
  // to the spool. A message the spool cannot write is counted, not kept.
  void Add(const std::string& records, size_t count);
  // Poll thread: true while the spool is at its bound; the server then
  // reads no client. Says so on standard error when it starts and ends.
  bool Full();

  // Relays for at most `grace` more, then closes the session (so what was
  // answered is released) and ends the thread. Everything not relayed stays
  // in the spool for the next start.
  void Stop(std::chrono::milliseconds grace);

  // Safe on any thread.
  RelayStats Counts() const;

 private:
  class Session;

  void Work();
  bool Stopping(bool& expired) const;

  RelayOptions options_;
  CSpool spool_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> deadlineNs_{0};
  // Poll thread only.
  bool full_ = false;
  bool noted_ = false;
  bool noteOpen_ = false;
  std::chrono::steady_clock::time_point lastNote_;

  std::atomic<unsigned long long> relayed_{0};
  std::atomic<unsigned long long> spooled_{0};
  std::atomic<unsigned long long> spoolFull_{0};
  std::atomic<unsigned long long> spoolErrors_{0};
  std::atomic<unsigned long long> sessionErrors_{0};
};

}  // namespace norvserver
