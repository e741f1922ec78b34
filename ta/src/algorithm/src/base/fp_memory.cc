// The algorithm's memory pool: first fit over address-ordered block and free
// lists inside one region, with 28-byte headers linked by 32-bit offsets.
#include "fp_memory.h"

#include <cstddef>
#include <cstring>

unsigned char* s_pMemPoolHead = nullptr;
unsigned char* s_pFreeMemPoolHead = nullptr;
int g_mempoolsize = 0;

namespace {

constexpr uint32_t kHdr = kMemBlockHeaderSize;

// Bytes of used blocks, headers included, and the highest value seen.
int s_used_bytes = 0;
int s_peak_bytes = 0;
// Requests of a byte or more that the pool could not satisfy.
int s_refused = 0;

// Header fields, read and written by offset so that a header is valid at any
// alignment of the region.
enum Field : uint32_t {
  kBuf = offsetof(MemBlock, pBuf),
  kPrev = offsetof(MemBlock, pPrev),
  kNext = offsetof(MemBlock, pNext),
  kPrevFree = offsetof(MemBlock, pPrevFree),
  kNextFree = offsetof(MemBlock, pNextFree),
  kSize = offsetof(MemBlock, nSize),
  kUsed = offsetof(MemBlock, nUsed),
};

uint32_t rd(uint32_t block, Field f) {
  uint32_t v;
  std::memcpy(&v, s_pMemPoolHead + block + f, sizeof v);
  return v;
}
void wr(uint32_t block, Field f, uint32_t v) {
  std::memcpy(s_pMemPoolHead + block + f, &v, sizeof v);
}
int32_t size_of(uint32_t block) { return static_cast<int32_t>(rd(block, kSize)); }
void set_size(uint32_t block, int32_t n) { wr(block, kSize, static_cast<uint32_t>(n)); }

uint32_t offset_of(const unsigned char* block) {
  return static_cast<uint32_t>(block - s_pMemPoolHead);
}
unsigned char* data_of(uint32_t block) { return s_pMemPoolHead + block + kHdr; }

void note_used(int delta) {
  s_used_bytes += delta;
  if (s_used_bytes > s_peak_bytes) s_peak_bytes = s_used_bytes;
}

// Finds the header of a data address.  Only an address that is the data of a
// block currently linked into the pool is accepted: it must lie on the block
// grid inside the region, its header must name itself, span a stretch of the
// region that ends where its successor begins, and both address neighbours
// must link back to it.  Stale headers of merged blocks fail the last test,
// because no live link points to them any more.
bool find_block(const void* address, uint32_t* block_out) {
  if (s_pMemPoolHead == nullptr || address == nullptr) return false;
  const unsigned char* p = static_cast<const unsigned char*>(address);
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t base = reinterpret_cast<std::uintptr_t>(s_pMemPoolHead);
  const std::uintptr_t pool = static_cast<uint32_t>(g_mempoolsize);
  if (a < base + kHdr || a - base > pool) return false;
  const uint32_t block = static_cast<uint32_t>(a - base - kHdr);
  if (block % 4 != 0) return false;
  if (rd(block, kBuf) != block + kHdr) return false;
  const int32_t n = size_of(block);
  if (n < 0 || block + kHdr + static_cast<uint64_t>(n) > pool) return false;
  const uint32_t end = block + kHdr + static_cast<uint32_t>(n);
  if (end != pool && static_cast<uint64_t>(end) + kHdr > pool) return false;
  const uint32_t next = rd(block, kNext);
  if (next != (end == pool ? 0u : end)) return false;
  const uint32_t prev = rd(block, kPrev);
  if (prev % 4 != 0 || static_cast<uint64_t>(prev) + kHdr > pool) return false;
  if (rd(prev, kNext) != block || rd(next, kPrev) != block) return false;
  const uint32_t used = rd(block, kUsed);
  if (used > 1) return false;
  *block_out = block;
  return true;
}

}  // namespace

int MemInit(void* region, int size) {
  if (region == nullptr || s_pMemPoolHead != nullptr) return 1;
  if (size <= static_cast<int>(kHdr)) return 2;
  s_pMemPoolHead = static_cast<unsigned char*>(region);
  wr(0, kBuf, kHdr);
  wr(0, kPrev, 0);
  wr(0, kNext, 0);
  wr(0, kPrevFree, 0);
  wr(0, kNextFree, 0);
  set_size(0, size - static_cast<int>(kHdr));
  wr(0, kUsed, 0);
  s_pFreeMemPoolHead = s_pMemPoolHead;
  g_mempoolsize = size;
  s_used_bytes = 0;
  s_peak_bytes = 0;
  s_refused = 0;
  return 0;
}

void MemDestroy() {
  s_pMemPoolHead = nullptr;
  s_pFreeMemPoolHead = nullptr;
}

void* MemMalloc(int size, int zero, const char* /*file*/, const char* /*function*/,
                int /*line*/) {
  if (size < 1) return nullptr;
  if (s_pFreeMemPoolHead == nullptr) {
    ++s_refused;
    return nullptr;
  }
  // A request that no block of this pool could hold is refused here, before
  // rounding it up could overflow.
  if (size > g_mempoolsize - static_cast<int>(kHdr)) {
    ++s_refused;
    return nullptr;
  }
  const int32_t r = static_cast<int32_t>((static_cast<uint32_t>(size) + 3u) & ~3u);

  // First fit along the address-ordered free list.
  const uint32_t head = offset_of(s_pFreeMemPoolHead);
  uint32_t cur = head;
  while (size_of(cur) < r) {
    cur = rd(cur, kNextFree);
    if (cur == head) {
      ++s_refused;
      return nullptr;
    }
  }

  const int32_t rest = size_of(cur) - r;
  const uint32_t prev_free = rd(cur, kPrevFree);
  const uint32_t next_free = rd(cur, kNextFree);
  if (rest > static_cast<int32_t>(kHdr)) {
    // Split: the tail becomes a free block in the chosen block's place on
    // the free list.
    const uint32_t nb = cur + kHdr + static_cast<uint32_t>(r);
    const uint32_t old_next = rd(cur, kNext);
    wr(nb, kBuf, nb + kHdr);
    wr(nb, kUsed, 0);
    set_size(nb, rest - static_cast<int32_t>(kHdr));
    wr(nb, kPrev, cur);
    wr(nb, kNext, old_next);
    wr(old_next, kPrev, nb);
    wr(cur, kNext, nb);
    set_size(cur, r);
    if (next_free == cur) {
      wr(nb, kPrevFree, nb);
      wr(nb, kNextFree, nb);
    } else {
      wr(nb, kPrevFree, prev_free);
      wr(nb, kNextFree, next_free);
      wr(prev_free, kNextFree, nb);
      wr(next_free, kPrevFree, nb);
    }
    if (cur == head) s_pFreeMemPoolHead = s_pMemPoolHead + nb;
  } else {
    // Handed out whole, with up to 28 bytes of excess.
    if (next_free == cur) {
      s_pFreeMemPoolHead = nullptr;
    } else {
      wr(prev_free, kNextFree, next_free);
      wr(next_free, kPrevFree, prev_free);
      if (cur == head) s_pFreeMemPoolHead = s_pMemPoolHead + next_free;
    }
  }

  wr(cur, kUsed, 1);
  const int32_t n = size_of(cur);
  if (zero != 0) std::memset(data_of(cur), 0, static_cast<size_t>(n));
  note_used(n + static_cast<int>(kHdr));
  return data_of(cur);
}

void MemFree(void* address) {
  uint32_t b;
  if (!find_block(address, &b)) return;
  if (rd(b, kUsed) == 0) return;
  note_used(-(size_of(b) + static_cast<int>(kHdr)));

  const uint32_t next = rd(b, kNext);
  if (next == b) {
    // The only block of the pool.
    wr(b, kUsed, 0);
    wr(b, kPrevFree, b);
    wr(b, kNextFree, b);
    s_pFreeMemPoolHead = s_pMemPoolHead + b;
    return;
  }

  // The wrap link between the last and the first block joins no neighbours.
  const uint32_t prev = rd(b, kPrev);
  const uint32_t last = rd(0, kPrev);
  const bool prev_free = b != 0 && rd(prev, kUsed) == 0;
  const bool next_free = b != last && rd(next, kUsed) == 0;

  if (prev_free && next_free) {
    // The previous block absorbs b and the next block; the next block
    // leaves the free list.
    set_size(prev, size_of(prev) + size_of(b) + size_of(next) + 2 * static_cast<int32_t>(kHdr));
    const uint32_t after = rd(next, kNext);
    wr(prev, kNext, after);
    wr(after, kPrev, prev);
    const uint32_t nf = rd(next, kNextFree);
    wr(prev, kNextFree, nf);
    wr(nf, kPrevFree, prev);
  } else if (prev_free) {
    set_size(prev, size_of(prev) + size_of(b) + static_cast<int32_t>(kHdr));
    wr(prev, kNext, next);
    wr(next, kPrev, prev);
  } else if (next_free) {
    // b absorbs the next block and takes its place on the free list.
    set_size(b, size_of(b) + size_of(next) + static_cast<int32_t>(kHdr));
    const uint32_t after = rd(next, kNext);
    wr(b, kNext, after);
    wr(after, kPrev, b);
    wr(b, kUsed, 0);
    const uint32_t pf = rd(next, kPrevFree);
    const uint32_t nf = rd(next, kNextFree);
    if (nf == next) {
      wr(b, kPrevFree, b);
      wr(b, kNextFree, b);
    } else {
      wr(b, kPrevFree, pf);
      wr(b, kNextFree, nf);
      wr(pf, kNextFree, b);
      wr(nf, kPrevFree, b);
    }
    if (s_pFreeMemPoolHead == s_pMemPoolHead + next) s_pFreeMemPoolHead = s_pMemPoolHead + b;
  } else {
    // No merge: insert by address, before the first free block above b.
    wr(b, kUsed, 0);
    if (s_pFreeMemPoolHead == nullptr) {
      wr(b, kPrevFree, b);
      wr(b, kNextFree, b);
      s_pFreeMemPoolHead = s_pMemPoolHead + b;
      return;
    }
    const uint32_t head = offset_of(s_pFreeMemPoolHead);
    uint32_t cur = head;
    do {
      if (cur > b) break;
      cur = rd(cur, kNextFree);
    } while (cur != head);
    const uint32_t pf = rd(cur, kPrevFree);
    wr(b, kPrevFree, pf);
    wr(b, kNextFree, cur);
    wr(pf, kNextFree, b);
    wr(cur, kPrevFree, b);
    if (b < head) s_pFreeMemPoolHead = s_pMemPoolHead + b;
  }
}

void* MemRealloc(void* address, int size, int zero, const char* file, const char* function,
                 int line) {
  if (address != nullptr && size == 0) return nullptr;
  if (address == nullptr) return MemMalloc(size, zero, file, function, line);
  uint32_t b;
  if (!find_block(address, &b) || rd(b, kUsed) == 0) return nullptr;
  if (size > g_mempoolsize - static_cast<int>(kHdr)) return nullptr;
  const int32_t r = static_cast<int32_t>((static_cast<uint32_t>(size) + 3u) & ~3u);
  const int32_t old_size = size_of(b);
  if (r <= old_size) return address;
  void* fresh = MemMalloc(r, zero, file, function, line);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, address, static_cast<size_t>(old_size));
  MemFree(address);
  return fresh;
}

void getMemoryUsageStaus(int* all, int* free_bytes, int* used) {
  if (s_pMemPoolHead == nullptr) {
    *all = 0;
    *free_bytes = 0;
    *used = 0;
    return;
  }
  int f = 0;
  int u = 0;
  uint32_t cur = 0;
  do {
    const int bytes = size_of(cur) + static_cast<int>(kHdr);
    if (rd(cur, kUsed) != 0) {
      u += bytes;
    } else {
      f += bytes;
    }
    cur = rd(cur, kNext);
  } while (cur != 0);
  *all = g_mempoolsize;
  *free_bytes = f;
  *used = u;
}

int getMemoryPeakUsage() { return s_peak_bytes; }

void resetMemoryPeakUsage() { s_peak_bytes = s_used_bytes; }

int getMemoryRefusedCount() { return s_refused; }

void fp_memory_reset() {
  s_pMemPoolHead = nullptr;
  s_pFreeMemPoolHead = nullptr;
  g_mempoolsize = 0;
  s_used_bytes = 0;
  s_peak_bytes = 0;
  s_refused = 0;
}
