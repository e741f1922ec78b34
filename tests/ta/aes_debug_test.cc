// AES-128 against the FIPS-197 vectors, and the debug allocation tracker.
#include <string.h>

#include "fp_memory.h"
#include "ta_fixture.h"
#include "vx_aes.h"
#include "vx_tables.h"

namespace {

// Checks the block cipher against published vectors, then drives the debug allocator and compares
// its counters, block list and log text. Expected cipher values are written as hex strings and
// turned into bytes here. The tracker cases read the allocator's globals directly and search the
// log ring for messages, so they depend on blocks being freed and, where an older message could
// match, on the log being drained first.
std::vector<uint8_t> bytes(const char* hex) {
  std::vector<uint8_t> out;
  // Testing both characters of a pair stops at the terminator without reading past it; a single
  // digit left at the end is dropped.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(uint8_t(strtoul(pair, nullptr, 16)));
  }
  return out;
}

class AesTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
  }
};

TEST_F(AesTest, Fips197Vectors) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      // Appendix B.
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      // Appendix C.1.
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const auto& c : cases) {
    const auto key = bytes(c.key), plain = bytes(c.plain), cipher = bytes(c.cipher);
    std::vector<uint8_t> out(16), back(16);
    EXPECT_EQ(vx_aes_encrypt(plain.data(), out.data(), 16, key.data()), 0);
    EXPECT_EQ(out, cipher) << c.key;
    // Decrypts the output just produced rather than the published cipher text, so this also checks
    // the round trip.
    EXPECT_EQ(vx_aes_decrypt(out.data(), back.data(), 16, key.data()), 0);
    EXPECT_EQ(back, plain) << c.key;
  }
}

TEST_F(AesTest, KeyExpansionOfAppendixA1) {
  const auto key = bytes("2b7e151628aed2a6abf7158809cf4f3c");
  // Ten rounds use 4 * (10 + 1) = 44 words, so rk[43] is the last one filled. Words 0 to 3 are the
  // key itself, read big-endian, and rk[4] is the first derived word.
  uint32_t rk[56] = {};
  EXPECT_EQ(rijndaelKeySetupEnc(rk, key.data()), 10);
  EXPECT_EQ(rk[0], 0x2b7e1516u);
  EXPECT_EQ(rk[4], 0xa0fafe17u);
  EXPECT_EQ(rk[43], 0xb6630ca6u);
}

TEST_F(AesTest, BlocksAreIndependent) {
  // All-zero key and blocks: both output blocks are AES-128(0, 0).
  const uint8_t key[16] = {};
  uint8_t in[32] = {}, out[32];
  EXPECT_EQ(vx_aes_encrypt(in, out, 32, key), 0);
  const auto want = bytes("66e94bd4ef8a2c3b884cfa59ca342b2e");
  EXPECT_EQ(memcmp(out, want.data(), 16), 0);
  // Equal input blocks must give equal output blocks; any chaining between blocks would change the
  // second one.
  EXPECT_EQ(memcmp(out + 16, want.data(), 16), 0);
  // In place.
  EXPECT_EQ(vx_aes_decrypt(out, out, 32, key), 0);
  EXPECT_EQ(memcmp(out, in, 32), 0);
}

TEST_F(AesTest, PartialBlocksAndNullsAreRefused) {
  const uint8_t key[16] = {};
  uint8_t in[32] = {}, out[32];
  // 20 and 15 are not whole blocks, 0 is empty, and -16 is a multiple of 16 that only a sign check
  // catches.
  for (int32_t len : {20, 0, -16, 15}) {
    // The fill pattern shows that a refused call leaves the output untouched.
    memset(out, 0xA5, sizeof out);
    EXPECT_EQ(vx_aes_encrypt(in, out, len, key), -22) << len;
    EXPECT_EQ(vx_aes_decrypt(in, out, len, key), -22) << len;
    for (uint8_t b : out) ASSERT_EQ(b, 0xA5);
  }
  EXPECT_EQ(vx_aes_encrypt(nullptr, out, 16, key), -22);
  EXPECT_EQ(vx_aes_encrypt(in, nullptr, 16, key), -22);
  EXPECT_EQ(vx_aes_encrypt(in, out, 16, nullptr), -22);
}

// ---- tracker ---------------------------------------------------------------

class TrackerTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
  }
  std::vector<LogRecord> ring() {
    // Size minus free is the part of the ring in use, so stale bytes beyond it are not parsed.
    const vx_log_context& c = g_ta_log_context;
    return parse_ring(c.base, size_t(c.size - c.free));
  }
  bool logged(const std::string& part) {
    for (auto& r : ring())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  // Fetches the log through the TA's own command, so a later search sees only messages written
  // afterwards.
  void drain() {
    Msg m(VX_CMD_TA_LOGCAT, 0x7000, 0);
    m.invoke();
  }
};

TEST_F(TrackerTest, CountsBlocksAndPeak) {
  void* a = vx_debug_malloc(100);
  void* b = vx_debug_malloc(2000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  memset(a, 1, 100);
  memset(b, 2, 2000);
  EXPECT_EQ(g_malloc_count, 2100u);
  EXPECT_EQ(g_heap_max_count, 2100u);
  // The total is split by 1024: 2100 = 2 * 1024 + 52, and likewise 2000 = 1 * 1024 + 976 below.
  EXPECT_TRUE(logged("### New max heap size is     2100(   0 M    2 k   52 b)"));
  vx_debug_free(a);
  EXPECT_EQ(g_malloc_count, 2000u);
  // The peak does not fall when a block is freed.
  EXPECT_EQ(g_heap_max_count, 2100u);
  drain();
  vx_debug_remaining_pointer();
  // The remaining block is the second allocation and is listed as #2 instead of by its address.
  EXPECT_TRUE(logged("POINTER    0: address : #2, size :     2000(   0 M    1 k  976 b)"));
  EXPECT_TRUE(logged("POINTER total     2000(   0 M    1 k  976 b)"));
  vx_debug_free(b);
  EXPECT_EQ(g_pointer_list, nullptr);
  // Freeing the last block has to clear the tail as well as the head, or the next allocation would
  // be linked to a freed one.
  EXPECT_EQ(g_list_tail, nullptr);
  EXPECT_TRUE(logged("POINTER list is Empty."));
}

TEST_F(TrackerTest, OverrunIsReportedAndTheBlockStillFreed) {
  uint8_t* p = static_cast<uint8_t*>(vx_debug_malloc(10));
  ASSERT_NE(p, nullptr);
  p[10] = 0;  // one byte past the user area, onto the guard
  drain();
  vx_debug_free(p);
  EXPECT_TRUE(logged("# Memory access is crossed! #"));
  EXPECT_EQ(g_pointer_list, nullptr);
  EXPECT_EQ(g_malloc_count, 0u);
}

TEST_F(TrackerTest, PointersItDidNotHandOutAreNotFreed) {
  vx_debug_free(nullptr);
  EXPECT_TRUE(logged("#     Can't free NULL.      #"));
  // A non-null value too small to be a block must be rejected before anything is read through it.
  vx_debug_free(reinterpret_cast<void*>(uintptr_t(4)));
  EXPECT_TRUE(logged("#       Bad pointer!        #"));
  uint8_t local[32];
  vx_debug_free(local + 16);
  EXPECT_TRUE(logged("Empty linked list! Please fixed it!"));
  void* a = vx_debug_malloc(8);
  // The same foreign pointer is tried again with one block in the list, which reaches the search
  // instead of the empty-list answer. The live block must stay counted.
  vx_debug_free(local + 16);
  EXPECT_TRUE(logged("Can't foud point in the list."));
  EXPECT_EQ(g_malloc_count, 8u);
  vx_debug_free(a);
}

TEST_F(TrackerTest, NoAddressesInTheLog) {
  void* a = vx_debug_malloc(24);
  char text[32];
  // Formatted before the free, while the pointer is still valid. Only the low 32 bits are searched
  // for, which a longer lower-case hex print of the address would also contain.
  vx_util_sprintf(text, sizeof text, "%x", unsigned(reinterpret_cast<uintptr_t>(a)));
  vx_debug_free(a);
  for (auto& r : ring()) EXPECT_EQ(r.text.find(text), std::string::npos) << r.text;
}

TEST_F(TrackerTest, ShowsThePoolUse) {
  vx_debug_show_algo_memory(nullptr);
  EXPECT_TRUE(logged("NULL: allMemSize = 0, freeMemSize = 0, useMemSize = 0"));
  vx_debug_show_algo_memory("enroll");
  EXPECT_TRUE(logged("enroll: allMemSize = "));
}

}  // namespace
