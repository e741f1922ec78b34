// SHA-256 of the crypto core against FIPS 180-4 vectors and against OpenSSL
// as an independent implementation.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kxcrypto/sha256.h"

namespace {

// Reads two digits per byte; an odd digit at the end is ignored.
std::vector<uint8_t> from_hex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> digest_at_once(const std::vector<uint8_t>& msg) {
  psDigestContext_t ctx;
  psSha256Init(&ctx);
  psSha256Update(&ctx, msg.data(), uint32_t(msg.size()));
  std::vector<uint8_t> out(32);
  // Success is reported as the digest length, 32, and not as 0.
  EXPECT_EQ(psSha256Final(&ctx, out.data()), 32);
  return out;
}

// Feeds the pieces in order and then whatever is left, so they need not cover the message, but
// their sum must not exceed its size or the remainder would wrap. If they do cover it, the last
// update has length 0.
std::vector<uint8_t> digest_in_pieces(const std::vector<uint8_t>& msg,
                                      const std::vector<size_t>& pieces) {
  psDigestContext_t ctx;
  psSha256Init(&ctx);
  size_t pos = 0;
  for (size_t n : pieces) {
    psSha256Update(&ctx, msg.data() + pos, uint32_t(n));
    pos += n;
  }
  psSha256Update(&ctx, msg.data() + pos, uint32_t(msg.size() - pos));
  std::vector<uint8_t> out(32);
  EXPECT_EQ(psSha256Final(&ctx, out.data()), 32);
  return out;
}

std::vector<uint8_t> reference(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(32);
  SHA256(msg.data(), msg.size(), out.data());
  return out;
}

// The message is repeat copies of the text, which keeps the million 'a' short here.
struct Vector {
  std::string message;
  size_t repeat;
  const char* digest;
};

// FIPS 180-4 example messages (one block, two blocks, a million 'a') and the
// empty message.
const Vector kVectors[] = {
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

TEST(Sha256, FipsVectorsAtOnceAndByteByByte) {
  for (const Vector& v : kVectors) {
    std::vector<uint8_t> msg;
    for (size_t i = 0; i < v.repeat; ++i) msg.insert(msg.end(), v.message.begin(), v.message.end());
    SCOPED_TRACE(v.digest);
    EXPECT_EQ(digest_at_once(msg), from_hex(v.digest));
    // One byte per update takes the block buffer through each fill level and over each block
    // boundary.
    std::vector<size_t> ones(msg.size(), 1);
    EXPECT_EQ(digest_in_pieces(msg, ones), from_hex(v.digest));
  }
}

TEST(Sha256, PaddingBoundariesMatchReference) {
  // Padding adds one byte and an 8-byte length. 55 + 1 + 8 = 64 still fits one block, while 56
  // needs a second; 119 and 120 are the same edge one block later.
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::vector<uint8_t> msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = uint8_t(i * 7 + 3);
    SCOPED_TRACE(len);
    EXPECT_EQ(digest_at_once(msg), reference(msg));
  }
}

TEST(Sha256, RandomLengthsAndSplitsMatchReference) {
  // A fixed seed gives the same lengths and splits on each run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  for (int round = 0; round < 300; ++round) {
    size_t len = rng() % 2000;
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = uint8_t(rng());
    std::vector<size_t> pieces;
    size_t left = len;
    // Stops early one time in eight, leaving a tail that digest_in_pieces sends as the last
    // update. n may be 0, which also tries empty updates.
    while (left > 0 && rng() % 8 != 0) {
      size_t n = rng() % (left + 1);
      // The remainder is never larger than n, so left cannot wrap below zero.
      if (rng() % 3 == 0) n = n % 70;  // many small pieces around a block
      pieces.push_back(n);
      left -= n;
    }
    SCOPED_TRACE(len);
    EXPECT_EQ(digest_in_pieces(msg, pieces), reference(msg));
  }
}

TEST(Sha256, FinalClearsContextAndReinitStartsOver) {
  psDigestContext_t ctx;
  psSha256Init(&ctx);
  psSha256Update(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t out[32];
  ASSERT_EQ(psSha256Final(&ctx, out), 32);
  // A finished context holds nothing of the message or the hash state, so it has to be initialised
  // again before reuse.
  for (uint8_t b : ctx.raw) ASSERT_EQ(b, 0);
  psSha256Init(&ctx);
  psSha256Update(&ctx, reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t again[32];
  ASSERT_EQ(psSha256Final(&ctx, again), 32);
  EXPECT_EQ(0, std::memcmp(out, again, 32));
}

TEST(Sha256, CorruptedFillCountIsRefused) {
  psDigestContext_t ctx;
  psSha256Init(&ctx);
  // 64 is the size of a whole block, a fill count that the update and the final step must both
  // refuse.
  ctx.sha256.curlen = 64;
  uint8_t guard[sizeof ctx + 64];
  std::memset(guard, 0xA5, sizeof guard);
  // An update leaves the corrupted context alone rather than copying past
  // the block buffer.
  psSha256Update(&ctx, guard, sizeof guard);
  EXPECT_EQ(ctx.sha256.curlen, 64u);
  uint8_t out[32];
  // The pattern shows that a refused final step leaves the output buffer untouched.
  std::memset(out, 0x5A, sizeof out);
  testing::internal::CaptureStdout();
  EXPECT_EQ(psSha256Final(&ctx, out), -6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "psSha256Final error\n");
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

TEST(Sha256, NullPointersPrintAssertionAndWriteNothing) {
  // A failed assertion prints a line and returns instead of ending the program, so the tests
  // capture standard output and check its text.
  testing::internal::CaptureStdout();
  psSha256Init(nullptr);
  std::string init_line = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches at the start alone, so the line must begin with this prefix.
  EXPECT_EQ(init_line.rfind("psAssert ", 0), 0u);
  EXPECT_NE(init_line.find(":"), std::string::npos);
  EXPECT_NE(init_line.find(" md != NULL\n"), std::string::npos);

  psDigestContext_t ctx;
  psSha256Init(&ctx);
  testing::internal::CaptureStdout();
  psSha256Update(&ctx, nullptr, 4);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" buf != NULL\n"), std::string::npos);
  // The refused update did not count its 4 bytes into the context.
  EXPECT_EQ(ctx.sha256.curlen, 0u);
  testing::internal::CaptureStdout();
  // Any negative result will do here, unlike the exact -6 for a corrupted context.
  EXPECT_LT(psSha256Final(&ctx, nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(" hash != NULL\n"), std::string::npos);
}

}  // namespace
