#include "writer/log_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "norvlogger/log_object_message.h"
#include "os/os_prefetch.h"
#include "os/os_system_time.h"

CLogQueue::CLogQueue()
    : queued_(0),
      bound_(kDefaultBound),
      sleeping_(false),
      closed_(false),
      waiting_(0),
      waitingSince_(0),
      lastKey_(0) {
  lastStamp_[0] = '\0';
}

long long CLogQueue::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Out of line: one look-up of the thread's storage per push.
__attribute__((noinline)) size_t CLogQueue::ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1) % kShards;
  return shard;
}

bool CLogQueue::AtBound() const {
  // A slow way out only holds the producers back; one so slow that they
  // wait this long has the writer skip the server.
  return waiting_.load() > 0 &&
         NowMs() - waitingSince_.load() > kSpillAfterMs;
}

bool CLogQueue::Empty() const {
  for (const Shard& shard : shards_) {
    if (shard.head.load(std::memory_order_seq_cst) != nullptr) return false;
  }
  return true;
}

void CLogQueue::Push(CLogObject* record, size_t bytes,
                     CLogObjectMessage* stamp) {
  Shard& shard = shards_[ThreadShard()];
  // Asked for as written: the line then comes once, not shared first and
  // then again for the compare-and-swap.
  norvos::PrefetchForWrite(&shard);
  if (bytes > 0) Reserve(shard, bytes);
  record->queueBytes_ = bytes;
  record->queueStamped_ = stamp != nullptr;
  const size_t pushes = shard.pushes.load(std::memory_order_relaxed);
  shard.pushes.store(pushes + 1, std::memory_order_relaxed);
  std::atomic<CLogObject*>& recent = shard.recent[pushes % kAhead];
  record->queueAhead_ = recent.load(std::memory_order_relaxed);
  recent.store(record, std::memory_order_relaxed);
  CLogObject* head = shard.head.load();
  do {
    record->queueNext_ = head;
    // Stamped after the look at the head and before the swap that links
    // it: a record linked in later read the clock after this one was in,
    // so each list's order is the order of its stamps. The key is the
    // stamp's own moment. (The head may be taken and released meanwhile:
    // it is never read.)
    record->queueKey_ =
        stamp != nullptr ? stamp->RestampLogTimeNs() : COsSystemTime::NowNs();
  } while (!shard.head.compare_exchange_weak(head, record));
  // Only the first record into an empty list can find the writer asleep:
  // it set the flag before its last look at the lists.
  if (head == nullptr && sleeping_.load() && sleeping_.exchange(false)) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_.notify_one();
  }
}

void CLogQueue::Reserve(Shard& shard, size_t bytes) {
  // The list's advance first: no line that other lists' producers change.
  size_t advance = shard.advance.load();
  while (advance >= bytes) {
    if (shard.advance.compare_exchange_weak(advance, advance - bytes)) return;
  }
  const size_t step = std::min(kAdvance, bound_.load() / (kShards * 64));
  if (step > bytes && TryReserve(step)) {
    shard.advance.fetch_add(step - bytes);
    return;
  }
  if (!TryReserve(bytes)) WaitForRoom(bytes);
}

bool CLogQueue::TryReserve(size_t bytes) {
  // Counted only when it fits, so the count never passes the bound; a
  // record larger than the bound still goes into an empty queue.
  size_t queued = queued_.load();
  while (queued == 0 || queued + bytes <= bound_.load()) {
    if (queued_.compare_exchange_weak(queued, queued + bytes)) return true;
  }
  return false;
}

void CLogQueue::WaitForRoom(size_t bytes) {
  if (waiting_.fetch_add(1) == 0) waitingSince_.store(NowMs());
  // The lists' advance may be all that fills the bound: the writer gives
  // it back when it takes, and it takes when woken.
  Wake();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kRoomWaitMs);
  {
    std::unique_lock<std::mutex> lock(roomMutex_);
    for (;;) {
      if (TryReserve(bytes)) break;
      // A closed queue, or a writer that made no room for so long, lets
      // the record in over the bound rather than hold the host.
      if (closed_.load() || std::chrono::steady_clock::now() >= deadline) {
        queued_.fetch_add(bytes);
        break;
      }
      room_.wait_for(lock, std::chrono::milliseconds(kRoomSliceMs));
    }
  }
  waiting_.fetch_sub(1);
}

void CLogQueue::Release(size_t bytes) {
  if (bytes == 0) return;
  queued_.fetch_sub(bytes);
  if (waiting_.load() > 0) {
    std::lock_guard<std::mutex> lock(roomMutex_);
    room_.notify_all();
  }
}

void CLogQueue::ReclaimAdvance() {
  size_t bytes = 0;
  for (Shard& shard : shards_) {
    if (shard.advance.load(std::memory_order_relaxed) != 0) {
      bytes += shard.advance.exchange(0);
    }
  }
  Release(bytes);
}

void CLogQueue::DropTaken(CLogObject* record, size_t& bytes) {
  bytes += record->queueBytes_;
  CLogQueueMark::Discard(record);
}

size_t CLogQueue::TakeLists(bool& markSeen, size_t& dropped) {
  // Every list is taken first, then walked a record at a time in turn: each
  // step of a walk waits for a line another core wrote, and the walks of
  // different lists wait side by side instead of one after the other.
  CLogObject* cursor[kShards];
  size_t walking[kShards];
  size_t active = 0;
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    // An empty list is only read: its line stays with its producers.
    if (shard.head.load(std::memory_order_relaxed) == nullptr) continue;
    CLogObject* r = shard.head.exchange(nullptr);
    if (r == nullptr) continue;
    walks_[i].clear();
    cursor[active] = r;
    walking[active] = i;
    ++active;
  }
  const size_t lists = active;
  size_t order[kShards];
  std::copy(walking, walking + lists, order);
  while (active > 0) {
    for (size_t a = 0; a < active;) {
      CLogObject* r = cursor[a];
      try {
        walks_[walking[a]].push_back(Taken{r->queueKey_, r});
      } catch (...) {
        // Out of memory: the rest of this list goes.
        while (r != nullptr) {
          CLogObject* next = r->queueNext_;
          DropTaken(r, dropped);
          r = next;
        }
      }
      if (r != nullptr) {
        if (r->logObjType_ != LOGMSG && r->logObjType_ != LOGCONFIG) {
          markSeen = true;
        }
        // The walk reaches the hinted record a few steps on: its link is
        // asked for now, so that several steps wait at once. Its address
        // is only computed, never read through.
        if (r->queueAhead_ != nullptr) {
          const uintptr_t link =
              reinterpret_cast<uintptr_t>(r->queueAhead_) +
              (reinterpret_cast<uintptr_t>(&r->queueNext_) -
               reinterpret_cast<uintptr_t>(r));
          __builtin_prefetch(reinterpret_cast<const void*>(link));
        }
        r = r->queueNext_;
      }
      if (r == nullptr) {
        // This walk is over: the last one takes its place.
        --active;
        cursor[a] = cursor[active];
        walking[a] = walking[active];
      } else {
        cursor[a] = r;
        ++a;
      }
    }
  }
  // Each list, newest first as walked, is turned round into one run.
  size_t runs = 0;
  for (size_t k = 0; k < lists; ++k) {
    std::vector<Taken>& walk = walks_[order[k]];
    if (walk.empty()) continue;
    const size_t from = taken_.size();
    try {
      taken_.insert(taken_.end(), walk.rbegin(), walk.rend());
      runEnds_.push_back(taken_.size());
      ++runs;
    } catch (...) {
      // Without room for the run its records go.
      taken_.resize(from);
      for (const Taken& t : walk) DropTaken(t.record, dropped);
    }
    walk.clear();
  }
  return runs;
}

size_t CLogQueue::TakeAll(std::vector<CLogObject*>& records,
                          std::vector<CLogObject*>& others) {
  size_t bytes = 0;
  std::lock_guard<std::mutex> lock(takeMutex_);
  taken_.clear();
  runEnds_.clear();
  bool markSeen = false;
  size_t runs = TakeLists(markSeen, bytes);
  // A record of another list may have joined before a mark and still be
  // missing from the first look; it is in the lists by now.
  if (markSeen) runs += TakeLists(markSeen, bytes);
  if (runs > 1) MergeRuns(taken_, runEnds_, merged_);
  const CLogObjectMessage* lastStamped = nullptr;
  size_t i = 0;
  try {
    for (; i < taken_.size(); ++i) {
      CLogObject* r = taken_[i].record;
      // A record whose producer paused between its stamp and the swap that
      // linked it may join after records stamped later than it, already
      // handed out: it takes the last stamp handed out, so stamps follow
      // the order of the file.
      // One far behind is a clock set back: it starts the order anew.
      const long long key = taken_[i].key;
      if (key < lastKey_ && lastKey_ - key < kClockSetBackNs) {
        char* stamp = r->queueStamped_
                          ? static_cast<CLogObjectMessage*>(r)->LogTime()
                          : nullptr;
        // In place: stamps have one length for centuries.
        if (stamp != nullptr && std::strlen(stamp) == std::strlen(lastStamp_)) {
          std::memcpy(stamp, lastStamp_, std::strlen(lastStamp_));
        }
      } else {
        lastKey_ = key;
      }
      const ELogObjType kind = r->logObjType_;
      (kind == LOGMSG || kind == LOGCONFIG ? records : others).push_back(r);
      bytes += r->queueBytes_;
      if (r->queueStamped_) {
        lastStamped = static_cast<const CLogObjectMessage*>(r);
      }
    }
  } catch (...) {
    for (; i < taken_.size(); ++i) DropTaken(taken_[i].record, bytes);
  }
  if (lastStamped != nullptr && lastStamped->LogTime() != nullptr) {
    std::strncpy(lastStamp_, lastStamped->LogTime(), sizeof(lastStamp_) - 1);
    lastStamp_[sizeof(lastStamp_) - 1] = '\0';
  }
  taken_.clear();
  ReclaimAdvance();
  return bytes;
}

void CLogQueue::MergeRuns(std::vector<Taken>& taken,
                          const std::vector<size_t>& runEnds,
                          std::vector<Taken>& buffer) {
  // By key; a merge never reorders the records of one run, even where a
  // clock set back left a run out of key order.
  const auto earlier = [](const Taken& a, const Taken& b) {
    return a.key < b.key;
  };
  try {
    // Run by run, through a buffer the caller keeps.
    buffer.resize(taken.size());
    for (size_t i = 1; i < runEnds.size(); ++i) {
      const auto begin = taken.begin();
      const auto middle = begin + static_cast<std::ptrdiff_t>(runEnds[i - 1]);
      const auto end = begin + static_cast<std::ptrdiff_t>(runEnds[i]);
      std::merge(begin, middle, middle, end, buffer.begin(), earlier);
      std::copy(buffer.begin(), buffer.begin() + (end - begin), begin);
    }
  } catch (...) {
    // No room for the buffer: merged in place, more slowly.
    for (size_t i = 1; i < runEnds.size(); ++i) {
      std::inplace_merge(
          taken.begin(),
          taken.begin() + static_cast<std::ptrdiff_t>(runEnds[i - 1]),
          taken.begin() + static_cast<std::ptrdiff_t>(runEnds[i]), earlier);
    }
  }
}

std::vector<CLogObject*> CLogQueue::Peek() const {
  std::vector<Taken> all;
  std::vector<size_t> runEnds;
  for (const Shard& shard : shards_) {
    const size_t from = all.size();
    for (CLogObject* r = shard.head.load(); r != nullptr; r = r->queueNext_) {
      all.push_back(Taken{r->queueKey_, r});
    }
    std::reverse(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    if (all.size() > from) runEnds.push_back(all.size());
  }
  std::vector<Taken> buffer;
  MergeRuns(all, runEnds, buffer);
  std::vector<CLogObject*> records;
  for (const Taken& t : all) records.push_back(t.record);
  return records;
}

void CLogQueue::Sleep(unsigned int ms) {
  // Room held in advance by lists whose producers went quiet may be all
  // that keeps another producer waiting.
  ReclaimAdvance();
  std::unique_lock<std::mutex> lock(wakeMutex_);
  if (closed_.load()) return;
  sleeping_.store(true);
  // The last look, after the flag: a producer that linked in before it is
  // seen here, one after it sees the flag.
  if (!Empty()) {
    sleeping_.store(false);
    return;
  }
  wake_.wait_for(lock, std::chrono::milliseconds(ms),
                 [this] { return !sleeping_.load() || closed_.load(); });
  sleeping_.store(false);
}

void CLogQueue::Wake() {
  sleeping_.store(false);
  std::lock_guard<std::mutex> lock(wakeMutex_);
  wake_.notify_all();
}

void CLogQueue::Close() {
  closed_.store(true);
  Wake();
  std::lock_guard<std::mutex> lock(roomMutex_);
  room_.notify_all();
}

void CLogQueue::Open() { closed_.store(false); }

CLogQueueMark::CLogQueueMark()
    : CLogObject("Mark"), completed_(false), ok_(false), shares_(2) {
  LogObjType(LOGNOTEXT);
}

void CLogQueueMark::Complete(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (completed_) return;
  completed_ = true;
  ok_ = ok;
  done_.notify_all();
}

bool CLogQueueMark::Wait(unsigned int ms, bool& ok) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait_for(lock, std::chrono::milliseconds(ms),
                 [this] { return completed_; });
  ok = ok_;
  return completed_;
}

void CLogQueueMark::Drop() {
  if (shares_.fetch_sub(1) == 1) delete this;
}

void CLogQueueMark::Discard(CLogObject* record) {
  if (CLogQueueMark* mark = dynamic_cast<CLogQueueMark*>(record)) {
    mark->Complete(false);
    mark->Drop();
  } else {
    delete record;
  }
}
