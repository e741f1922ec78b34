// Digests through the whole path: crypto client, TZ_crypto, the service
// layer, the driver and the engine model, against OpenSSL and the FIPS 180-4
// test vectors.
#include <openssl/sha.h>

#include <random>
#include <string>

#include "kx_pf_cp_hwc.h"
#include "kxcrypto_fixture.h"

namespace kxtest {
namespace {

// Writes the high four bits of each byte first, in lower case, so the result compares directly
// with the published digests.
std::string hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

class Digest : public CryptoServer {
 protected:
  // The digest of `msg` fed in updates whose sizes cycle through `splits`.
  std::string Hash(bool sha256, const Bytes& msg, const std::vector<uint32_t>& splits) {
    kx_pf_cp_hwc_context* ctx = nullptr;
    EXPECT_EQ(kx_pf_cp_hwc_open(&ctx, 1, sha256 ? 0x1003 : 0x1001), 0);
    // EXPECT_EQ does not stop the test, so a failed open returns an empty string here instead of
    // using a null context. The comparison in the caller then fails as well.
    if (!ctx) return {};
    EXPECT_EQ(kx_pf_cp_hwc_md_starts(ctx), 0);
    size_t off = 0, k = 0;
    // The last update is cut to what is left: 5000 bytes with the mixed list go in as 7, 300, 1,
    // 64 and 4628. An empty message makes no update at all. The list must not be empty, and its
    // sizes must not all be 0, or the loop would not end.
    while (off < msg.size()) {
      uint32_t n = uint32_t(std::min<size_t>(splits[k++ % splits.size()], msg.size() - off));
      EXPECT_EQ(kx_pf_cp_hwc_md_update(ctx, msg.data() + off, n), 0);
      off += n;
    }
    uint8_t out[32];
    // Passes the buffer size in and receives the digest length, 32 or 20 bytes.
    uint32_t len = sizeof out;
    EXPECT_EQ(kx_pf_cp_hwc_md_finish(ctx, out, &len), 0);
    EXPECT_EQ(len, sha256 ? 32u : 20u);
    EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
    return hex(out, len);
  }
};

TEST_F(Digest, FipsVectors) {
  Start();
  const Bytes abc = {'a', 'b', 'c'};
  // In pieces of 32760 bytes this takes 31 updates, the last one with 17200 bytes.
  const Bytes million(1000000, 'a');
  struct Case {
    bool sha256;
    const Bytes* msg;
    const char* want;
  } cases[] = {
      {true, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {false, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {true, nullptr, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {false, nullptr, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {true, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {false, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  const Bytes empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Hash(c.sha256, c.msg ? *c.msg : empty, {32760}), c.want);
  }
}

TEST_F(Digest, LengthsAndSplitsAgainstOpenSSL) {
  Start();
  // The fixed seed makes the contents and the random length the same in every run, so a failure
  // can be repeated.
  std::mt19937 gen(7);
  // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55 + 9 =
  // 64) and 56 need a second. 119 and 120 are the same edge one block later.
  std::vector<size_t> lengths = {0, 3, 55, 56, 63, 64, 65, 119, 120, 5000, 70000};
  lengths.push_back(gen() % 100000);
  // Sizes of 63, 64 and 65 make updates end just before, on and just after a block boundary; the
  // mixed list varies how much of a block is left over between updates.
  const std::vector<std::vector<uint32_t>> splits = {{1}, {63}, {64}, {65}, {4096}, {32760},
                                                     {7, 300, 1, 64, 9999, 2}};
  for (size_t len : lengths) {
    Bytes msg(len);
    for (auto& b : msg) b = uint8_t(gen());
    uint8_t ref256[32], ref1[20];
    SHA256(msg.data(), msg.size(), ref256);
    SHA1(msg.data(), msg.size(), ref1);
    for (const auto& s : splits) {
      // Only the list {1} starts with 1; the mixed list contains a 1 further on and still runs for
      // each length.
      if (s[0] == 1 && len > 5000) continue;  // byte-wise updates of long messages add nothing
      SCOPED_TRACE("length " + std::to_string(len) + " split " + std::to_string(s[0]));
      EXPECT_EQ(Hash(true, msg, s), hex(ref256, 32));
      EXPECT_EQ(Hash(false, msg, s), hex(ref1, 20));
    }
  }
}

}  // namespace
}  // namespace kxtest
