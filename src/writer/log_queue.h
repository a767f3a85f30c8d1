// The writer's pending list: records handed over by any thread without a
// lock and taken whole by the writer, the bound on the bytes it holds, and
// the writer's sleep until there is work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "norvlogger/log_object.h"

class CLogObjectMessage;

// Lists linked through the records themselves, one per group of producer
// threads (a stack that its producers push onto with one compare-and-swap;
// the writer takes each whole and turns it round). A thread always uses the
// same list, so its records keep their order; records of different lists
// are put in the order in which they joined, by the clock that stamped
// them. Producers of different lists share no line that changes on
// every push. Push, WaitForRoom and TakeAll run on any thread; Sleep and
// Release on one consumer thread at a time (the writer's). A record belongs
// to the lists from its Push until TakeAll hands it out.
class CLogQueue {
 public:
  // 64 MiB of records by default.
  static const size_t kDefaultBound = static_cast<size_t>(64) << 20;
  // What a record other than a message counts (a settings record is about
  // this size).
  static const size_t kOtherRecordBytes = 1024;
  // Lists, and so groups of producer threads.
  static constexpr size_t kShards = 16;

  CLogQueue();
  CLogQueue(const CLogQueue&) = delete;
  CLogQueue& operator=(const CLogQueue&) = delete;

  // Links `record` in as the newest of the calling thread's list, counting
  // `bytes` of it against the bound: while the lists hold more, the call
  // waits (in slices, at most kRoomWaitMs in all) until the writer has made
  // room or the queue is closed. With `stamp` (the record itself, a
  // message) the record is stamped with the current time as it joins, so
  // that stamps follow the queue's order. Wakes the writer when it sleeps.
  void Push(CLogObject* record, size_t bytes, CLogObjectMessage* stamp);
  // Takes every record, in the order in which they joined: messages and
  // settings records are appended to `records`, the others to `others`,
  // each oldest first. The lists are empty after, unless records joined
  // meanwhile. Returns the bytes counted for them all.
  size_t TakeAll(std::vector<CLogObject*>& records,
                 std::vector<CLogObject*>& others);
  bool Empty() const;
  // The records linked in now, oldest first, without taking them: for a
  // caller that knows no take runs meanwhile.
  std::vector<CLogObject*> Peek() const;

  // Gives back the room of `bytes` counted for records the writer has
  // released, waking the producers that wait for it.
  void Release(size_t bytes);
  // True when producers have waited for room for more than kSpillAfterMs:
  // the writer's way out is too slow to keep the queue within its bound.
  bool AtBound() const;
  // Bytes counted now: those of the records queued or in the writer's
  // hands, and the room the lists hold in advance for their producers.
  size_t QueuedBytes() const { return queued_.load(); }
  size_t Bound() const { return bound_.load(); }
  // For tests: another bound.
  void Bound(size_t bytes) { bound_.store(bytes); }

  // Sleeps up to `ms` or until a Push, Wake or Close; returns at once when
  // records are pending or the queue is closed.
  void Sleep(unsigned int ms);
  void Wake();
  // A closed queue lets every wait end; Open undoes it.
  void Close();
  void Open();

 private:
  static constexpr unsigned int kRoomWaitMs = 10000;
  static constexpr unsigned int kRoomSliceMs = 5;
  static constexpr long long kSpillAfterMs = 1000;
  // Room a list takes from the bound at once, for its next records: at
  // most this, and at most a 64th of the bound in all lists together.
  static constexpr size_t kAdvance = 64 * 1024;
  static long long NowMs();
  // A record this far behind the last one handed out joined after a
  // clock was set back, not late.
  static constexpr long long kClockSetBackNs = 1000000000LL;

  // How many places before a record its walk hint lies.
  static constexpr size_t kAhead = 8;
  // One list: what its pushes change, on lines of its own.
  struct alignas(64) Shard {
    // The newest record; each links to the one queued before it.
    std::atomic<CLogObject*> head{nullptr};
    // Room counted in queued_ and not yet used by a record.
    std::atomic<size_t> advance{0};
    // The last kAhead records pushed, for the walk's hints (any thread of
    // the list may overwrite them; a wrong hint only wastes a look).
    std::atomic<size_t> pushes{0};
    std::atomic<CLogObject*> recent[kAhead]{};
  };
  // A record taken from a list, with the moment it joined (nanoseconds
  // since the epoch).
  struct Taken {
    long long key;
    CLogObject* record;
  };

  static size_t ThreadShard();
  // Counts `bytes` for a push onto `shard`.
  void Reserve(Shard& shard, size_t bytes);
  bool TryReserve(size_t bytes);
  void WaitForRoom(size_t bytes);
  // Appends each list's records to taken_, oldest first; the number of
  // lists that had any, and whether a mark was among them. Records it
  // could not keep (out of memory) are released and their bytes added to
  // `dropped`.
  size_t TakeLists(bool& markSeen, size_t& dropped);
  // Out of memory while taking: a record that cannot be handed out is
  // released (a mark as failed); its bytes are added to `bytes`.
  static void DropTaken(CLogObject* record, size_t& bytes);
  // Puts `taken`, runs ending at `runEnds`, in the order of the keys; the
  // records of one run keep their order. `buffer` is scratch room.
  static void MergeRuns(std::vector<Taken>& taken,
                        const std::vector<size_t>& runEnds,
                        std::vector<Taken>& buffer);
  // Gives the room that the lists hold in advance back to the bound.
  void ReclaimAdvance();

  Shard shards_[kShards];
  // Bytes counted: records pushed and not yet released by the writer, and
  // the lists' advance; the bound on them.
  alignas(64) std::atomic<size_t> queued_;
  std::atomic<size_t> bound_;
  // Set by a sleeping writer; whoever clears it wakes the writer.
  alignas(64) std::atomic<bool> sleeping_;
  std::atomic<bool> closed_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // The producers waiting for room.
  std::atomic<int> waiting_;
  // When the producers last began to wait (waiting_ from 0 to 1).
  std::atomic<long long> waitingSince_;
  std::mutex roomMutex_;
  std::condition_variable room_;

  // One take at a time: GetLogList may take beside the writer.
  std::mutex takeMutex_;
  // The taker's own: the taken records being put in order, where each
  // list's run ends in it, the latest join moment handed out so far, and
  // the stamp of the last stamped message handed out.
  std::vector<Taken> taken_;
  std::vector<Taken> merged_;
  // Each list's records as walked, newest first.
  std::vector<Taken> walks_[kShards];
  std::vector<size_t> runEnds_;
  long long lastKey_;
  char lastStamp_[64];
};

// A mark in the list: the writer completes it once every record queued
// before it is handled. It has two shares, the waiting thread's and the
// writer's; each gives its own back with Drop, and the last one frees it.
class CLogQueueMark : public CLogObject {
 public:
  CLogQueueMark();
  // `ok`: every record before the mark was written or sent.
  void Complete(bool ok);
  // Waits up to `ms` for Complete; true when it came, `ok` its verdict.
  bool Wait(unsigned int ms, bool& ok);
  void Drop();
  // Releases a record that will not be handled: a mark is completed as
  // failed and gives up its share, any other record is deleted.
  static void Discard(CLogObject* record);

 protected:
  bool Serialize(_xmlNode**) override { return false; }
  bool DeSerialize(_xmlNode* const) override { return false; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool completed_;
  bool ok_;
  std::atomic<int> shares_;
};
