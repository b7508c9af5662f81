#include "pkg/common/blockPool.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

#if defined(FA_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define FA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// Under the address checker every carved block is followed by 8 poisoned bytes, so that a
// write past its end is caught as it would be for a heap block.
constexpr size_t kGuardBytes = 8;
#else
#define FA_POISON(p, n) ((void)(p), (void)(n))
#define FA_UNPOISON(p, n) ((void)(p), (void)(n))
constexpr size_t kGuardBytes = 0;
#endif

namespace common::blockPool {

namespace {

// Chunks are 2 MiB and 2 MiB-aligned, so that a block's chunk is found from its address
// (and so that the kernel can back each with one huge page: see MapAligned).
constexpr size_t kChunkBytes = size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

// The head of every chunk: the registry's link, the owning thread's chain of chunks and the
// owner's id.
struct ChunkHead {
  ChunkHead* next;
  ChunkHead* nextOwn;
  uint64_t owner;
};
constexpr size_t kHeadBytes = (sizeof(ChunkHead) + 15) & ~size_t{15};

// The registry of every chunk of the process, newest first.
std::mutex registryMutex;
ChunkHead* registry = nullptr;
uint64_t lastOwner = 0;

// A thread's pool: free lists per class, the unused rest of its current chunk, its chunks in
// the order obtained and the number of its blocks in use. Trivially destructible, so that
// records destroyed late in a thread's life can still give blocks back.
//
// Only blocks of the thread's own chunks enter its free lists; a block given back on another
// thread is not reused (its chunk stays, like every chunk). Then once every block of the
// thread is back, the free lists and the bump area start again from the first chunk: the next
// records are laid out in order in memory, as the first ones were.
struct ThreadPool {
  FreeBlock* free[kNumClasses];
  char* bump;
  char* end;
  uint64_t id;  // 0 until the first chunk
  ChunkHead* first;
  ChunkHead* current;
  size_t live;
};
constinit thread_local ThreadPool pool{};

ChunkHead* ChunkOf(void* block) {
  char* at = static_cast<char*>(block);
  return reinterpret_cast<ChunkHead*>(at - (reinterpret_cast<uintptr_t>(at) & (kChunkBytes - 1)));
}

// A new 2 MiB-aligned chunk from the system, registered and owned by the calling thread.
ChunkHead* NewChunk() {
  auto* chunk = static_cast<char*>(MapAligned(kChunkBytes));

  auto* head = reinterpret_cast<ChunkHead*>(chunk);
  head->nextOwn = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (pool.id == 0) pool.id = ++lastOwner;
    head->next = registry;
    registry = head;
  }
  head->owner = pool.id;
  FA_POISON(chunk + kHeadBytes, kChunkBytes - kHeadBytes);
  return head;
}

// Makes chunk the bump area.
void BumpInto(ChunkHead* chunk) {
  pool.current = chunk;
  pool.bump = reinterpret_cast<char*>(chunk) + kHeadBytes;
  pool.end = reinterpret_cast<char*>(chunk) + kChunkBytes;
}

// The slow path of Allocate: the free list of cls is empty.
[[gnu::noinline]] void* Carve(int cls) {
  const size_t bytes = ClassBytes(cls);
  if (static_cast<size_t>(pool.end - pool.bump) < bytes + kGuardBytes) {
    // The rest of the old chunk, smaller than the largest block, is left unused.
    if (pool.current != nullptr && pool.current->nextOwn != nullptr) {
      BumpInto(pool.current->nextOwn);
    } else {
      ChunkHead* chunk = NewChunk();
      if (pool.current == nullptr) {
        pool.first = chunk;
      } else {
        pool.current->nextOwn = chunk;
      }
      BumpInto(chunk);
    }
  }
  char* b = pool.bump;
  pool.bump += bytes + kGuardBytes;
  FA_UNPOISON(b, bytes);
  return b;
}

// Every block of the thread is free: start again from its first chunk.
[[gnu::noinline]] void Rewind() {
  for (FreeBlock*& f : pool.free) f = nullptr;
  for (ChunkHead* c = pool.first; c != nullptr && c != pool.current->nextOwn; c = c->nextOwn) {
    FA_POISON(reinterpret_cast<char*>(c) + kHeadBytes, kChunkBytes - kHeadBytes);
  }
  BumpInto(pool.first);
}

}  // namespace

void* Allocate(int cls) {
  ++pool.live;
  FreeBlock* b = pool.free[cls];
  if (b == nullptr) return Carve(cls);
  FA_UNPOISON(b, ClassBytes(cls));
  FreeBlock* next = b->next;
  pool.free[cls] = next;
  // The next pop reads the new head's link: fetched now, that read does not wait for memory,
  // and successive allocations do not form a chain of cache misses.
  if (next != nullptr) __builtin_prefetch(next, 1);
  return b;
}

void Release(void* block, int cls) {
  if (ChunkOf(block)->owner != pool.id) {  // another thread's: left as it is
    FA_POISON(block, ClassBytes(cls));
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = pool.free[cls];
  pool.free[cls] = b;
  FA_POISON(b, ClassBytes(cls));
  if (--pool.live == 0) Rewind();
}

void* MapAligned(size_t bytes) {
  // Twice the size, then the unaligned ends given back, leaves an aligned block.
  void* raw = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + bytes - 1) & ~(bytes - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + bytes;
  char* const base = static_cast<char*>(raw);
  if (start + 2 * bytes > tail) munmap(base + (tail - start), start + 2 * bytes - tail);
  void* block = base + (aligned - start);
  // Advice only. Fresh memory is paid for page by page when first written (a fault, and the
  // page cleared); in huge pages, a few hundred megabytes of flows take a few hundred faults
  // instead of a hundred thousand.
  madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

}  // namespace common::blockPool
