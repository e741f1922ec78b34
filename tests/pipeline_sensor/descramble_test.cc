// Descrambling of data scrambled by the sensor core: round trips for every
// rule, and the two entry points drivers and framework use, with their
// unpacking and bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_cipher.h"
#include "fp_descramble.h"
#include "fp_pipeline_pool.h"
#include "sensorhost/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sensorhost::Descrambler;

class Descramble : public PipelinePool {
 protected:
  Bytes random_bytes(size_t n) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }
  static Bytes scrambled(Bytes plain, uint16_t id, Descrambler rule = Descrambler::kFrame) {
    sensorhost::scramble(plain.data(), plain.size(), id, rule);
    return plain;
  }
  std::mt19937 rng_{23};
};

constexpr uint16_t kScrambleIds[] = {0x5721, 0x5741, 0x5702, 0x5705, 0x5731,
                                     0x5733, 0x5771, 0x5773, 0x5781};
constexpr uint16_t kTableIds[] = {0x4552, 0x4562, 0x4582, 0x4560, 0x4580, 0x4862,
                                  0x4551, 0x4501, 0x4561, 0x0384, 0x4851, 0x4861};

TEST_F(Descramble, RoundTripThroughTheSensorCore) {
  std::vector<uint16_t> ids(std::begin(kScrambleIds), std::end(kScrambleIds));
  ids.insert(ids.end(), std::begin(kTableIds), std::end(kTableIds));
  ids.push_back(0x1234);
  const int base = usedBytes();
  for (bool older : {false, true}) {
    for (uint16_t id : ids) {
      for (size_t len : {128u, 130u, 132u, 2080u, 2304u, 8000u, 12800u}) {
        SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " len " << len
                                        << (older ? " older" : " frame"));
        const Bytes plain = random_bytes(len);
        Bytes buf = scrambled(plain, id, older ? Descrambler::kOlder : Descrambler::kFrame);
        if (!(older && id == 0x5721)) {
          EXPECT_NE(buf, plain);
        }
        fpCipher* obj = fp_cipher_new(id, older);
        ASSERT_NE(obj, nullptr);
        obj->InvCipher_0.get()(obj, buf.data(), static_cast<int>(len));
        obj->DestroyAES.get()(&obj);
        EXPECT_EQ(buf, plain);
      }
    }
  }
  EXPECT_EQ(usedBytes(), base);
}

// One frame of 8-bit data at the start of a buffer, scrambled for id.
Bytes frame_of(const Bytes& plain, uint16_t id, size_t len) {
  Bytes v(plain);
  v.resize(len, 0);
  sensorhost::scramble(v.data(), v.size(), id);
  return v;
}

// Unpacking by depth code: one frame, the descrambled source as given.
TEST_F(Descramble, UnpackingByDepth) {
  struct Case {
    int depth;
    Bytes plain;     // descrambled source (one 4-byte group or more)
    uint32_t dst_len;
    Bytes want;      // dst afterwards
  };
  const Case cases[] = {
      {4, {0xAB, 0xCD, 0x00, 0x00}, 4, {0xA0, 0xB0, 0xC0, 0xD0}},
      {6, {0xFF, 0x00, 0xFF, 0x00}, 4, {0xFC, 0xC0, 0x0C, 0xFC}},
      {8, {0x12, 0x34, 0x56, 0x78}, 4, {0x12, 0x34, 0x56, 0x78}},
      // 7, 10, 13, 16 as 16-bit words in the platform's order
      {10, {0x01, 0x02, 0x03, 0x04, 0xE4, 0x00, 0x00, 0x00}, 8, {7, 0, 10, 0, 13, 0, 16, 0}},
      {5, {0x01, 0x02, 0x03, 0x04}, 4, {0xEE, 0xEE, 0xEE, 0xEE}},  // unknown depth: dst stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    for (uint16_t id : {uint16_t{0x5771}, uint16_t{0x5741}}) {
      Bytes src = frame_of(c.plain, id, c.plain.size());
      Bytes dst(c.dst_len, 0xEE);
      EXPECT_EQ(cv_cryption_data(src.data(), static_cast<int32_t>(src.size()), dst.data(),
                                 c.dst_len, 0x10000 | c.depth, id),
                1);
      EXPECT_EQ(dst, c.want);
      EXPECT_EQ(src, c.plain);  // the source is descrambled in place
    }
  }
}

TEST_F(Descramble, InPlace) {
  // Depths 4 and 6 in place expand through the temporary buffer; depth 8
  // leaves the descrambled bytes where they are.
  const Bytes plain = {0xAB, 0xCD, 0xFF, 0x00, 0xFF, 0x00, 0x11, 0x22};
  {
    Bytes buf = frame_of(plain, 0x5731, 8);
    EXPECT_EQ(cv_cryption_data(buf.data(), 8, buf.data(), 8, 0x10004, 0x5731), 1);
    EXPECT_EQ(buf, (Bytes{0xA0, 0xB0, 0xC0, 0xD0, 0xF0, 0xF0, 0x00, 0x00}));
  }
  {
    Bytes buf = frame_of(plain, 0x5731, 8);
    EXPECT_EQ(cv_cryption_data(buf.data(), 8, buf.data(), 8, 0x10006, 0x5731), 1);
    // AB CD FF -> A8 F0 DC FC; 00 FF 00 -> 00 3C F0 00
    EXPECT_EQ(buf, (Bytes{0xA8, 0xF0, 0xDC, 0xFC, 0x00, 0x3C, 0xF0, 0x00}));
  }
  {
    Bytes buf = frame_of(plain, 0x5731, 8);
    EXPECT_EQ(cv_cryption_data(buf.data(), 8, buf.data(), 8, 8, 0x5731), 1);
    EXPECT_EQ(buf, plain);
  }
}

TEST_F(Descramble, FramesAndRules) {
  {  // 0x5702 with four frames: descrambled once over the whole buffer by
     // the older rule
    const Bytes plain = random_bytes(4 * 2080);
    Bytes src = scrambled(plain, 0x5702, Descrambler::kOlder);
    Bytes dst(plain.size());
    EXPECT_EQ(cv_cryption_data(src.data(), static_cast<int32_t>(src.size()), dst.data(),
                               static_cast<uint32_t>(dst.size()), 0x40008, 0x5702),
              1);
    EXPECT_EQ(dst, plain);
  }
  {  // 0x5705 likewise
    const Bytes plain = random_bytes(2304);
    Bytes src = scrambled(plain, 0x5705, Descrambler::kOlder);
    EXPECT_EQ(cv_cryption_data(src.data(), 2304, src.data(), 2304, 0x20008, 0x5705), 1);
    EXPECT_EQ(src, plain);
  }
  {  // 0x5733 data is the 0x5731 data of the older rule
    const Bytes plain = random_bytes(2 * 2304);
    Bytes a = scrambled(plain, 0x5731, Descrambler::kOlder);
    Bytes b = a;
    EXPECT_EQ(cv_cryption_data(a.data(), 4608, a.data(), 4608, 0x20008, 0x5733), 1);
    EXPECT_EQ(a, plain);
    EXPECT_EQ(cv_cryption_data(b.data(), 4608, b.data(), 4608, 0x20008, 0x5731), 1);
    EXPECT_EQ(b, plain);
  }
  {  // a burst of 52 x 40 frames, each scrambled on its own, comes back only
     // with the frame count in the mode
    const int frames = 5, flen = 52 * 40;
    const Bytes plain = random_bytes(frames * flen);
    Bytes burst;
    for (int f = 0; f < frames; f++) {
      Bytes one(plain.begin() + f * flen, plain.begin() + (f + 1) * flen);
      sensorhost::scramble(one.data(), one.size(), 0x5771);
      burst.insert(burst.end(), one.begin(), one.end());
    }
    Bytes with_count = burst, without = burst;
    const int32_t len = frames * flen;
    EXPECT_EQ(cv_cryption_data(with_count.data(), len, with_count.data(), len,
                               (frames << 16) | 8, 0x5771), 1);
    EXPECT_EQ(with_count, plain);
    EXPECT_EQ(cv_cryption_data(without.data(), len, without.data(), len, 8, 0x5771), 1);
    EXPECT_NE(without, plain);
    // 2080 is not a multiple of 128: the blocks of the later frames start
    // elsewhere, so only the first 2048 bytes agree.
    EXPECT_TRUE(std::equal(without.begin(), without.begin() + 2048, plain.begin()));
  }
}

// Bounds: never past src_len or dst_len; a negative count or length touches
// nothing.  The vectors are exactly as large as the lengths passed, so the
// sanitizer configuration catches any access beyond.
TEST_F(Descramble, Bounds) {
  struct Case {
    const char* what;
    int32_t src_len;
    uint32_t dst_len;
    int32_t mode;
    int32_t result;
    Bytes want;  // dst afterwards (src is 0x9C.. before descrambling)
  };
  const Bytes plain = {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0xE4, 0x77, 0x88, 0x99};
  const Case cases[] = {
      {"depth 4, short source", 1, 4, 0x10004, 1, {0xA0, 0xB0, 0x00, 0x00}},
      {"depth 4, odd room", 4, 3, 0x10004, 1, {0xA0, 0xB0, 0xC0}},
      {"depth 6, room of 3", 3, 3, 0x10006, 1, {0xA8, 0xF0, 0xD0}},
      {"depth 6, partial group", 5, 8, 0x10006, 1, {0xA8, 0xF0, 0xD0, 0x04, 0, 0, 0, 0}},
      // AB CD 01 02 03 -> 0x2AC, 0x334, 0x004, 0x00B
      {"depth 10, room for one group", 5, 8, 0x1000A, 1, {0xAC, 0x02, 0x34, 0x03, 0x04, 0, 0x0B, 0}},
      {"depth 10, room too small", 5, 7, 0x1000A, 1, {0, 0, 0, 0, 0, 0, 0}},
      {"depth 8, room smaller", 10, 3, 0x10008, 1, {0xAB, 0xCD, 0x01}},
      {"depth 8, source smaller", 2, 4, 0x10008, 1, {0xAB, 0xCD, 0xEE, 0xEE}},
      {"negative frame count", 10, 4, static_cast<int32_t>(0xFFFF0008), -1, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"negative source length", -4, 4, 0x10008, -1, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An unknown id descrambles by whole 16-byte blocks, so these short
    // sources go through unchanged and the unpacking is seen alone.
    Bytes src(plain.begin(), plain.begin() + std::max(c.src_len, 0));
    if (src.empty()) src = plain;
    const Bytes before = src;
    Bytes dst(c.dst_len, 0xEE);
    EXPECT_EQ(cv_cryption_data(src.data(), c.src_len, dst.data(), c.dst_len, c.mode, 0x1234),
              c.result);
    EXPECT_EQ(dst, c.want);
    if (c.result == -1) {
      EXPECT_EQ(src, before);
    }
  }
  Bytes one(4);
  EXPECT_EQ(cv_cryption_data(nullptr, 4, one.data(), 4, 8, 0x5771), -1);
  EXPECT_EQ(cv_cryption_data(one.data(), 4, nullptr, 4, 8, 0x5771), -1);
}

// The 5741's packed pixels in a buffer of 16-bit pixels, in both id forms.
TEST_F(Descramble, InvcipherUnpacksThe5741) {
  for (int32_t id : {0x5741, static_cast<int32_t>(0xFFFF5741)}) {
    for (int32_t len : {2080, 2084, 16}) {
      SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " len " << len);
      const int npix = len / 2;
      std::vector<uint16_t> px(npix);
      for (auto& p : px) p = static_cast<uint16_t>(rng_() % 1024);
      const int n = static_cast<int>((int64_t{len} * 5) / 8);
      Bytes buf(len, 0xCC);
      ASSERT_EQ(sensorhost::pack10(px.data(), npix, buf.data(), n), static_cast<size_t>(n / 5 * 5));
      sensorhost::scramble(buf.data(), n, 0x5741);
      EXPECT_EQ(cv_invciper_data(buf.data(), len, id), 1);
      const int whole = n / 5 * 4;  // pixels of the whole groups
      for (int i = 0; i < npix; i++) {
        uint16_t v;
        std::memcpy(&v, buf.data() + 2 * i, 2);
        EXPECT_LE(v, 1023);
        EXPECT_EQ(v, i < whole ? px[i] : 0) << i;
      }
    }
  }
}

TEST_F(Descramble, InvcipherOtherIds) {
  for (int32_t id : {0x5731, static_cast<int32_t>(0xFFFF5731), 0x4552, 0x5702}) {
    SCOPED_TRACE(id);
    const Bytes plain = random_bytes(2304);
    Bytes buf = scrambled(plain, static_cast<uint16_t>(id));
    EXPECT_EQ(cv_invciper_data(buf.data(), 2304, id), 1);
    EXPECT_EQ(buf, plain);
  }
  Bytes buf(16, 0x42);
  EXPECT_EQ(cv_invciper_data(nullptr, 16, 0x5741), -1);
  EXPECT_EQ(cv_invciper_data(buf.data(), -8, 0x5741), -1);
  EXPECT_EQ(buf, Bytes(16, 0x42));
  EXPECT_EQ(cv_invciper_data(buf.data(), 0, 0x5741), 1);
}

TEST_F(Descramble, PoolShortageTouchesNothing) {
  const Bytes plain = random_bytes(1000);
  int refused = 0, done = 0;
  for (int room : {16, 100, 200, 400, 800, 1200, 2400}) {
    SCOPED_TRACE(room);
    squeeze(room);
    const int before = usedBytes();
    Bytes src = scrambled(plain, 0x4552);
    const Bytes s0 = src;
    Bytes dst(1600, 0xEE);
    const int32_t r = cv_cryption_data(src.data(), 1000, dst.data(), 1600, 0x1000A, 0x4552);
    (r == -1 ? refused : done)++;
    if (r == -1) {
      EXPECT_EQ(src, s0);
      EXPECT_EQ(dst, Bytes(1600, 0xEE));
    } else {
      EXPECT_EQ(r, 1);
    }
    Bytes px = scrambled(plain, 0x5741);
    const Bytes p0 = px;
    const int32_t q = cv_invciper_data(px.data(), 1000, 0x5741);
    if (q == -1) {
      EXPECT_EQ(px, p0);
    }
    EXPECT_EQ(usedBytes(), before);
  }
  unsqueeze();
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
}

}  // namespace
