// The writer's link to its log servers: one status monitor per host name,
// the socket records are forwarded on, and the forwarding of a run of
// records of a batch.
#pragma once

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

  // Sends batch[position] and the records after it on one connection, with
  // `settings` and `monitor`, releasing each record it sent (its slot set to
  // null). Returns batch.size() when every record went out; otherwise the
  // position of the record that failed three tries in a row, left in its
  // slot for the caller to write locally.
  size_t ForwardRecords(Records& batch, size_t position, CLogSettings* settings,
                        CCheckLSStatusThread* monitor);

 private:
  // Sends frame_, whose payload follows room for the header, as one frame.
  int SendFrame(unsigned int frameType);

  std::vector<CCheckLSStatusThread*> monitors_;
  CMonitoredSection monitorLock_;
  CLogSocket socket_;
  // Rebuilt for every record and kept, unless one grew large.
  std::string frame_;
  std::string line_;
};
