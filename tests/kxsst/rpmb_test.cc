// RPMB transfers: frames on the card, the drivers' misbehaviour, power cuts,
// the virtual RPMB file.
#include <sys/stat.h>

#include "sst_fixture.h"

namespace ssttest {
namespace {

using sochost::rpmb::Frame;
using sochost::rpmb::get16;
using sochost::rpmb::get32;

class Rpmb : public SstTest {
 protected:
  static int Head1(const Reply& r) { return r.bytes.empty() ? -1 : r.bytes[0]; }
  void OpenKeys(const std::string& table = kDefaultTable, uint32_t mode = 0) {
    Start(table, mode);
    pipe_ = Open("keys");
    ASSERT_TRUE(l4_is_valid_cap(pipe_));
    ds_ = MapDs(pipe_, 0x80, SST_RPMB_DS_SIZE);
    ASSERT_NE(ds_, nullptr);
  }
  static Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
  }
  int32_t Write(uint32_t offset, const Bytes& data) {
    std::memcpy(ds_, data.data(), data.size());
    return Status(Sst(pipe_, Rw(6, offset, uint32_t(data.size()))));
  }
  int32_t Read(uint32_t offset, uint32_t count, Bytes* out) {
    std::memset(ds_, 0xEE, SST_RPMB_DS_SIZE);
    int32_t s = Status(Sst(pipe_, Rw(7, offset, count)));
    out->assign(ds_, ds_ + count);
    return s;
  }
  std::vector<Frame> Sent(uint16_t type) {
    std::vector<Frame> out;
    for (const Frame& f : world_.driver->sent_frames())
      if (get16(f, sochost::rpmb::kTypeAt) == type) out.push_back(f);
    return out;
  }
  l4_cap_idx_t pipe_ = L4_INVALID_CAP;
  uint8_t* ds_ = nullptr;
};

TEST_F(Rpmb, OneByteFrameCarriesTheMacOfAnotherTool) {
  OpenKeys();
  world_.driver->clear_sent();
  ASSERT_EQ(Write(0, {0xA5}), 0);
  std::vector<Frame> w = Sent(0x0003);
  ASSERT_EQ(w.size(), 1u);
  // HMAC-SHA256 of bytes 228..511 under key id 1, computed with Python's
  // hmac module.
  const uint8_t mac[32] = {0x49, 0xe2, 0x71, 0x0f, 0x9a, 0x20, 0xdf, 0x0d, 0x0d, 0x5a, 0x99,
                           0xdb, 0xea, 0xb6, 0xf9, 0x97, 0xe8, 0x25, 0xe1, 0x98, 0x05, 0xdd,
                           0x3d, 0xf0, 0x5e, 0x95, 0x71, 0x1a, 0x31, 0x2b, 0xae, 0xc1};
  EXPECT_EQ(std::memcmp(w[0].data() + 196, mac, 32), 0);
  EXPECT_EQ(w[0][228], 0xA5);
  for (size_t i = 229; i < 484; ++i) ASSERT_EQ(w[0][i], 0) << i;
  for (size_t i = 0; i < 196; ++i) ASSERT_EQ(w[0][i], 0) << i;
  EXPECT_EQ(get16(w[0], 506), 1);
  // After a successful write the dataspace is cleared.
  for (size_t i = 0; i < SST_RPMB_DS_SIZE; i += 997) ASSERT_EQ(ds_[i], 0) << i;
  EXPECT_EQ(world_.card->counter(), 1u);
}

TEST_F(Rpmb, RoundTrips) {
  // The "certs" partition starts at 0x9000 bytes: RPMB address 0x90.
  OpenKeys("keys rpmb 0 100 9000 100 rw\n");
  struct Case {
    uint32_t offset, count;
    unsigned batches;
  } cases[] = {{0, 1, 1}, {2, 256, 1}, {4, 257, 1}, {8, 33 * 256, 2}, {0x50, 36864, 5}};
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    world_.driver->clear_sent();
    uint32_t before = world_.card->counter();
    Bytes data = Pattern(c.count, seed++);
    ASSERT_EQ(Write(c.offset, data), 0);
    EXPECT_EQ(world_.card->counter(), before + c.batches);
    std::vector<Frame> w = Sent(0x0003);
    const uint32_t blocks = (c.count + 255) / 256;
    ASSERT_EQ(w.size(), blocks);
    // Batches of 32 blocks at a, a + 32, ...; each frame of a batch carries
    // its first address, its block count and the counter before it.
    for (uint32_t k = 0; k < blocks; ++k) {
      uint32_t batch = k / 32, n = std::min<uint32_t>(32, blocks - batch * 32);
      EXPECT_EQ(get16(w[k], 504), 0x90 + c.offset + batch * 32) << k;
      EXPECT_EQ(get16(w[k], 506), n) << k;
      EXPECT_EQ(get32(w[k], 500), before + batch) << k;
    }
    // The blocks on the card, the last one padded with zeros.
    for (uint32_t b = 0; b < blocks; ++b) {
      auto blk = world_.card->block(0x90 + c.offset + b);
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t at = b * 256 + i;
        ASSERT_EQ(blk[i], at < c.count ? data[at] : 0) << b << " " << i;
      }
    }
    Bytes back;
    world_.driver->clear_sent();
    ASSERT_EQ(Read(c.offset, c.count, &back), 0);
    EXPECT_EQ(back, data);
    std::vector<Frame> r = Sent(0x0004);
    EXPECT_EQ(r.size(), c.batches);
    for (unsigned k = 0; k < r.size(); ++k) {
      EXPECT_EQ(get16(r[k], 504), 0x90 + c.offset + k * 32);
      EXPECT_EQ(get16(r[k], 506), 0);
    }
    // Reads never touch the counter.
    EXPECT_EQ(world_.card->counter(), before + c.batches);
  }
}

struct Misbehaviour {
  const char* what;
  bool read;
  sochost::RpmbDriverFaults faults;
  int32_t status;
};

sochost::RpmbDriverFaults Flip(uint32_t offset, uint8_t mask) {
  sochost::RpmbDriverFaults f;
  f.flip_count = 1;
  f.flip_offset = offset;
  f.flip_mask = mask;
  return f;
}

TEST_F(Rpmb, MisbehavingDriverIsCaught) {
  OpenKeys();
  ASSERT_EQ(Write(0, Pattern(512, 9)), 0);  // something to replay
  sochost::RpmbDriverFaults replay;
  replay.replay_count = 1;
  sochost::RpmbDriverFaults address;
  address.address_count = 1;
  address.address = 7;
  sochost::RpmbDriverFaults drop;
  drop.drop_write_count = 1;
  sochost::RpmbDriverFaults fail5;
  fail5.fail_request = 5;
  fail5.fail_count = 1;
  sochost::RpmbDriverFaults fail6;
  fail6.fail_request = 6;
  fail6.fail_count = 1;
  const Misbehaviour cases[] = {
      {"write: flipped MAC", false, Flip(200, 0x01), 1},
      {"write: replayed response", false, replay, 3},
      {"write: device result 2", false, Flip(509, 0x02), 2},
      {"write: rewritten address", false, address, 1},
      {"write: dropped", false, drop, 3},
      {"write: failed request", false, fail5, -1},
      {"read: flipped MAC", true, Flip(512 + 200, 0x01), 1},
      {"read: flipped data", true, Flip(300, 0x80), 1},
      {"read: changed nonce", true, Flip(484, 0x10), 1},
      {"read: device result 2", true, Flip(512 + 509, 0x02), 2},
      {"read: rewritten address", true, address, 1},
      {"read: replayed response", true, replay, 1},
      {"read: failed request", true, fail6, -1},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t before = world_.card->counter();
    if (c.read) {
      ASSERT_EQ(Write(0, Pattern(512, 3)), 0);  // the last response to replay
      Bytes first;
      ASSERT_EQ(Read(0, 512, &first), 0);
      ASSERT_EQ(Write(0, Pattern(512, 4)), 0);  // new content the replay would hide
      world_.driver->set_faults(c.faults);
      Bytes back;
      EXPECT_EQ(Read(0, 512, &back), c.status);
      // Not one unverified byte reached the dataspace.
      EXPECT_EQ(back, Bytes(512, 0));
      continue;
    }
    world_.driver->set_faults(c.faults);
    Bytes data = Pattern(512, uint8_t(before));
    EXPECT_EQ(Write(0, data), c.status);
    // The cache follows the card again: the next write goes through.
    world_.driver->set_faults({});
    EXPECT_EQ(Write(0, data), 0);
    EXPECT_EQ(world_.card->block(0)[0], data[0]);
  }
}

TEST_F(Rpmb, FailedCounterReReadGetsNoReply) {
  OpenKeys();
  sochost::RpmbDriverFaults f = Flip(200, 1);
  f.fail_request = 7;
  f.fail_count = 1;
  world_.driver->set_faults(f);
  std::memset(ds_, 1, 256);
  Reply r = Sst(pipe_, Rw(6, 0, 256));
  EXPECT_EQ(r.label, -1);
  EXPECT_EQ(r.words, 0u);
  EXPECT_NE(Console().find("Call cmd RPMB_IOCTL_PELLAN_GET_CNT fail"), std::string::npos);
}

TEST_F(Rpmb, StaleCounterNeverTakesTheCacheBack) {
  OpenKeys();
  ASSERT_EQ(Write(0, Pattern(256, 1)), 0);
  ASSERT_EQ(Write(0, Pattern(256, 2)), 0);
  // A dropped write (the answer repeats the last counter), then a re-read
  // that reports a counter below the last verified one: refused, the cache
  // keeps its value.
  sochost::RpmbDriverFaults f;
  f.drop_write_count = 1;
  f.stale_counter_count = 1;
  world_.driver->set_faults(f);
  EXPECT_EQ(Write(0, Pattern(256, 3)), 3);
  EXPECT_NE(Console().find("rpmb counter went back!"), std::string::npos);
  EXPECT_EQ(g_rpmb_counter, world_.card->counter());
  EXPECT_EQ(Write(0, Pattern(256, 4)), 0);
}

TEST_F(Rpmb, StaleCounterAtSetUpIsRepairedByTheCard) {
  Start();
  sochost::RpmbDriverFaults f;
  f.stale_counter_count = 1;
  world_.driver->set_faults(f);
  pipe_ = Open("keys");
  ds_ = MapDs(pipe_, 0x80, SST_RPMB_DS_SIZE);
  ASSERT_NE(ds_, nullptr);
  // The card refuses the old counter (its result 3); the re-read repairs
  // the cache.
  EXPECT_EQ(Write(0, Pattern(256, 1)), 3);
  EXPECT_EQ(Write(0, Pattern(256, 1)), 0);
}

TEST_F(Rpmb, FailedNonceDrawFailsTheRead) {
  OpenKeys();
  teehost::cp_fail_call(teehost::CpCall::RdRandom, 1, -5);
  Bytes back;
  EXPECT_EQ(Read(0, 256, &back), -1);
  EXPECT_EQ(back, Bytes(256, 0));
}

TEST_F(Rpmb, PowerCutAtEveryProgramOperation) {
  // Three batches of new data over three batches of old data.
  const uint32_t count = 3 * 32 * 256;
  const Bytes old = Pattern(count, 1), fresh = Pattern(count, 100);
  for (bool after : {false, true}) {
    for (unsigned k = 1; k <= 3; ++k) {
      SCOPED_TRACE(std::to_string(k) + (after ? " after commit" : " before commit"));
      image_ = sochost::memory_rpmb_image();
      scope_.reset();
      sochost::RpmbDriver::detach();
      teehost::vfs_reset();
      l4host::kernel_reset();
      monitor_->install();
      OpenKeys("keys rpmb 0 100 0 200 rw\n");
      ASSERT_EQ(Write(0, Bytes(old.begin(), old.begin() + 8192)), 0);
      ASSERT_EQ(Write(32, Bytes(old.begin() + 8192, old.begin() + 16384)), 0);
      ASSERT_EQ(Write(64, Bytes(old.begin() + 16384, old.end())), 0);
      const uint32_t c0 = world_.card->counter();
      world_.card->cut_power_at(k, after);
      std::memcpy(ds_, fresh.data(), count);
      Reply r = Sst(pipe_, Rw(6, 0, count));
      EXPECT_EQ(r.label, -1);  // the counter cannot be re-read without power

      Restart("keys rpmb 0 100 0 200 rw\n");
      pipe_ = Open("keys");
      ds_ = MapDs(pipe_, 0x80, SST_RPMB_DS_SIZE);
      ASSERT_NE(ds_, nullptr);
      const uint32_t committed = k - 1 + (after ? 1 : 0);
      EXPECT_EQ(world_.card->counter(), c0 + committed);
      Bytes back;
      ASSERT_EQ(Read(0, count, &back), 0);
      for (unsigned b = 0; b < 3; ++b) {
        const Bytes& want = b < committed ? fresh : old;
        EXPECT_TRUE(std::equal(back.begin() + b * 8192, back.begin() + (b + 1) * 8192,
                               want.begin() + b * 8192))
            << "batch " << b;
      }
      // The card goes on from the committed counter.
      EXPECT_EQ(Write(0, Pattern(256, 7)), 0);
      EXPECT_EQ(world_.card->counter(), c0 + committed + 1);
    }
  }
}

TEST_F(Rpmb, CardRefusals) {
  OpenKeys();
  ASSERT_EQ(Write(0, Pattern(256, 1)), 0);
  // A second key programming is refused and changes nothing.
  uint8_t other[32] = {9};
  EXPECT_NE(world_.driver->program_key(other), 0);
  ASSERT_EQ(Write(1, Pattern(256, 2)), 0);
  // A wrong key: the card refuses the MAC (its result 2), nothing changes.
  const uint32_t c = world_.card->counter();
  std::memset(g_rpmb_key, 0x42, sizeof g_rpmb_key);
  EXPECT_EQ(Write(2, Pattern(256, 3)), 2);
  EXPECT_EQ(world_.card->counter(), c);
  EXPECT_EQ(world_.card->block(2)[0], 0);
  ASSERT_EQ(sst_get_key(1, g_rpmb_key, 32), 0);
  // An exhausted counter: every write refused with the expired bit.
  world_.card->set_counter_for_test(0xFFFFFFFFu);
  g_rpmb_counter = 0xFFFFFFFFu;
  EXPECT_EQ(Write(3, Pattern(256, 4)), 0x85);
  EXPECT_EQ(world_.card->block(3)[0], 0);
  EXPECT_EQ(world_.card->counter(), 0xFFFFFFFFu);
}

TEST_F(Rpmb, CardWithoutAKey) {
  // Before its key is programmed the card answers writes "key not
  // programmed" (7) and a counter read with the same result, so the
  // partition cannot be set up.
  program_card_ = false;
  Start();
  ASSERT_FALSE(world_.card->key_programmed());
  Frame w{};
  sochost::rpmb::put16(w, 510, 0x0003);
  sochost::rpmb::put16(w, 506, 1);
  Frame rr{};
  sochost::rpmb::put16(rr, 510, 0x0005);
  Frame resp{};
  ASSERT_TRUE(world_.card->write_frames(w.data(), 1));
  ASSERT_TRUE(world_.card->write_frames(rr.data(), 1));
  ASSERT_TRUE(world_.card->read_frames(resp.data(), 1));
  EXPECT_EQ(get16(resp, 508), 7);
  EXPECT_EQ(get16(resp, 510), 0x0300);
  EXPECT_EQ(world_.card->program_operations(), 0u);
  EXPECT_EQ(Head1(Admin("keys", 0)), 1);
  // Programmed once, the partition opens.
  uint8_t key[32];
  ASSERT_EQ(sst_get_key(1, key, 32), 0);
  EXPECT_EQ(world_.driver->program_key(key), 0);
  EXPECT_TRUE(l4_is_valid_cap(Open("keys")));
}

TEST_F(Rpmb, VirtualFile) {
  OpenKeys(kDefaultTable, 1);
  const std::string file = NwPath("/data/qvr/system/rpmb.txt");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Status(Sst(pipe_, {0, 0, 36})), -2);
  EXPECT_EQ(Sst(pipe_, {0, 0, 36}).bytes[7], 1);
  Bytes data = Pattern(300, 5);
  ASSERT_EQ(Write(3, data), 0);
  EXPECT_EQ(fs::file_size(file), 768u + 300u);
  std::ifstream in(file, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(Bytes(all.begin() + 768, all.end()), data);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 768), Bytes(768, 0));
  // Unwritten blocks read as zeros, not as what the dataspace held.
  Bytes back;
  ASSERT_EQ(Read(3, 1024, &back), 0);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 300), data);
  EXPECT_EQ(Bytes(back.begin() + 300, back.end()), Bytes(724, 0));
  // The file is made once: a second open of another RPMB partition keeps it.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  EXPECT_TRUE(l4_is_valid_cap(Open("certs")));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A short write fails.
  teehost::VfsFaults f;
  f.short_write = 10;
  teehost::set_vfs_faults(f);
  EXPECT_EQ(Write(0, data), -1);
}

}  // namespace
}  // namespace ssttest
