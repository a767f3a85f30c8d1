// Storage of message records made with new: blocks go back to a pool when
// the writer thread deletes them and are handed out again to the threads
// that write. A record is built on a host thread and freed on the writer
// thread; through the general allocator each such pair meets on one lock,
// the allocating thread's, for every record. Here each side takes the
// pool's lock once per kBatch records.
#include "records/log_message_pool.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "norvlogger/log_object_message.h"
#include "os/os_prefetch.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks every record on its own.
const bool kPooled = false;
#else
const bool kPooled = true;
#endif

// Blocks moved between a thread and the pool at once.
const size_t kBatch = 64;
// Blocks the pool keeps at most; beyond that they go back to the allocator.
const size_t kKept = 16384;

struct FreeBlock {
  FreeBlock* next;
  // In the first block of a chain the pool keeps: the chain kept before it
  // and the blocks of this one.
  FreeBlock* olderChain;
  size_t chainCount;
};

struct Chain {
  FreeBlock* head = nullptr;
  size_t count = 0;

  void Push(void* block) {
    FreeBlock* b = static_cast<FreeBlock*>(block);
    b->next = head;
    head = b;
    ++count;
  }
  void* Pop() {
    FreeBlock* b = head;
    head = b->next;
    --count;
    return b;
  }
};

void FreeChain(Chain& chain) {
  while (chain.count > 0) ::operator delete(chain.Pop());
}

class CPool {
 public:
  // Takes the whole of `chain` (when the pool has room), else frees it.
  void Give(Chain& chain) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (chain.count == 0) return;
      if (keptCount_ + chain.count <= kKept) {
        // Kept as the chain it is: no walk over blocks that another thread
        // will touch next, each a cache miss.
        chain.head->olderChain = chains_;
        chain.head->chainCount = chain.count;
        chains_ = chain.head;
        keptCount_ += chain.count;
        chain = Chain();
        size_.store(keptCount_, std::memory_order_relaxed);
        return;
      }
    }
    FreeChain(chain);
  }

  void Lock() { mutex_.lock(); }
  void Unlock(bool inChild) {
    if (inChild) {
      new (&mutex_) std::mutex();
    } else {
      mutex_.unlock();
    }
  }

  // Hands the chain given last (up to kBatch blocks) to an empty `chain`.
  void Take(Chain& chain) {
    // An empty pool (writers ahead of the writer thread) costs no lock.
    if (size_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (chains_ == nullptr) return;
    chain.head = chains_;
    chain.count = chains_->chainCount;
    chains_ = chains_->olderChain;
    keptCount_ -= chain.count;
    size_.store(keptCount_, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  // Chains as they were given, the last one first.
  FreeBlock* chains_ = nullptr;
  size_t keptCount_ = 0;
  std::atomic<size_t> size_{0};
};

// Never destroyed: threads may free records while the process exits.
CPool& Pool() {
  alignas(CPool) static unsigned char storage[sizeof(CPool)];
  static CPool* const pool = new (storage) CPool();
  return *pool;
}

// The blocks a thread holds: those to hand out and those freed on it.
struct ThreadBlocks {
  Chain ready;
  Chain freed;
  ~ThreadBlocks() {
    // A thread that ends hands its blocks back.
    Pool().Give(ready);
    Pool().Give(freed);
  }
};

// Out of line: one look-up of the thread's storage per call.
__attribute__((noinline)) ThreadBlocks& Blocks() {
  thread_local ThreadBlocks blocks;
  return blocks;
}

}  // namespace

void* CLogObjectMessage::operator new(size_t size) {
  if (!kPooled || size != sizeof(CLogObjectMessage)) {
    return ::operator new(size);
  }
  ThreadBlocks& blocks = Blocks();
  if (blocks.ready.count == 0) {
    // Blocks freed on this thread come first, then the pool's.
    if (blocks.freed.count > 0) {
      std::swap(blocks.ready, blocks.freed);
    } else {
      Pool().Take(blocks.ready);
      if (blocks.ready.count == 0) return ::operator new(size);
    }
  }
  void* block = blocks.ready.Pop();
  // The writer thread touched the next block last: asking for its lines
  // now lets them travel while the caller fills this one, in place of a
  // stall on each line as it is written.
  if (blocks.ready.head != nullptr) {
    const char* next = reinterpret_cast<const char*>(blocks.ready.head);
    for (size_t at = 0; at < sizeof(CLogObjectMessage); at += 64) {
      norvos::PrefetchForWrite(next + at);
    }
  }
  return block;
}

void CLogObjectMessage::operator delete(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (!kPooled || size != sizeof(CLogObjectMessage)) {
    ::operator delete(block);
    return;
  }
  ThreadBlocks& blocks = Blocks();
  blocks.freed.Push(block);
  if (blocks.freed.count >= kBatch) Pool().Give(blocks.freed);
}

namespace norvrecords {

void LockMessagePoolForFork() { Pool().Lock(); }

void UnlockMessagePoolAfterFork(bool inChild) { Pool().Unlock(inChild); }

}  // namespace norvrecords
