// Runs of received frames and their decoding into finished lines. A run is
// filled by the poll thread, decoded by one thread (the poll thread or a
// decoder), and read again by the poll thread once `done` is set.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "norvlog-server/output_files.h"

namespace norvserver {

struct Connection;

// Consecutive frames of one connection, decoded as a unit. The poll thread
// fills the frames and hands the run to a decoder, which fills the results
// and last sets `done`; from then on only the poll thread touches it.
struct FrameRun {
  // The connection the frames came from; decoders do not touch it.
  Connection* connection = nullptr;
  // The sender, fixed once the connection was accepted.
  std::string fromAddress;
  int fromPort = 0;
  // The frames back to back, each followed by a zero byte: one block per
  // run, so decoders do not free the poll thread's blocks one by one.
  std::string data;
  std::vector<unsigned int> sizes;
  // What the run counts against the frame budget until it is written: the
  // cost of its small frames, and of its large ones.
  size_t bytes = 0;
  size_t largeBytes = 0;

  std::vector<Segment> segments;
  unsigned long long heartbeats = 0;
  unsigned long long messages = 0;
  unsigned long long settings = 0;
  // With a relay, the facility its messages get (-1: no relay) and the
  // messages as spool records.
  int relayFacility = -1;
  std::string relayRecords;
  size_t relayCount = 0;
  // A frame was refused; the frames after it were dropped.
  bool refused = false;
  std::atomic<bool> done{false};
};

// Decodes the frames of `run` in order, up to the first one refused, into
// its segments (JSON objects with `json`, else log lines) and counts, and
// releases the frames. Safe on any thread; never throws.
void DecodeRun(FrameRun& run, bool json);

}  // namespace norvserver
