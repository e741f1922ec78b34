// Configuration and statistics sync.
#include <string.h>

#include "ta_fixture.h"
#include "vx_tables.h"

namespace {

// Sends configuration and statistics blocks to the TA and checks the replies, what g_config and
// g_stats then hold, and the lines left in the log ring. Command tests go through send, which uses
// the data's size as both length and room; the accessor, SPI and null tests call the sync
// functions directly. The config helper builds a patterned block with a chosen log level, while
// ring and logged read back what was logged.
class ConfigTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
  }
  // A whole message with `data` as its data and room.
  Msg send(uint32_t cmd, const std::vector<uint8_t>& data) {
    Msg m(cmd, int32_t(data.size()), int32_t(data.size()));
    memcpy(m.data(), data.data(), data.size());
    m.invoke();
    return m;
  }
  // Neighbouring bytes differ by 7 modulo 256, so a field read one byte off gives another value;
  // byte 406, for example, is 27. The level then overwrites bytes 411 to 414.
  static std::vector<uint8_t> config(uint32_t log_level) {
    std::vector<uint8_t> c(VX_CONFIG_SIZE, 0);
    for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i * 7 + 1);
    vx_wr_le32(c.data() + 411, log_level);
    return c;
  }
  // Size minus free is the used part of the buffer, so parsing stops where the written records
  // end.
  std::vector<LogRecord> ring() {
    const vx_log_context& c = g_ta_log_context;
    return parse_ring(c.base, size_t(c.size - c.free));
  }
  bool logged(const std::string& part) {
    for (auto& r : ring())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ConfigTest, OnlyTheExactSizeIsTaken) {
  const auto first = config(2);
  Msg ok = send(VX_CMD_TA_SYNC_CONFIG, first);
  EXPECT_EQ(ok.result(), 0);
  ASSERT_NE(g_config, nullptr);
  EXPECT_EQ(memcmp(g_config->raw, first.data(), VX_CONFIG_SIZE), 0);
  // The reply is the request.
  EXPECT_EQ(ok.dlen(), int32_t(VX_CONFIG_SIZE));
  EXPECT_EQ(memcmp(ok.data(), first.data(), VX_CONFIG_SIZE), 0);
  EXPECT_TRUE(logged("len of vx_config_t: 459-459"));
  EXPECT_TRUE(logged("TA version   : v1.4.3.2r2-Apr 29 2019 11:15:24"));

  // One byte too few and one too many are both refused. These blocks carry level 3, so a
  // g_log_level still at 2 and unchanged stored bytes show that a refusal leaves the earlier
  // configuration in force.
  for (size_t size : {VX_CONFIG_SIZE - 1, VX_CONFIG_SIZE + 1}) {
    auto other = config(3);
    other.resize(size, 0xAA);
    Msg bad = send(VX_CMD_TA_SYNC_CONFIG, other);
    EXPECT_EQ(bad.result(), -12) << size;
    EXPECT_EQ(memcmp(g_config->raw, first.data(), VX_CONFIG_SIZE), 0) << size;
    EXPECT_EQ(g_log_level, 2u) << size;
  }
  EXPECT_TRUE(logged("len of vx_config_t: ca != ta"));
}

TEST_F(ConfigTest, SyncSetsTheFileNames) {
  // SetUp has already run init, so the null here shows that the names come from the sync.
  EXPECT_EQ(g_context.tplt_name_fmt, nullptr);
  send(VX_CMD_TA_SYNC_CONFIG, config(2));
  EXPECT_STREQ(g_context.tplt_name_fmt, "vx_template_%d_%d.bin");
  EXPECT_STREQ(g_context.learn_name_fmt, "vx_template_%d_%d.bin.learn");
  EXPECT_STREQ(g_context.ktable1_name, "machine_kvalue1.k");
  EXPECT_STREQ(g_context.ktable2_name, "machine_kvalue2.k");
}

TEST_F(ConfigTest, LogLevelGatesTheRing) {
  send(VX_CMD_TA_SYNC_CONFIG, config(3));
  EXPECT_EQ(g_log_level, 3u);
  // Draining removes the lines the sync itself logged; otherwise the count of one record below
  // would not hold.
  Msg drain(VX_CMD_TA_LOGCAT, 0x7000, 0);
  drain.invoke();
  VX_LOGD("corvane-test", "a debug line");
  VX_LOGI("corvane-test", "an info line");
  VX_LOGE("corvane-test", "an error line");
  const auto records = ring();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3u);
  EXPECT_NE(records[0].text.find("an error line"), std::string::npos);

  // Level 1 lets every line through, and mirrors them on the console.
  send(VX_CMD_TA_SYNC_CONFIG, config(1));
  // The first invoke turned this message into a reply, so the request is written again before it
  // is reused.
  drain.set(VX_CMD_TA_LOGCAT, 0x7000, 0);
  drain.invoke();
  VX_LOGD("corvane-test", "a debug line");
  VX_LOGI("corvane-test", "an info line");
  EXPECT_EQ(ring().size(), 2u);
  EXPECT_NE(console.find("[D] [corvane-test]: "), std::string::npos);
}

TEST_F(ConfigTest, AccessorsReadLittleEndianAndClampWhatSizesOrBounds) {
  auto c = config(2);
  // Template counts are held to 0..10 and frame counts to 0..127: 11 and 128 come back as 10 and
  // 127, and negative values as 0.
  struct {
    int32_t max_templates, frame_num;
    int32_t want_templates, want_frames;
  } cases[] = {
      {5, 3, 5, 3},          {10, 127, 10, 127}, {11, 128, 10, 127},
      {-1, -1, 0, 0},        {INT32_MAX, INT32_MIN, 10, 0},
  };
  for (const auto& k : cases) {
    vx_wr_le32s(c.data() + 31, k.max_templates);
    vx_wr_le32s(c.data() + 47, k.frame_num);
    ASSERT_EQ(vx_config_sync(c.data()), 0);
    EXPECT_EQ(g_config->algo_max_templates(), k.want_templates) << k.max_templates;
    EXPECT_EQ(g_config->capture_frame_num(), k.want_frames) << k.frame_num;
  }
  // The low byte comes first: 0x68 and 0x01 make 0x0168, which is 360.
  c[409] = 0x68;
  c[410] = 0x01;
  vx_wr_le32(c.data() + 0, 0x01020304);
  vx_wr_le32s(c.data() + 75, -250);
  ASSERT_EQ(vx_config_sync(c.data()), 0);
  EXPECT_EQ(g_config->nav_rotate_angle(), 360);
  EXPECT_EQ(g_config->key_enable(), 0x01020304u);
  EXPECT_EQ(g_config->spi_extra_khz(), -250);
  EXPECT_EQ(g_config->nav_frm_num_max(), c[406]);
}

TEST_F(ConfigTest, SpiSpeedAddsTheConfiguredKilohertz) {
  auto c = config(2);
  vx_wr_le32s(c.data() + 75, 500);
  ASSERT_EQ(vx_config_sync(c.data()), 0);
  EXPECT_EQ(vx_spi_config_speed(8000000), 0);
  EXPECT_EQ(g_nw_chip_conf.setuptime, 7u);
  // The recorded speed is the one requested, without the extra 500 kHz.
  EXPECT_EQ(g_spi_speed, 8000000u);
}

TEST_F(ConfigTest, NullRecordsAreRefused) {
  EXPECT_EQ(vx_config_sync(nullptr), -100);
  // Nothing was synced earlier in this test, so a null g_config shows that the refused call set
  // nothing.
  EXPECT_EQ(g_config, nullptr);
  EXPECT_EQ(vx_statistics_sync(nullptr), -100);
  EXPECT_TRUE(logged("error at vx_config_sync("));
}

TEST_F(ConfigTest, StatisticsNeedTheirWholeBlock) {
  std::vector<uint8_t> stats(VX_STATS_SIZE);
  for (size_t i = 0; i < stats.size(); ++i) stats[i] = uint8_t(0xC0 ^ i);
  // One byte short is enough for a refusal, here with -22 where a configuration of the wrong size
  // gets -12, and g_stats stays null.
  std::vector<uint8_t> short_block(stats.begin(), stats.end() - 1);
  Msg bad = send(VX_CMD_TA_SYNC_STATS, short_block);
  EXPECT_EQ(bad.result(), -22);
  EXPECT_EQ(g_stats, nullptr);
  Msg ok = send(VX_CMD_TA_SYNC_STATS, stats);
  EXPECT_EQ(ok.result(), 0);
  ASSERT_NE(g_stats, nullptr);
  EXPECT_EQ(memcmp(g_stats, stats.data(), stats.size()), 0);
  EXPECT_EQ(ok.dlen(), int32_t(VX_STATS_SIZE));
}

TEST_F(ConfigTest, PaySetKeyAnswersTheRequestAsItCame) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  Msg m = send(VX_CMD_TA_PAY_SET_KEY, data);
  EXPECT_EQ(m.result(), 0);
  // The reply keeps the request's command and adds the reply bit; the five data bytes come back
  // unchanged.
  EXPECT_EQ(m.cmd(), VX_CMD_TA_PAY_SET_KEY | VX_MSG_REPLY_BIT);
  EXPECT_EQ(m.dlen(), 5);
  EXPECT_EQ(memcmp(m.data(), data.data(), data.size()), 0);
}

}  // namespace
