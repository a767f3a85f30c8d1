// What received frames may hold in memory from the header of a frame to
// the write of its lines. A frame is counted at its cost, an estimate of
// the memory it takes on the way (its bytes, the copies decoding makes,
// the parsed document, its line), in one of two pools. Small frames are
// counted once they are cut; a connection is not read while its own share
// or the small pool is full. A large frame is granted its cost before its
// payload is read, to one connection at a time in the order they asked, so
// large frames never crowd out small ones and a granted frame can always
// be completed. Used by the poll thread only.
#pragma once

#include <cstddef>
#include <deque>

namespace norvserver {

class CFrameBudget {
 public:
  // Frames (header and payload) above this many bytes are large: more than
  // one read brings in.
  static constexpr size_t kLargeFrame = 64 * 1024;
  // The small frames of one connection, and of all connections.
  static constexpr size_t kPerConnection = 16 * 1024 * 1024;
  static constexpr size_t kSmallTotal = 64 * 1024 * 1024;
  // Large frames in all; a single frame is granted whatever its cost.
  static constexpr size_t kLargeTotal = 96 * 1024 * 1024;

  // The memory a frame of `bytes` takes until its lines are written.
  static size_t Cost(size_t bytes);
  static bool IsLarge(size_t bytes) { return bytes > kLargeFrame; }

  // True while a connection holding `own` of small frames may be read.
  bool SmallRoom(size_t own) const {
    return own < kPerConnection && small_ < kSmallTotal;
  }
  void TakeSmall(size_t cost) { small_ += cost; }
  void GiveSmall(size_t cost) { small_ -= cost; }

  // Asks `cost` for the large frame of connection `id`, which joins the
  // line of those asking: true when granted now. A grant is handed back
  // with GiveLarge.
  bool Ask(unsigned long long id, size_t cost);
  // Takes `id` out of the line; nothing when it is not in it.
  void Withdraw(unsigned long long id);
  // Counts a large frame that came without asking (none does while the
  // reads stay below kLargeFrame).
  void TakeLarge(size_t cost) { large_ += cost; }
  void GiveLarge(size_t cost) { large_ -= cost; }

  size_t Small() const { return small_; }
  size_t Large() const { return large_; }

 private:
  size_t small_ = 0;
  size_t large_ = 0;
  std::deque<unsigned long long> asking_;
};

}  // namespace norvserver
