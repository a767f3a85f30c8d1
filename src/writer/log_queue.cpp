#include "writer/log_queue.h"

#include <algorithm>
#include <chrono>

#include "norvlogger/log_object_message.h"
#include "os/os_prefetch.h"

CLogQueue::CLogQueue()
    : head_(nullptr),
      queued_(0),
      bound_(kDefaultBound),
      sleeping_(false),
      closed_(false),
      waiting_(0),
      waitingSince_(0) {}

long long CLogQueue::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool CLogQueue::AtBound() const {
  // A slow way out only holds the producers back; one so slow that they
  // wait this long has the writer skip the server.
  return waiting_.load() > 0 &&
         NowMs() - waitingSince_.load() > kSpillAfterMs;
}

void CLogQueue::Push(CLogObject* record, size_t bytes,
                     CLogObjectMessage* stamp) {
  // The count and the head share a line that every push changes: asked
  // for as written, it comes once, not shared first and then again.
  norvos::PrefetchForWrite(&head_);
  if (bytes > 0 && !TryReserve(bytes)) WaitForRoom(bytes);
  record->queueBytes_ = bytes;
  CLogObject* head = head_.load();
  do {
    record->queueNext_ = head;
    // Stamped after the look at the head and before the swap that links
    // it: a record linked in later read the clock after this one was in,
    // so the list's order is the stamps' order.
    if (stamp != nullptr) stamp->RestampLogTime();
  } while (!head_.compare_exchange_weak(head, record));
  // Only the first record into an empty list can find the writer asleep:
  // it set the flag before its last look at the list.
  if (head == nullptr && sleeping_.load() && sleeping_.exchange(false)) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_.notify_one();
  }
}

bool CLogQueue::TryReserve(size_t bytes) {
  // Counted only when it fits, so the count never passes the bound; a
  // record larger than the bound still goes into an empty list.
  size_t queued = queued_.load();
  while (queued == 0 || queued + bytes <= bound_.load()) {
    if (queued_.compare_exchange_weak(queued, queued + bytes)) return true;
  }
  return false;
}

void CLogQueue::WaitForRoom(size_t bytes) {
  if (waiting_.fetch_add(1) == 0) waitingSince_.store(NowMs());
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kRoomWaitMs);
  {
    std::unique_lock<std::mutex> lock(roomMutex_);
    for (;;) {
      if (TryReserve(bytes)) break;
      // A closed list, or a writer that made no room for so long, lets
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

size_t CLogQueue::TakeAll(std::vector<CLogObject*>& records,
                          std::vector<CLogObject*>& others) {
  const size_t recordsFrom = records.size();
  const size_t othersFrom = others.size();
  size_t bytes = 0;
  // A batch may be larger than the caches: each record is read once here,
  // newest first, and the two lists are turned round after.
  CLogObject* r = head_.exchange(nullptr);
  try {
    for (; r != nullptr; r = r->queueNext_) {
      bytes += r->queueBytes_;
      const ELogObjType kind = r->logObjType_;
      (kind == LOGMSG || kind == LOGCONFIG ? records : others).push_back(r);
    }
  } catch (...) {
    // Out of memory: what did not fit is released (a mark as failed).
    while (r != nullptr) {
      CLogObject* next = r->queueNext_;
      bytes += r->queueBytes_;
      if (CLogQueueMark* mark = dynamic_cast<CLogQueueMark*>(r)) {
        mark->Complete(false);
        mark->Drop();
      } else {
        delete r;
      }
      r = next;
    }
  }
  std::reverse(records.begin() + static_cast<std::ptrdiff_t>(recordsFrom),
               records.end());
  std::reverse(others.begin() + static_cast<std::ptrdiff_t>(othersFrom),
               others.end());
  return bytes;
}

void CLogQueue::Sleep(unsigned int ms) {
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
