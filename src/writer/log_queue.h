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

// A list linked through the records themselves (a stack that producers push
// onto with one compare-and-swap; the writer takes it whole and reverses
// it). Push and WaitForRoom run on any thread; TakeAll, Sleep and Release
// on one consumer thread at a time (the writer's). A record belongs to the
// list from its Push until TakeAll hands it out.
class CLogQueue {
 public:
  // 64 MiB of records by default.
  static const size_t kDefaultBound = static_cast<size_t>(64) << 20;
  // What a record other than a message counts (a settings record is about
  // this size).
  static const size_t kOtherRecordBytes = 1024;

  CLogQueue();
  CLogQueue(const CLogQueue&) = delete;
  CLogQueue& operator=(const CLogQueue&) = delete;

  // Links `record` in as the newest, counting `bytes` of it against the
  // bound: while the list holds more, the call waits (in slices, at most
  // kRoomWaitMs in all) until the writer has made room or the list is
  // closed. With `stamp` (the record itself, a message) the record is
  // stamped with the current time as it joins, so that the stamps of the
  // list follow its order. Wakes the writer when it sleeps.
  void Push(CLogObject* record, size_t bytes, CLogObjectMessage* stamp);
  // Takes every record, in one walk: messages and settings records are
  // appended to `records`, the others to `others`, each oldest first. The
  // list is empty after. Returns the bytes counted for them all.
  size_t TakeAll(std::vector<CLogObject*>& records,
                 std::vector<CLogObject*>& others);
  static CLogObject* Next(const CLogObject* record) {
    return record->queueNext_;
  }
  bool Empty() const {
    return head_.load(std::memory_order_seq_cst) == nullptr;
  }
  // The newest record linked in now (older ones follow through Next),
  // without taking them: for a caller that knows no take runs meanwhile.
  CLogObject* Peek() const { return head_.load(); }

  // Gives back the room of `bytes` counted for records the writer has
  // released, waking the producers that wait for it.
  void Release(size_t bytes);
  // True when producers have waited for room for more than kSpillAfterMs:
  // the writer's way out is too slow to keep the list within its bound.
  bool AtBound() const;
  size_t QueuedBytes() const { return queued_.load(); }
  size_t Bound() const { return bound_.load(); }
  // For tests: another bound.
  void Bound(size_t bytes) { bound_.store(bytes); }

  // Sleeps up to `ms` or until a Push, Wake or Close; returns at once when
  // records are pending or the list is closed.
  void Sleep(unsigned int ms);
  void Wake();
  // A closed list lets every wait end; Open undoes it.
  void Close();
  void Open();

 private:
  static constexpr unsigned int kRoomWaitMs = 10000;
  static constexpr unsigned int kRoomSliceMs = 5;
  static constexpr long long kSpillAfterMs = 1000;
  static long long NowMs();

  bool TryReserve(size_t bytes);
  void WaitForRoom(size_t bytes);

  // What every Push changes or reads shares one cache line, apart from
  // the rest: a push then moves one line between cores, not two.
  // The newest record; each links to the one queued before it.
  alignas(64) std::atomic<CLogObject*> head_;
  // Bytes of the records pushed and not yet released by the writer, and
  // the bound on them.
  std::atomic<size_t> queued_;
  std::atomic<size_t> bound_;
  // Set by a sleeping writer; whoever clears it wakes the writer.
  std::atomic<bool> sleeping_;
  alignas(64) std::atomic<bool> closed_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // The producers waiting for room.
  std::atomic<int> waiting_;
  // When the producers last began to wait (waiting_ from 0 to 1).
  std::atomic<long long> waitingSince_;
  std::mutex roomMutex_;
  std::condition_variable room_;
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
