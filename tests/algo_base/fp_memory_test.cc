/*
 * Tests the pool allocator by reading its raw headers from the region and comparing them with what
 * first fit, splitting and merging ought to give. Region owns the memory, CheckPool walks the
 * block ring and the free ring by byte offset and returns the blocks in address order, and Model
 * repeats the allocation rules on a plain vector of blocks. The last test drives pool and model
 * with the same random operations and compares them after each step. The pool's state is global,
 * so a new region can be set up only after fp_memory_reset or MemDestroy.
 */
#include "base/fp_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace {

// ---- reading the region independently of the pool's own code ---------------

struct Hdr {
  // Links are byte offsets from the start of the region, not pointers, and buf is the offset of
  // the block's data. The seven 4-byte fields make the 28-byte header.
  uint32_t buf, prev, next, prev_free, next_free;
  int32_t size;
  uint32_t used;
};

struct Block {
  uint32_t off;
  int32_t size;
  bool used;
  bool operator==(const Block&) const = default;
};

class Region {
 public:
  // The exact byte count is kept apart from the storage, which is rounded up to words with one to
  // spare. A pool of 29 bytes thus gets nine words, and the region still starts on a 4-byte
  // boundary.
  explicit Region(size_t bytes) : words_((bytes + 3) / 4 + 1), size_(bytes) {}
  unsigned char* base() { return reinterpret_cast<unsigned char*>(words_.data()); }
  int size() const { return static_cast<int>(size_); }
  Hdr hdr(uint32_t off) {
    Hdr h;
    std::memcpy(&h, base() + off, sizeof h);
    return h;
  }
  // Takes a data pointer, as the allocator returns it, and steps back over the 28-byte header.
  uint32_t off_of(const void* data) {
    return static_cast<uint32_t>(static_cast<const unsigned char*>(data) - base()) - 28;
  }

 private:
  std::vector<uint32_t> words_;
  size_t size_;
};

// Checks every invariant of the pool and returns its blocks in address order.
std::vector<Block> CheckPool(Region& r) {
  std::vector<Block> blocks;
  EXPECT_EQ(s_pMemPoolHead, r.base());
  EXPECT_EQ(g_mempoolsize, r.size());
  if (s_pMemPoolHead != r.base()) return blocks;
  const uint32_t pool = static_cast<uint32_t>(r.size());

  // Blocks tile the region, linked both ways, wrapping from last to first.
  uint32_t off = 0;
  // 64 bits, so that damaged sizes cannot wrap round to the expected total.
  uint64_t total = 0;
  do {
    const Hdr h = r.hdr(off);
    EXPECT_EQ(h.buf, off + 28) << "block at " << off;
    EXPECT_LE(h.used, 1u);
    EXPECT_GE(h.size, 0);
    const uint32_t end = off + 28 + static_cast<uint32_t>(h.size);
    EXPECT_LE(end, pool);
    EXPECT_EQ(h.next, end == pool ? 0u : end) << "block at " << off;
    EXPECT_EQ(r.hdr(h.next).prev, off);
    blocks.push_back({off, h.size, h.used != 0});
    total += static_cast<uint64_t>(h.size) + 28;
    off = h.next;
    // A block takes at least its 28-byte header, so more than pool / 28 of them means a ring that
    // does not come back to offset 0.
    if (blocks.size() > pool / 28 + 1) {
      ADD_FAILURE() << "block list does not close";
      return blocks;
    }
  } while (off != 0 && !::testing::Test::HasFailure());
  EXPECT_EQ(total, pool);

  // No two address neighbours both free (the wrap link does not count).
  for (size_t i = 1; i < blocks.size(); i++) {
    EXPECT_FALSE(!blocks[i - 1].used && !blocks[i].used) << "free neighbours at " << blocks[i].off;
  }

  // The free list: exactly the free blocks, ascending, circular, from the
  // lowest free block.
  std::vector<uint32_t> free_offs;
  for (const Block& b : blocks)
    if (!b.used) free_offs.push_back(b.off);
  if (free_offs.empty()) {
    EXPECT_EQ(s_pFreeMemPoolHead, nullptr);
  } else {
    EXPECT_EQ(s_pFreeMemPoolHead, r.base() + free_offs[0]);
    std::vector<uint32_t> walked;
    uint32_t f = free_offs[0];
    do {
      walked.push_back(f);
      const Hdr h = r.hdr(f);
      EXPECT_EQ(r.hdr(h.next_free).prev_free, f);
      f = h.next_free;
      // Stops a free ring that does not lead back to its start; the comparison after the loop then
      // fails on length.
      if (walked.size() > free_offs.size()) break;
    } while (f != free_offs[0]);
    EXPECT_EQ(walked, free_offs);
  }

  // Totals.
  int all = -1, fr = -1, used = -1;
  getMemoryUsageStaus(&all, &fr, &used);
  int want_free = 0, want_used = 0;
  // Headers count on both sides, so free and used together make up the whole region.
  for (const Block& b : blocks) (b.used ? want_used : want_free) += b.size + 28;
  EXPECT_EQ(all, r.size());
  EXPECT_EQ(fr, want_free);
  EXPECT_EQ(used, want_used);
  return blocks;
}

// ---- a reference model of first fit, split and merge -------------------------

class Model {
 public:
  explicit Model(int size) { blocks_.push_back({0, size - 28, false}); }
  const std::vector<Block>& blocks() const { return blocks_; }

  // Offset of the data's header, or -1 for null.
  int64_t Malloc(int size) {
    // Above INT_MAX - 3 the rounding in the next line would overflow.
    if (size < 1 || size > INT_MAX - 3) return -1;
    const int32_t r = (size + 3) & ~3;
    for (size_t i = 0; i < blocks_.size(); i++) {
      Block& b = blocks_[i];
      if (b.used || b.size < r) continue;
      // Splitting needs room for a header and at least 4 data bytes. A 132-byte block asked for
      // 100 has 32 over and leaves a free block of 4; with 28 over it is handed out whole and
      // keeps its larger size.
      if (b.size - r > 28) {
        Block rest{b.off + 28 + static_cast<uint32_t>(r), b.size - r - 28, false};
        b.size = r;
        b.used = true;
        // Read before the insert, which may move the vector's storage and leave b dangling.
        const uint32_t off = b.off;
        blocks_.insert(blocks_.begin() + static_cast<long>(i) + 1, rest);
        return off;
      }
      b.used = true;
      return b.off;
    }
    return -1;
  }

  // The following block is merged first, so index i still stands for the freed block when the
  // preceding one is looked at. A merge also gains the absorbed header: 40 and 40 become 108.
  void Free(uint32_t off) {
    size_t i = Index(off);
    blocks_[i].used = false;
    if (i + 1 < blocks_.size() && !blocks_[i + 1].used) {
      blocks_[i].size += blocks_[i + 1].size + 28;
      blocks_.erase(blocks_.begin() + static_cast<long>(i) + 1);
    }
    if (i > 0 && !blocks_[i - 1].used) {
      blocks_[i - 1].size += blocks_[i].size + 28;
      blocks_.erase(blocks_.begin() + static_cast<long>(i));
    }
  }

  // New header offset (maybe the same), or -1 when it fails (block kept).
  int64_t Realloc(uint32_t off, int size) {
    // Zero fails and keeps the block. A negative size rounds to 0 or below, so the comparison with
    // the block's size returns it unchanged.
    if (size == 0) return -1;
    const int32_t r = (size + 3) & ~3;
    if (r <= blocks_[Index(off)].size) return off;
    // The new block is taken while the old one is still in use, so the two cannot overlap; freeing
    // first could change which address first fit picks.
    const int64_t fresh = Malloc(r);
    if (fresh < 0) return -1;
    Free(off);
    return fresh;
  }

  int32_t SizeOf(uint32_t off) const { return blocks_[Index(off)].size; }

 private:
  // An unknown offset records a test failure and yields 0, so the caller carries on with the first
  // block.
  size_t Index(uint32_t off) const {
    for (size_t i = 0; i < blocks_.size(); i++)
      if (blocks_[i].off == off) return i;
    ADD_FAILURE() << "model has no block at " << off;
    return 0;
  }
  std::vector<Block> blocks_;
};

// SetUp does not create a pool: a test builds its own Region and passes it to Init, and one that
// wants a second region resets in between.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override { fp_memory_reset(); }
  void TearDown() override { fp_memory_reset(); }
  void Init(Region& r) { ASSERT_EQ(MemInit(r.base(), r.size()), 0); }
  static void* Alloc(int n, int zero = 0) { return MemMalloc(n, zero, "test", "test", 0); }
  static void* Realloc(void* p, int n, int zero = 0) {
    return MemRealloc(p, n, zero, "test", "test", 0);
  }
};

// ---- set-up and tear-down ---------------------------------------------------

TEST_F(Pool, InitMakesOneFreeBlockOverTheRegion) {
  // With a single block all four links are 0, pointing at itself, and 1000 - 28 = 972 data bytes
  // remain.
  Region r(1000);
  Init(r);
  const Hdr h = r.hdr(0);
  EXPECT_EQ(h.buf, 28u);
  EXPECT_EQ(h.prev, 0u);
  EXPECT_EQ(h.next, 0u);
  EXPECT_EQ(h.prev_free, 0u);
  EXPECT_EQ(h.next_free, 0u);
  EXPECT_EQ(h.size, 972);
  EXPECT_EQ(h.used, 0u);
  EXPECT_EQ(s_pFreeMemPoolHead, r.base());
  int all, fr, used;
  getMemoryUsageStaus(&all, &fr, &used);
  EXPECT_EQ(all, 1000);
  EXPECT_EQ(fr, 1000);
  EXPECT_EQ(used, 0);
}

// Result 1 stands for a null region or a pool already set up, 2 for a size that leaves no data
// byte after the header. 29 is the smallest size accepted. The order matters, since after the
// successful call even a good region is refused.
TEST_F(Pool, InitRefusals) {
  Region r(1000);
  EXPECT_EQ(MemInit(nullptr, 1000), 1);
  EXPECT_EQ(MemInit(r.base(), 28), 2);
  EXPECT_EQ(MemInit(r.base(), -5), 2);
  EXPECT_EQ(s_pMemPoolHead, nullptr);
  EXPECT_EQ(MemInit(r.base(), 29), 0);
  EXPECT_EQ(MemInit(r.base(), 1000), 1);  // already set up
  EXPECT_EQ(g_mempoolsize, 29);
}

TEST_F(Pool, DestroyForgetsThePoolButNotItsSize) {
  Region r(1000);
  Init(r);
  void* p = Alloc(16);
  ASSERT_NE(p, nullptr);
  // Block 0 is marked used here, so a release that went through would show in this header.
  const Hdr before = r.hdr(0);
  MemDestroy();
  EXPECT_EQ(s_pMemPoolHead, nullptr);
  EXPECT_EQ(s_pFreeMemPoolHead, nullptr);
  EXPECT_EQ(g_mempoolsize, 1000);
  EXPECT_EQ(Alloc(16), nullptr);
  EXPECT_EQ(Realloc(p, 64), nullptr);
  MemFree(p);  // no pool: ignored, region untouched
  EXPECT_EQ(std::memcmp(&before, r.base(), sizeof before), 0);
  int all = -1, fr = -1, used = -1;
  getMemoryUsageStaus(&all, &fr, &used);
  EXPECT_EQ(all, 0);
  EXPECT_EQ(fr, 0);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(MemInit(r.base(), 1000), 0);
  EXPECT_NE(Alloc(16), nullptr);
}

// ---- allocation -------------------------------------------------------------

TEST_F(Pool, AllocationRefusals) {
  Region r(1000);
  Init(r);
  // 973 rounds up to 976, just past the 972 available; INT_MAX - 2 is the smallest size whose
  // rounding would overflow.
  for (int n : {0, -1, INT_MIN, 973, INT_MAX, INT_MAX - 2}) {
    EXPECT_EQ(Alloc(n), nullptr) << n;
  }
  CheckPool(r);
  EXPECT_EQ(r.hdr(0).size, 972);
  EXPECT_NE(Alloc(972), nullptr);  // exactly the whole pool
  EXPECT_EQ(Alloc(1), nullptr);    // nothing free
  CheckPool(r);
}

TEST_F(Pool, OneByteTakesFourAndTheRestIsSplitOff) {
  Region r(1000);
  Init(r);
  unsigned char* p = static_cast<unsigned char*>(Alloc(1));
  EXPECT_EQ(p, r.base() + 28);
  auto blocks = CheckPool(r);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (Block{0, 4, true}));
  // The first block ends at 28 + 4 = 32, where the next header starts, leaving 940 data bytes.
  EXPECT_EQ(blocks[1], (Block{32, 1000 - 32 - 28, false}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Alloc(5)) % 4, 0u);
}

// The split rule at its boundary: excess of exactly 28 is handed out whole,
// 32 leaves a free block of 4 data bytes.
TEST_F(Pool, SplitBoundary) {
  struct Case {
    int excess;
    std::vector<Block> want;
  };
  const Case cases[] = {
      {24, {{0, 100 + 24, true}}},
      {28, {{0, 100 + 28, true}}},
      {32, {{0, 100, true}, {128, 4, false}}},
  };
  for (const Case& c : cases) {
    fp_memory_reset();
    Region r(28 + 100 + c.excess);
    Init(r);
    ASSERT_NE(Alloc(100), nullptr);
    EXPECT_EQ(CheckPool(r), c.want) << "excess " << c.excess;
  }
}

TEST_F(Pool, ZeroFlagClearsTheWholeBlockIncludingExcess) {
  // Asking for 100 leaves 28 over, too little to split, so bytes 100 to 127 belong to the block
  // and must be cleared too.
  Region r(28 + 128);
  std::memset(r.base(), 0xAB, 28 + 128);
  Init(r);
  unsigned char* p = static_cast<unsigned char*>(Alloc(100, 1));
  ASSERT_EQ(r.hdr(0).size, 128);
  EXPECT_TRUE(std::all_of(p, p + 128, [](unsigned char b) { return b == 0; }));
  // Without the flag the old bytes stay.
  fp_memory_reset();
  std::memset(r.base(), 0xAB, 28 + 128);
  Init(r);
  p = static_cast<unsigned char*>(Alloc(100, 0));
  EXPECT_EQ(p[50], 0xAB);
}

TEST_F(Pool, FirstFitReturnsLowestBlockThatFits) {
  Region r(4096);
  Init(r);
  void* a = Alloc(64);
  void* b = Alloc(16);
  void* c = Alloc(128);
  void* d = Alloc(16);
  ASSERT_TRUE(a && b && c && d);
  // b and d stay in use to keep a and c apart from each other and from the free tail; otherwise
  // merging would change the sizes.
  MemFree(c);
  MemFree(a);
  EXPECT_EQ(Alloc(100), c);  // a's 64 bytes are too small
  EXPECT_EQ(Alloc(8), a);    // lowest first
  CheckPool(r);
}

// ---- release ----------------------------------------------------------------

TEST_F(Pool, FreeingEverythingInAnyOrderLeavesOneBlock) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    fp_memory_reset();
    Region r(8192);
    Init(r);
    std::vector<void*> live;
    for (int i = 0; i < 12; i++) live.push_back(Alloc(1 + static_cast<int>(rng() % 300)));
    std::shuffle(live.begin(), live.end(), rng);
    for (void* p : live) {
      MemFree(p);
      CheckPool(r);
    }
    EXPECT_EQ(CheckPool(r), (std::vector<Block>{{0, 8192 - 28, false}}));
  }
}

TEST_F(Pool, WrapLinkNeverMerges) {
  // Three blocks filling the pool exactly, middle one kept.
  Region r(3 * (28 + 40));
  Init(r);
  void* a = Alloc(40);
  void* b = Alloc(40);
  void* c = Alloc(40);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(s_pFreeMemPoolHead, nullptr);
  MemFree(a);
  // a and c are neighbours in the ring through the link from last to first, but not in memory, so
  // they must stay two blocks.
  MemFree(c);
  EXPECT_EQ(CheckPool(r), (std::vector<Block>{{0, 40, false}, {68, 40, true}, {136, 40, false}}));
  // With two blocks, first and last are neighbours and merge.
  MemFree(b);
  EXPECT_EQ(CheckPool(r), (std::vector<Block>{{0, 3 * 68 - 28, false}}));

  fp_memory_reset();
  Region two(2 * (28 + 40));
  Init(two);
  a = Alloc(40);
  b = Alloc(40);
  MemFree(b);
  MemFree(a);
  EXPECT_EQ(CheckPool(two), (std::vector<Block>{{0, 2 * 68 - 28, false}}));
}

// Freed into an empty free list, the block becomes its head and links to itself at offset 2 * 68 =
// 136.
TEST_F(Pool, FreeingTheLastBlockOfAFullPool) {
  Region r(3 * (28 + 40));
  Init(r);
  Alloc(40);
  Alloc(40);
  void* c = Alloc(40);
  MemFree(c);
  const auto blocks = CheckPool(r);
  EXPECT_EQ(s_pFreeMemPoolHead, r.base() + 136);
  const Hdr h = r.hdr(136);
  EXPECT_EQ(h.prev_free, 136u);
  EXPECT_EQ(h.next_free, 136u);
  EXPECT_EQ(blocks.size(), 3u);
}

TEST_F(Pool, OnlyBlockOfThePool) {
  Region r(28 + 64);
  Init(r);
  void* p = Alloc(64);
  ASSERT_EQ(p, r.base() + 28);
  MemFree(p);
  EXPECT_EQ(CheckPool(r), (std::vector<Block>{{0, 64, false}}));
  EXPECT_EQ(r.hdr(0).next_free, 0u);
}

// Addresses that are not live blocks of the pool change nothing.
TEST_F(Pool, FreeIgnoresWhatIsNotALiveBlock) {
  Region r(4096);
  Init(r);
  unsigned char* a = static_cast<unsigned char*>(Alloc(64));
  unsigned char* b = static_cast<unsigned char*>(Alloc(64));
  unsigned char* c = static_cast<unsigned char*>(Alloc(64));
  MemFree(b);
  unsigned char outside[64] = {};
  // The whole region is compared byte for byte, so even a stray write into a header or into free
  // space is noticed.
  std::vector<unsigned char> snapshot(r.base(), r.base() + 4096);
  unsigned char* const bogus[] = {
      nullptr,
      b,            // already free
      a + 4,        // inside a block
      a + 1,        // off the grid
      r.base(),     // the pool's first header
      r.base() + 4, // inside a header
      outside + 28, // not in the region
      r.base() + 4096,
      r.base() + 4096 + 28,
  };
  for (unsigned char* p : bogus) {
    MemFree(p);
    // Null is left out because reallocating it is a plain allocation.
    if (p != nullptr) {
      EXPECT_EQ(Realloc(p, 200), nullptr);
    }
  }
  EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), r.base()));
  // A stale header inside a merged block is not taken either.
  MemFree(c);  // merges b and c into the free tail
  std::vector<unsigned char> snap2(r.base(), r.base() + 4096);
  MemFree(c);
  EXPECT_TRUE(std::equal(snap2.begin(), snap2.end(), r.base()));
  CheckPool(r);
}

// ---- reallocation -----------------------------------------------------------

TEST_F(Pool, Reallocation) {
  Region r(4096);
  Init(r);
  unsigned char* p = static_cast<unsigned char*>(Realloc(nullptr, 10, 1));
  ASSERT_EQ(p, r.base() + 28);
  EXPECT_EQ(Realloc(p, 12), p);  // rounds to the block's 12
  EXPECT_EQ(Realloc(p, 3), p);   // never shrinks
  EXPECT_EQ(r.hdr(0).size, 12);
  EXPECT_EQ(Realloc(p, 0), nullptr);  // block stays allocated
  EXPECT_TRUE(r.hdr(0).used);

  for (int i = 0; i < 12; i++) p[i] = static_cast<unsigned char>(i + 1);
  // 100 bytes exceed the block's 12, so the data moves: the old 12 bytes are copied and the rest
  // is zeroed.
  unsigned char* q = static_cast<unsigned char*>(Realloc(p, 100, 1));
  ASSERT_NE(q, p);
  for (int i = 0; i < 12; i++) EXPECT_EQ(q[i], i + 1);
  for (int i = 12; i < 100; i++) EXPECT_EQ(q[i], 0) << i;
  EXPECT_FALSE(r.hdr(0).used);  // the old block went back

  // Growth that cannot be had keeps the old block as it was.
  EXPECT_EQ(Realloc(q, 4000), nullptr);
  EXPECT_EQ(Realloc(q, INT_MAX), nullptr);
  EXPECT_EQ(q[0], 1);
  EXPECT_TRUE(r.hdr(r.off_of(q)).used);
  CheckPool(r);
}

// ---- peak use ---------------------------------------------------------------

TEST_F(Pool, PeakUse) {
  // Headers count in the peak, and it does not fall on release. While b grows, its old 128 bytes
  // and the new 228 are held together, which gives 356 though a is already gone.
  Region r(4096);
  Init(r);
  EXPECT_EQ(getMemoryPeakUsage(), 0);
  void* a = Alloc(1);    // 4 + 28
  void* b = Alloc(100);  // 100 + 28
  EXPECT_EQ(getMemoryPeakUsage(), 160);
  MemFree(a);
  void* c = Realloc(b, 200);  // 228 more before the old 128 goes back
  EXPECT_EQ(getMemoryPeakUsage(), 128 + 228);
  MemFree(c);
  EXPECT_EQ(getMemoryPeakUsage(), 356);
  resetMemoryPeakUsage();
  EXPECT_EQ(getMemoryPeakUsage(), 0);
  // An unsplit block counts with its excess.
  fp_memory_reset();
  Region small(28 + 120);
  Init(small);
  Alloc(100);
  EXPECT_EQ(getMemoryPeakUsage(), 148);
}

// ---- refused requests -------------------------------------------------------

// Every request of a byte or more that gets null counts, whatever the reason;
// a size below 1 is the caller's mistake and does not.
TEST_F(Pool, RefusedRequestsAreCounted) {
  Region r(1000);
  Init(r);
  void* a = Alloc(400);
  void* b = Alloc(100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // 600 is refused later although more than that is free in total, because b separates the two
  // free blocks.
  MemFree(a);  // 400 free below b, about 440 free above it
  EXPECT_EQ(getMemoryRefusedCount(), 0);
  struct Case {
    int size;
    int counted;
  };
  for (const Case c : {Case{0, 0}, Case{-4, 0}, Case{973, 1}, Case{INT_MAX, 1}, Case{600, 1},
                       Case{400, 0}}) {
    const int before = getMemoryRefusedCount();
    void* p = Alloc(c.size);
    EXPECT_EQ(p == nullptr, c.counted == 1 || c.size < 1) << c.size;
    EXPECT_EQ(getMemoryRefusedCount() - before, c.counted) << c.size;
  }
  // A growth that cannot be had counts; one that fits in place does not.
  EXPECT_EQ(Realloc(b, 900), nullptr);
  EXPECT_EQ(getMemoryRefusedCount(), 4);
  EXPECT_EQ(Realloc(b, 100), b);
  EXPECT_EQ(getMemoryRefusedCount(), 4);
  // A full pool refuses and counts; a new pool starts from zero.
  while (Alloc(4) != nullptr) {
  }
  // The loop ends on its first null and so adds exactly one.
  EXPECT_EQ(getMemoryRefusedCount(), 5);
  MemDestroy();
  EXPECT_EQ(Alloc(4), nullptr);
  // The count outlives the pool: MemDestroy keeps it, a request without a pool adds to it, and the
  // next MemInit clears it.
  EXPECT_EQ(getMemoryRefusedCount(), 6);
  Init(r);
  EXPECT_EQ(getMemoryRefusedCount(), 0);
}

// ---- front end --------------------------------------------------------------

TEST_F(Pool, FrontEndForwardsAndTakesTheZeroFlagAsOneByte) {
  Region r(1024);
  std::memset(r.base(), 0x5A, 1024);
  Init(r);
  unsigned char* p = static_cast<unsigned char*>(finger_malloc(32, 1));
  EXPECT_EQ(p, r.base() + 28);
  EXPECT_EQ(p[0], 0);
  // 256 has no bits in the low byte: no zeroing.
  unsigned char* q = static_cast<unsigned char*>(finger_malloc(32, static_cast<unsigned char>(256)));
  EXPECT_EQ(q[0], 0x5A);
  unsigned char* g = static_cast<unsigned char*>(finger_realloc(p, 64, 1));
  EXPECT_NE(g, p);
  // Byte 40 lies past the old 32, so it must come from the zeroing and not from the copy.
  EXPECT_EQ(g[40], 0);
  finger_free(g);
  finger_free(q);
  EXPECT_EQ(CheckPool(r), (std::vector<Block>{{0, 1024 - 28, false}}));
  finger_memdestroy();
  EXPECT_EQ(s_pMemPoolHead, nullptr);
  EXPECT_EQ(finger_malloc(4, 0), nullptr);
}

// ---- randomised sequences against the model ---------------------------------

TEST_F(Pool, RandomSequencesFollowTheModel) {
  for (uint32_t seed = 1; seed <= 30; seed++) {
    fp_memory_reset();
    std::mt19937 rng(seed);
    const int pool_size = 2048 + static_cast<int>(rng() % 30000);
    Region r(static_cast<size_t>(pool_size));
    Init(r);
    Model model(pool_size);
    struct Live {
      unsigned char* p;
      int n;  // bytes filled with the pattern
      unsigned char fill;
    };
    std::vector<Live> live;
    unsigned char next_fill = 1;
    // Mostly small sizes, with about one in ten up to 3999 to provoke refusals and one in ten from
    // 0 down to -4.
    auto pick_size = [&]() -> int {
      switch (rng() % 10) {
        case 0: return static_cast<int>(rng() % 4000);
        case 1: return -static_cast<int>(rng() % 5);
        default: return 1 + static_cast<int>(rng() % 200);
      }
    };
    for (int step = 0; step < 400; step++) {
      const unsigned op = rng() % 10;
      // About half the steps allocate, three in ten free and two in ten reallocate; with nothing
      // live a step has to try an allocation.
      if (op < 5 || live.empty()) {
        const int n = pick_size();
        const int zero = static_cast<int>(rng() % 2);
        unsigned char* p = static_cast<unsigned char*>(Alloc(n, zero));
        const int64_t want = model.Malloc(n);
        // Both sides are reduced to a header offset, -1 for null, so the check covers the address
        // chosen as well as success.
        ASSERT_EQ(p == nullptr ? -1 : static_cast<int64_t>(r.off_of(p)), want)
            << "seed " << seed << " step " << step << " malloc " << n;
        if (p != nullptr) {
          if (zero) {
            const int32_t got = r.hdr(r.off_of(p)).size;
            ASSERT_TRUE(std::all_of(p, p + got, [](unsigned char b) { return b == 0; }));
          }
          std::memset(p, next_fill, static_cast<size_t>(n));
          live.push_back({p, n, next_fill++});
        }
      } else if (op < 8) {
        const size_t i = rng() % live.size();
        MemFree(live[i].p);
        model.Free(r.off_of(live[i].p));
        live.erase(live.begin() + static_cast<long>(i));
      } else {
        const size_t i = rng() % live.size();
        const int n = rng() % 8 == 0 ? 0 : pick_size();
        // Read before the call, because a move frees the old block and a merge may leave its
        // header stale.
        const int32_t old_size = r.hdr(r.off_of(live[i].p)).size;
        unsigned char* q = static_cast<unsigned char*>(Realloc(live[i].p, n, 1));
        const int64_t want = model.Realloc(r.off_of(live[i].p), n);
        ASSERT_EQ(q == nullptr ? -1 : static_cast<int64_t>(r.off_of(q)), want)
            << "seed " << seed << " step " << step << " realloc " << n;
        if (q != nullptr) {
          for (int k = 0; k < live[i].n; k++) ASSERT_EQ(q[k], live[i].fill);
          if (q != live[i].p) {
            const int32_t got = r.hdr(r.off_of(q)).size;
            for (int k = old_size; k < got; k++) ASSERT_EQ(q[k], 0);
          }
          live[i].p = q;
          // A smaller n keeps the old count, since the block does not shrink and its bytes remain
          // filled.
          if (n > live[i].n) {
            std::memset(q, live[i].fill, static_cast<size_t>(n));
            live[i].n = n;
          }
        }
      }
      const auto blocks = CheckPool(r);
      ASSERT_EQ(blocks, model.blocks()) << "seed " << seed << " step " << step;
      // A changed fill byte in a live block would reveal an overlap or a header written into data.
      for (const Live& l : live) {
        ASSERT_TRUE(std::all_of(l.p, l.p + l.n, [&](unsigned char b) { return b == l.fill; }))
            << "seed " << seed << " step " << step;
      }
      // After a mismatch pool and model have parted, so later steps would add only noise.
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

}  // namespace
