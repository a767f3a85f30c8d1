// Storage of message records made with new: blocks go back to their home
// when the writer thread deletes them and are handed out again to the
// threads that write. A record is built on a host thread and freed on the
// writer thread; through the general allocator each such pair meets on one
// lock, the allocating thread's, for every record. Here each side takes a
// home's lock once per kBatch records.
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

// Blocks moved between a thread and a home or the pool at once.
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

// Chains of free blocks behind a lock, the chain given last on top.
class alignas(64) CChainStack {
 public:
  // Takes the whole of `chain` when that keeps at most `cap` blocks here;
  // false leaves it with the caller.
  bool Keep(Chain& chain, size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chain.count == 0) return true;
    if (keptCount_ + chain.count > cap) return false;
    // Kept as the chain it is: no walk over blocks that another thread will
    // touch next, each a cache miss.
    chain.head->olderChain = chains_;
    chain.head->chainCount = chain.count;
    chains_ = chain.head;
    keptCount_ += chain.count;
    chain = Chain();
    size_.store(keptCount_, std::memory_order_relaxed);
    return true;
  }

  // Hands the chain given last (up to kBatch blocks) to an empty `chain`.
  void Take(Chain& chain) {
    // An empty stack (writers ahead of the writer thread) costs no lock.
    if (size_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (chains_ == nullptr) return;
    chain.head = chains_;
    chain.count = chains_->chainCount;
    chains_ = chains_->olderChain;
    keptCount_ -= chain.count;
    size_.store(keptCount_, std::memory_order_relaxed);
  }

  void Lock() { mutex_.lock(); }
  void Unlock(bool inChild) {
    if (inChild) {
      new (&mutex_) std::mutex();
    } else {
      mutex_.unlock();
    }
  }

 private:
  std::mutex mutex_;
  FreeBlock* chains_ = nullptr;
  size_t keptCount_ = 0;
  std::atomic<size_t> size_{0};
};

// A home for the blocks of a group of writing threads. The writer thread
// sends each freed block back to the home it was last handed out from, so
// a thread mostly gets back blocks its own core wrote last: taking such a
// line only invalidates the writer's copy instead of fetching it from a
// third core. Homes hand surplus to the shared pool, and the pool to the
// allocator.
const size_t kHomes = 16;
// Blocks a home keeps at most.
const size_t kHomeKept = 2048;

// Never destroyed: threads may free records while the process exits.
CChainStack* Stacks() {
  alignas(CChainStack) static unsigned char
      storage[sizeof(CChainStack) * (kHomes + 1)];
  static CChainStack* const stacks = [] {
    CChainStack* s = reinterpret_cast<CChainStack*>(storage);
    for (size_t i = 0; i <= kHomes; ++i) new (&s[i]) CChainStack();
    return s;
  }();
  return stacks;
}

CChainStack& Pool() { return Stacks()[kHomes]; }
CChainStack& Home(unsigned home) { return Stacks()[home]; }

// Ahead of each record: the home its block was handed out from. Sixteen
// bytes keep the record at the allocator's alignment.
const size_t kHeader = 16;
const size_t kBlockBytes = kHeader + sizeof(CLogObjectMessage);

inline unsigned& HomeOf(void* record) {
  return *reinterpret_cast<unsigned*>(static_cast<char*>(record) - kHeader);
}

void* NewBlock() {
  return static_cast<char*>(::operator new(kBlockBytes)) + kHeader;
}

void DeleteBlock(void* record) {
  ::operator delete(static_cast<char*>(record) - kHeader);
}

void FreeChain(Chain& chain) {
  while (chain.count > 0) DeleteBlock(chain.Pop());
}

void GiveToPool(Chain& chain) {
  if (!Pool().Keep(chain, kKept)) FreeChain(chain);
}

void GiveHome(unsigned home, Chain& chain) {
  if (!Home(home).Keep(chain, kHomeKept)) GiveToPool(chain);
}

// The blocks a thread holds: those to hand out, those freed on it that
// belong to its home, and those it frees for other homes.
struct ThreadBlocks {
  Chain ready;
  Chain freed;
  Chain away[kHomes];
  unsigned home = kHomes;  // none until the thread first makes a record
  ~ThreadBlocks() {
    // A thread that ends hands its blocks back.
    GiveToPool(ready);
    GiveToPool(freed);
    for (Chain& c : away) GiveToPool(c);
  }
};

std::atomic<unsigned> g_nextHome{0};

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
  if (blocks.home == kHomes) {
    blocks.home = g_nextHome.fetch_add(1, std::memory_order_relaxed) % kHomes;
  }
  if (blocks.ready.count == 0) {
    // Blocks freed on this thread come first, then the home's, then the
    // pool's.
    if (blocks.freed.count > 0) {
      std::swap(blocks.ready, blocks.freed);
    } else {
      Home(blocks.home).Take(blocks.ready);
      if (blocks.ready.count == 0) Pool().Take(blocks.ready);
      if (blocks.ready.count == 0) {
        void* block = NewBlock();
        HomeOf(block) = blocks.home;
        return block;
      }
    }
  }
  void* block = blocks.ready.Pop();
  if (HomeOf(block) != blocks.home) HomeOf(block) = blocks.home;
  // The writer thread touched the next block last: asking for its lines
  // now lets them travel while the caller fills this one, in place of a
  // stall on each line as it is written.
  if (blocks.ready.head != nullptr) {
    const char* next = reinterpret_cast<const char*>(blocks.ready.head) -
                       kHeader;
    for (size_t at = 0; at < kBlockBytes; at += 64) {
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
  const unsigned home = HomeOf(block);
  if (home == blocks.home) {
    blocks.freed.Push(block);
    if (blocks.freed.count >= kBatch) GiveHome(home, blocks.freed);
    return;
  }
  Chain& away = blocks.away[home];
  away.Push(block);
  if (away.count >= kBatch) GiveHome(home, away);
}

namespace norvrecords {

void LockMessagePoolForFork() {
  for (size_t i = 0; i <= kHomes; ++i) Stacks()[i].Lock();
}

void UnlockMessagePoolAfterFork(bool inChild) {
  for (size_t i = 0; i <= kHomes; ++i) Stacks()[i].Unlock(inChild);
}

}  // namespace norvrecords
