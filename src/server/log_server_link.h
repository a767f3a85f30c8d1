// The writer's link to its log servers: one status monitor per host name,
// the socket records are forwarded on, and the forwarding of a run of
// records of a batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/log_object.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/monitored_section.h"

// Owns the monitor table with its lock, and the socket with its frame and
// line buffers. The monitor operations may run on any thread; sending and
// forwarding only on one thread at a time (the writer's), without a lock.
class CLogServerLink {
 public:
  typedef std::vector<CLogObject*> Records;

  CLogServerLink();
  // Destroys every monitor and shuts the socket down.
  ~CLogServerLink();
  CLogServerLink(const CLogServerLink&) = delete;
  CLogServerLink& operator=(const CLogServerLink&) = delete;

  // The monitor of host `name` (null: "Default"), or null; no fallback.
  // The monitor stays the table's.
  CCheckLSStatusThread* GetServerThread(const char* name);
  // Stops and destroys the monitor of the settings' host, then starts a new
  // one on a copy of `settings`; the caller keeps `settings`.
  void SetServerThread(const CLogSettings* settings);
  // Stops every monitor (each waits for its test loop); they stay.
  void StopMonitors();

  // One message or settings frame on the socket: the send result, or
  // -10000 when the record yields no text.
  int SendLogMessage(const CLogObjectMessage* message);
  int SendLogConfig(CLogSettings* settings);

  // Sends batch[position] and the records after it on connections to the
  // server of `settings`, as long as they go through, with `settings` and
  // `monitor`. Each connection ends with ConfirmDelivery: the records it
  // carried are released (slots set to null) only when the server closed
  // it in order. Returns the end of the records handled: those left in
  // their slots before it were not known to be delivered, and the caller
  // writes them locally; the records from it on go through the caller's
  // lookups again. A connect failure, a send time-out or a close that
  // does not come mark the server unreachable in `monitor`; a failed send
  // is tried again on a new connection, three times in a row at most.
  size_t ForwardRecords(Records& batch, size_t position, CLogSettings* settings,
                        CCheckLSStatusThread* monitor);

  // The status of `monitor` once it has decided, waiting in 100 ms pauses
  // while it is undetermined; after StopWaiting(true), at most about a
  // second more, and then undetermined; likewise as soon as `giveUp` (when
  // given) says true, and then at once until this monitor has decided.
  // Any thread.
  ELogServerStatus AwaitStatus(CCheckLSStatusThread* monitor,
                               bool (*giveUp)(const void*) = nullptr,
                               const void* context = nullptr);
  // Set by a stopping writer, cleared when it starts again. Any thread.
  void StopWaiting(bool stop);

 private:
  // Sends frame_, whose payload follows room for the header, as one frame.
  int SendFrame(unsigned int frameType);
  // Sends one record; 1 when it went out, 0 when it cannot be sent at all
  // (its class does not match its kind), else the failed send's result.
  int SendRecord(CLogObject* record, CLogSettings* settings,
                 CCheckLSStatusThread* monitor, bool& settingsSent);
  // Releases the records of [from, to) that a confirmed connection
  // carried, each message's line echoed to the diagnostic log.
  void Delivered(Records& batch, size_t from, size_t to);

  std::vector<CCheckLSStatusThread*> monitors_;
  // Nanoseconds (steady clock) by which a stopping writer stops waiting for
  // a monitor; 0 while it runs.
  std::atomic<long long> stopWaitingBy_;
  // The monitor that AwaitStatus gave up on: it is not waited for again
  // until it has decided, so a slow first test costs the wait once.
  std::atomic<const CCheckLSStatusThread*> gaveUpOn_{nullptr};
  CMonitoredSection monitorLock_;
  CLogSocket socket_;
  // Rebuilt for every record and kept, unless one grew large.
  std::string frame_;
  std::string line_;
};
