// The crypto engine driver on the engine model: operation cycle, register
// sequences, chunking of large hashes, cache maintenance, AES against NIST
// SP 800-38A and FIPS-197 vectors, and the engine's local memory.
#include <openssl/evp.h>

#include <random>

#include "crypto_platform.h"
#include "kxcrypto_fixture.h"
#include "vexa_tvm_dev_op.h"

namespace kxtest {
namespace {

using Engine = sochost::CryptoEngineModel;

// Takes two digits per step, so "6bc1" gives 0x6b, 0xc1. The loop needs both s[0] and s[1], so an
// odd last digit is dropped without an error and an empty string gives an empty vector.
Bytes unhex(const char* s) {
  Bytes b;
  for (; s[0] && s[1]; s += 2) b.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  return b;
}

// Calls the driver directly, with no server between: the test thread itself acts as the task
// "driver", which owns the register mapping. The model behind dev_.engine records what the driver
// did, and the tests compare that record with the results in memory.
class Driver : public testing::Test {
 protected:
  // The order matters: the reset comes before the devices and the task are made, and the thread
  // enters the task before it looks up and maps CRYPTO. A failed ASSERT here makes gtest skip the
  // test body, though TearDown still runs.
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    l4host::cache_ops_clear();
    dev_ = sochost::add_crypto_devices(true, kSeed);
    task_ = l4host::task_create("driver");
    scope_ = std::make_unique<l4host::ThreadScope>(task_);
    l4io_device_handle_t h = 0;
    l4io_resource_t res{};
    ASSERT_EQ(tvm_io_lookup_device("CRYPTO", &h, 0, &res), 0);
    base_ = tvm_io_request_resource_iomem(h, &res);
    ASSERT_NE(base_, 0u);
    ASSERT_EQ(crypto_platform_init(base_), 0);
  }
  // The driver is released while the thread still acts as the task that set it up, so scope_ goes
  // afterwards.
  void TearDown() override {
    crypto_platform_release();
    scope_.reset();
    l4host::clock::set_virtual(false);
  }

  sochost::CryptoDevices dev_;
  l4host::Task* task_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  uintptr_t base_ = 0;
};

// SHA-256's initial state as plain integers. Tests copy it into h first, because the driver
// updates the state it is given in place.
constexpr uint32_t kH256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

TEST_F(Driver, LargeHashRunsInTwoMegabyteChunks) {
  Bytes data(3 * 1024 * 1024, 0x5A);
  uint32_t h[8];
  std::memcpy(h, kH256, sizeof h);
  ASSERT_EQ(crypto_platform_sha256(h, data.data(), uint32_t(data.size())), 0);
  auto ops = dev_.engine->operations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].opcode, 65u);
  // Parameter 1 counts 64-byte blocks, not bytes: the 3 MiB input gives 32768 blocks for the first
  // 2 MiB and 16384 for the remaining 1 MiB.
  EXPECT_EQ(ops[0].params[1], 2u * 1024 * 1024 / 64);
  EXPECT_EQ(ops[1].params[1], 1u * 1024 * 1024 / 64);
  // A length that is not a whole number of blocks is refused.
  EXPECT_EQ(crypto_platform_sha256(h, data.data(), 65), -1);
}

TEST_F(Driver, EmptyHashOnlySwitchesTheClock) {
  // Switched on after SetUp, so that whatever crypto_platform_init wrote stays out of the list,
  // which is checked from index 0.
  dev_.engine->set_logging(true);
  uint32_t h[8];
  std::memcpy(h, kH256, sizeof h);
  ASSERT_EQ(crypto_platform_sha256(h, nullptr, 0), 0);
  EXPECT_TRUE(dev_.engine->operations().empty());
  auto w = dev_.engine->writes();
  ASSERT_EQ(w.size(), 2u);
  // The two writes are the clock-on and clock-off values of the full sequence in the next test. No
  // command block, start or reset lies between them, and the null data pointer is accepted because
  // the length is 0.
  EXPECT_EQ(w[0].offset, 0x024u);
  EXPECT_EQ(w[0].value, 0u);
  EXPECT_EQ(w[1].offset, 0x024u);
  EXPECT_EQ(w[1].value, 0x20002u);
}

TEST_F(Driver, GoldenRegisterSequenceOfOneSha256Operation) {
  // Strict mode has to be on before the operation, since the check for an empty violations list
  // below is about this one run.
  dev_.engine->set_strict(true);
  dev_.engine->set_logging(true);
  Bytes block(64, 0x61);
  uint32_t h[8];
  std::memcpy(h, kH256, sizeof h);
  ASSERT_EQ(crypto_platform_sha256(h, block.data(), 64), 0);
  auto ops = dev_.engine->operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(dev_.engine->violations().empty());
  // The buffer's physical address is not fixed by the test, so it is read from the recorded
  // operation. That is why the expected list is built after the run.
  const uint32_t dma = ops[0].params[0];
  std::vector<Engine::RegWrite> want = {
      {0x024, 0},                                                    // clock on
      {0x000, 0}, {0x000, 7}, {0x004, 0x80FF1800}, {0x020, 0x887F},  // engine start
      {0x024, 0},
      {0xC00, 65}, {0xC04, dma}, {0xC08, 1}, {0xC0C, 1}};           // command block
  // The state goes in byte-swapped, one word per register: 0x6a09e667 is written to 0xC10 as
  // 0x67e6096a, and the eighth word lands at 0xC2C, just below the flag at 0xC30.
  for (int i = 0; i < 8; ++i) want.push_back({0xC10u + 4u * i, __builtin_bswap32(kH256[i])});
  want.push_back({0xC30, 0});  // high-address flag; parameters 13..15 are not written
  want.push_back({0x400, 0});  // start
  want.push_back({0x804, Engine::kStatusDone});  // acknowledge
  // The reset clears the command area word by word, from 0xC00 to 0xF7C, which makes 224 writes.
  // Its order counts too, because the comparison below goes index by index.
  for (uint32_t off = 0xC00; off < 0xF80; off += 4) want.push_back({off, 0});  // reset
  want.push_back({0x808, 0});
  want.push_back({0x004, 0x80FE1800});
  want.push_back({0x024, 0x20002});  // clock off
  auto got = dev_.engine->writes();
  // Must be fatal: with a shorter list the loop below would read past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  // The list above shows what was written; this reads what the registers hold at the end, so no
  // parameter or state word stays behind in the engine.
  for (uint32_t off = 0xC00; off < 0xF80; off += 4) ASSERT_EQ(dev_.engine->peek(off), 0u) << off;
  EXPECT_EQ(dev_.engine->peek(0x004), 0x80FE1800u);
  // The state is the engine's answer: SHA-256 of 64 'a' blocks compressed once.
  EXPECT_NE(h[0], kH256[0]);
}

TEST_F(Driver, EveryOperationFollowsACleanOfTheBuffer) {
  // Splits into 2 MiB, 2 MiB and 1 MiB + 192 bytes, hence three operations. The short last one
  // shows that the cleaned range is measured against each operation's own length.
  Bytes data(5 * 1024 * 1024 + 64 * 3, 1);
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  ASSERT_EQ(crypto_platform_sha1(h, data.data(), uint32_t(data.size())), 0);
  auto ops = dev_.engine->operations();
  ASSERT_EQ(ops.size(), 3u);
  auto cache = l4host::cache_ops();
  for (size_t i = 0; i < ops.size(); ++i) {
    size_t cleans = 0;
    // cache_ops_before is used as a position in the cache log: entries below it came before
    // operation i. A clean counts if it spans at least dma_len bytes, so the three operations need
    // at least 1, 3 and 5 of them.
    for (size_t k = 0; k < ops[i].cache_ops_before && k < cache.size(); ++k) {
      if (cache[k].kind == l4host::CacheOp::Clean && cache[k].end - cache[k].start >= ops[i].dma_len)
        ++cleans;
    }
    // One clean before each operation (and one after each earlier one).
    EXPECT_GE(cleans, 2 * i + 1) << "operation " << i;
  }
}

// Reference AES over the zero-padded input, first `len` bytes kept.
Bytes ref_aes(const EVP_CIPHER* c, const Bytes& key, Bytes iv, const Bytes& in, bool enc,
              Bytes* iv_out) {
  // Rounds the length up to whole blocks: 17 becomes 32, 16 stays 16 and 0 stays 0. With OpenSSL's
  // own padding switched off below, the zeros are the sole padding.
  Bytes padded = in;
  padded.resize((in.size() + 15) & ~size_t(15), 0);
  Bytes out(padded.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  if (!padded.empty()) EVP_CipherUpdate(ctx, out.data(), &n, padded.data(), int(padded.size()));
  EVP_CIPHER_CTX_free(ctx);
  if (iv_out) {
    if (padded.empty()) {
      *iv_out = iv;
    } else {
      // CBC chains on the last cipher block, which is the output when encrypting and the input
      // when decrypting. It is taken from the padded data, before out is cut back to the input's
      // length. The CTR and ECB callers pass no iv_out.
      const Bytes& last = enc ? out : padded;
      iv_out->assign(last.begin() + long(padded.size()) - 16, last.begin() + long(padded.size()));
    }
  }
  out.resize(in.size());
  return out;
}

TEST_F(Driver, AesCbcAndCtrMatchSp80038aVectors) {
  const Bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes ctr = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* key;
    const char* cbc;
    const char* ctr;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    const Bytes key = unhex(c.key);
    const uint32_t bits = uint32_t(key.size() * 8);
    SCOPED_TRACE(bits);
    Bytes out(pt.size()), back(pt.size());
    // The driver writes the next IV back through this argument, so each call gets a fresh copy;
    // without it the decryption would start from the last cipher block.
    Bytes v = iv;
    ASSERT_EQ(crypto_platform_aes_cbc(pt.data(), out.data(), 64, bits, key.data(), v.data(), 0), 0);
    EXPECT_EQ(out, unhex(c.cbc));
    EXPECT_EQ(v, Bytes(out.end() - 16, out.end()));  // the IV is the last cipher block
    v = iv;
    ASSERT_EQ(crypto_platform_aes_cbc(out.data(), back.data(), 64, bits, key.data(), v.data(), 1), 0);
    EXPECT_EQ(back, pt);
    v = ctr;
    // CTR takes no direction argument, since encryption and decryption apply the same key stream.
    ASSERT_EQ(crypto_platform_aes_ctr(pt.data(), out.data(), 64, bits, key.data(), v.data()), 0);
    EXPECT_EQ(out, unhex(c.ctr));
  }
}

TEST_F(Driver, AesLengthsAgainstOpenSSL) {
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes iv = unhex("00112233445566778899aabbccddeeff");
  std::mt19937 gen(3);
  // Covers no data, one byte less and one more than a block, an exact block, and a large input
  // that ends in a partial block.
  for (size_t len : {size_t(0), size_t(15), size_t(16), size_t(17), size_t(4 * 1024 * 1024 + 5)}) {
    SCOPED_TRACE(len);
    Bytes in(len);
    for (auto& b : in) b = uint8_t(gen());
    Bytes out(len), v = iv, want_iv;
    ASSERT_EQ(crypto_platform_aes_cbc(in.data(), out.data(), uint32_t(len), 256, key.data(), v.data(), 0), 0);
    EXPECT_EQ(out, ref_aes(EVP_aes_256_cbc(), key, iv, in, true, &want_iv));
    // For 15 bytes the output lacks the last cipher byte, yet the returned IV has all 16, because
    // it comes from the padded block. For length 0 it must equal the IV passed in.
    EXPECT_EQ(v, want_iv);
    v = iv;
    ASSERT_EQ(crypto_platform_aes_ctr(in.data(), out.data(), uint32_t(len), 256, key.data(), v.data()), 0);
    EXPECT_EQ(out, ref_aes(EVP_aes_256_ctr(), key, iv, in, true, nullptr));
  }
  // The DMA buffer keeps nothing of the data.
  auto ops = dev_.engine->operations();
  ASSERT_FALSE(ops.empty());
  // Looks at the first 4096 bytes from the address the last operation used, which was the CTR run
  // over the largest input.
  const uint8_t* dma = l4host::phys_view(ops.back().dma_phys, 4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(dma[i], 0) << i;
}

TEST_F(Driver, AesBlockByBlockMatchesFips197) {
  struct Case {
    const char* key;
    const char* ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes pt = unhex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    const Bytes key = unhex(c.key);
    Bytes out(16), back(16);
    ASSERT_EQ(crypto_platform_aes(pt.data(), out.data(), 16, uint32_t(key.size() * 8), key.data(), 0), 0);
    EXPECT_EQ(out, unhex(c.ct));
    ASSERT_EQ(crypto_platform_aes(out.data(), back.data(), 16, uint32_t(key.size() * 8), key.data(), 1), 0);
    EXPECT_EQ(back, pt);
  }
  // A partial last block is zero-padded and only its length written.
  const Bytes key = unhex(cases[0].key);
  Bytes in = pt;
  in.push_back(0x42);
  Bytes out(17, 0xEE);
  ASSERT_EQ(crypto_platform_aes(in.data(), out.data(), 17, 128, key.data(), 0), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), unhex(cases[0].ct));
  // In ECB each block stands alone, so byte 17 can be checked by encrypting 0x42 followed by 15
  // zeros by itself and comparing the first byte.
  Bytes last(16, 0);
  last[0] = 0x42;
  EXPECT_EQ(out[16], ref_aes(EVP_aes_128_ecb(), key, Bytes(16, 0), last, true, nullptr)[0]);
}

TEST_F(Driver, RefusalsBeforeTheEngine) {
  dev_.engine->set_logging(true);
  // A 20-byte key is 160 bits, a size AES does not have.
  const Bytes key(20, 1);
  Bytes in(32, 2), out(33), iv(16, 0);
  EXPECT_EQ(crypto_platform_aes_cbc(in.data(), out.data(), 32, 160, key.data(), iv.data(), 0), -1);
  EXPECT_EQ(crypto_platform_aes_ctr(in.data(), out.data(), 32, 160, key.data(), iv.data()), -1);
  EXPECT_EQ(crypto_platform_aes(in.data(), out.data(), 32, 160, key.data(), 0), -1);
  // Not even the clock register was written, unlike for the empty hash, so the key size is checked
  // before the hardware is touched.
  EXPECT_TRUE(dev_.engine->writes().empty());
  Bytes big(33, 3);
  EXPECT_EQ(crypto_platform_aes_pka(big.data(), out.data(), 33, 0), -1);
  EXPECT_TRUE(dev_.engine->operations().empty());
  // 32 bytes go through with the mode bit set (the model copies them).
  ASSERT_EQ(crypto_platform_aes_pka(big.data(), out.data(), 32, 1), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(big.begin(), big.begin() + 32));
  EXPECT_EQ(dev_.engine->operations().back().opcode, 123u);
  uint8_t blk[16] = {9, 8, 7}, res[16] = {};
  ASSERT_EQ(crypto_platform_pka_block(blk, res, 0), 0);
  EXPECT_EQ(0, std::memcmp(blk, res, 16));
  EXPECT_EQ(dev_.engine->operations().back().opcode, 120u);
}

// A step returns 0 with an offset, or 4 when there is no room; a refused step's offset is not
// compared. Kinds 2 and 3 grow upwards from 64 and share one position, while kind 4 grows
// downwards from 896.
TEST_F(Driver, LocalMemoryAtItsLimits) {
  struct Step {
    int kind;
    uint32_t size;
    int result;
    uint32_t offset;
  };
  // The sums are exact fits: 64 + 832 = 896, 64 + 128 = 192 and 896 - 704 = 192. In the last
  // script 64 + 400 and 896 - 432 both give 464, so even 4 bytes fail from either end.
  const std::vector<std::vector<Step>> scripts = {
      {{2, 832, 0, 64}, {2, 4, 4, 0}},                  // bottom up to the top at 896
      {{3, 128, 0, 64}, {3, 4, 4, 0}, {2, 4, 0, 192}},  // kind 3 stays below 192
      {{4, 704, 0, 192}, {4, 4, 4, 0}},                 // the top stops at 192
      {{2, 400, 0, 64}, {4, 432, 0, 464}, {4, 4, 4, 0}, {2, 4, 4, 0}},  // they meet
  };
  for (const auto& script : scripts) {
    // Puts both ends back to their starting positions; without it a script would begin where the
    // one before stopped.
    crypto_platform_engine_reset();
    for (const Step& s : script) {
      uint32_t off = 0;
      EXPECT_EQ(crypto_platform_local_alloc(s.kind, s.size, &off), s.result)
          << "kind " << s.kind << " size " << s.size;
      if (s.result == 0) {
        EXPECT_EQ(off, s.offset);
      }
    }
  }
  crypto_platform_engine_reset();
}

TEST_F(Driver, TimeoutResetsTheEngineAndFails) {
  dev_.engine->inject(Engine::Fault::NeverComplete, 1);
  Bytes block(64, 1);
  uint32_t h[8];
  std::memcpy(h, kH256, sizeof h);
  EXPECT_EQ(crypto_platform_sha256(h, block.data(), 64), -1);
  // A timeout must leave the same end state as a completed operation: command area cleared and the
  // clock register at its off value.
  for (uint32_t off = 0xC00; off < 0xF80; off += 4) ASSERT_EQ(dev_.engine->peek(off), 0u) << off;
  EXPECT_EQ(dev_.engine->peek(0x024), 0x20002u);
  // The next operation runs normally, and a late one within the bound too.
  dev_.engine->inject(Engine::Fault::Late, 1, 5000);
  EXPECT_EQ(crypto_platform_sha256(h, block.data(), 64), 0);
}

}  // namespace
}  // namespace kxtest
