// A block allocator for the flow record's lists.
//
// Blocks come in a few fixed sizes (classes). Each thread has a free list per class and a
// bump area carved from 2 MiB chunks obtained from the system; allocation pops a free block
// or takes the next bytes of the bump area, release pushes the block onto the free list of
// its class. Chunks are never given back and every chunk stays reachable from a
// process-wide registry. A block given back on another thread than the one that allocated
// it is safe but not reused.
//
// What it pays (B-nockpt.pcap of bench/, 5.5 M packets in 281,910 flows, against the same
// build with Allocate and Release as plain operator new and delete): 486 bytes per flow
// instead of 542, and 328 M instructions instead of 380 M for its first 300,000 packets
// (callgrind, the whole program).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Defined when the address checker is on: g++ says so with __SANITIZE_ADDRESS__, clang++
// only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define FA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FA_ADDRESS_SANITIZER 1
#endif
#endif

namespace common::blockPool {

// The byte size of every class, ascending: the fifteen list blocks of a flow (an 8-byte header
// and 2 to 83 32-bit entries, each capacity about a fifth above the one before, so that little
// of a block stays unused; rounded up to 8 bytes).
inline constexpr int kNumListClasses = 15;
inline constexpr int kNumClasses = kNumListClasses;
inline constexpr uint32_t kListCapacities[kNumListClasses] = {2,  4,  6,  8,  12, 16, 20, 24,
                                                              30, 36, 44, 52, 62, 72, 83};

constexpr size_t ClassBytes(int cls) {
  return (8 + kListCapacities[cls] * sizeof(int32_t) + 7) & ~size_t{7};
}

inline constexpr uint32_t kMaxListCapacity = kListCapacities[kNumListClasses - 1];

// The class of each capacity up to the largest, -1 where no class has it.
inline constexpr auto kClassOfCapacity = [] {
  std::array<int8_t, kMaxListCapacity + 1> out{};
  for (int8_t& c : out) c = -1;
  for (int c = 0; c < kNumListClasses; ++c) out[kListCapacities[c]] = static_cast<int8_t>(c);
  return out;
}();

// The class of a list block of capacity entries, or -1 when no class has that capacity.
constexpr int ListClass(uint32_t capacity) {
  return capacity <= kMaxListCapacity ? kClassOfCapacity[capacity] : -1;
}

// A block of ClassBytes(cls) bytes, 8-byte aligned. Throws std::bad_alloc when the system
// has no memory left for a new chunk, as operator new does.
void* Allocate(int cls);
// Gives back a block of class cls obtained from Allocate on any thread.
void Release(void* block, int cls);

// bytes (a power of two) of fresh zero memory from the system, aligned to bytes and advised to
// be backed by huge pages; give it back with munmap. Throws std::bad_alloc when the system
// has no memory left, as operator new does.
void* MapAligned(size_t bytes);

}  // namespace common::blockPool
