// Firmware download, read-back verification and the compare step.
#include "ic_fixture.h"

namespace {

using sensorhost::McuConfig;
using Names = std::vector<std::string>;

struct Download {
  uint16_t id;
  Names ops;  // the transfers of one attempt, all at 4 MHz
};

TEST_F(IcTest, DownloadTranscriptAtFourMegahertz) {
  // Each read-back asks for one byte less than the write before it: 2043 after 2044 on the 5702,
  // 2044 after 2045 on the 5721. The 5702 also sends "cmdw 1C 01" ahead of its buffer write, which
  // the 5721 does without.
  const Download cases[] = {
      {0x5702, {"cmdw 1C 01", "bufw 0000 2044", "rreg 1000 1", "rreg 0000 2043"}},
      {0x5721, {"bufw 0000 2045", "rreg 1000 1", "rreg 0000 2044"}},
  };
  for (const Download& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    put(c.id);
    ASSERT_EQ(bind(c.id), 0);
    const auto& ops = chip->transcript().ops();
    const size_t at = chip->transcript().find(c.ops[0]);
    // The strict comparison keeps ops[at + i] in range below and also demands at least one more
    // transfer after the download.
    ASSERT_LT(at + c.ops.size(), ops.size());
    // The transfers have to be consecutive and in this order, since the index runs on from the
    // first match without searching again.
    for (size_t i = 0; i < c.ops.size(); ++i) {
      EXPECT_EQ(ops[at + i].name, c.ops[i]);
      EXPECT_EQ(ops[at + i].hz, 4000000u);
    }
    // What the chip received is the image's code area.
    const ic57_fw_image& img = c.id == 0x5721 ? fw_struct_CV5721_Coating : fw_struct_CV5702_Coating;
    EXPECT_EQ(memcmp(chip->code_ram(), img.bytes, c.id == 0x5721 ? 2045 : 2044), 0);
  }
}

// The clock follows the image that goes in, so a lens module ends up slower than a coating one:
// 3.0 against 5.2 MHz on the 5702, 2.8 against 5.2 MHz on the 5721.
TEST_F(IcTest, ClockOfTheFirstDownloadByModule) {
  struct Case {
    uint16_t id;
    bool lens;
    uint32_t hz;
  };
  const Case cases[] = {{0x5702, false, 5200000}, {0x5702, true, 3000000},
                        {0x5705, true, 3000000},  {0x5721, false, 5200000},
                        {0x5721, true, 2800000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " lens " << c.lens);
    // Both families keep their chosen clock in static state after the first download. Without
    // these resets a later case would see the clock picked by an earlier one.
    ic_5702_state_reset();
    ic_5721_state_reset();
    McuConfig cfg;
    cfg.lens = c.lens;
    put(c.id, cfg);
    ASSERT_EQ(bind(c.id), 0);
    EXPECT_EQ(fam().st->m_spi_speed, c.hz);
    EXPECT_EQ(fam().st->m_fw_sel, c.lens ? 1u : 0u);
    EXPECT_EQ(fam().st->m_speed_check, 5);
    // The conf block of the chosen image is kept.
    const ic57_fw_image& img = c.id == 0x5721  ? (c.lens ? fw_struct_CV5721_Lens : fw_struct_CV5721_Coating)
                               : c.id == 0x5705 ? fw_struct_CV5705_Lens
                               : c.lens         ? fw_struct_CV5702_Lens
                                                : fw_struct_CV5702_Coating;
    EXPECT_EQ(memcmp(fam().st->m_fw_conf_info, img.bytes + IC57_FW_CONF_OFFSET, 16), 0);
  }
}

// Corrupts one byte of the chip's code memory and counts the downloads that follow. A mismatch
// inside the compared range makes bind() try again, three attempts in all, before it gives up with
// -1.
TEST_F(IcTest, ReadBackComparesTheFirst2016Bytes) {
  struct Case {
    int corrupt;
    int result;
    size_t writes;
  };
  // Offsets count from 0, so byte 2016 is the first one past the compared range: the first attempt
  // passes with a single write. Byte 100 lies inside the range and spoils each of the three
  // attempts.
  const Case cases[] = {{2016, 0, 1}, {100, -1, 3}};
  for (uint16_t id : {0x5702, 0x5721}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << id << std::dec << " byte " << c.corrupt);
      ic_5702_state_reset();
      ic_5721_state_reset();
      vx_device_reset();
      McuConfig cfg;
      cfg.corrupt_code_byte = c.corrupt;
      put(id, cfg);
      EXPECT_EQ(bind(id), c.result);
      EXPECT_EQ(chip->transcript().count("bufw 0000"), c.writes);
      // A failed attempt resets the MCU before the next.
      if (c.result) {
        // The two families log the reset differently: the 5702 frame carries an argument and shows
        // as "cmdw 05", the 5721 sends the bare opcode. The count is a lower bound, so resets
        // outside the retry loop do not upset the test.
        EXPECT_GE(chip->transcript().count(id == 0x5721 ? "cmd 05" : "cmdw 05"), 3u);
      }
    }
  }
}

// Runs compare_code_conf() on a device that is already bound, first with 0 to check the firmware
// in place, then with 1 to switch to the navigation image. The second half relies on the first
// having left the chip as it was.
TEST_F(IcTest, CompareStep) {
  for (uint16_t id : {0x5702, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_5702_state_reset();
    ic_5721_state_reset();
    bound(id);
    // The firmware in the MCU is the right one: read back, nothing written.
    ASSERT_EQ(ic57::compare_code_conf(fam(), 0), 0);
    // The two reads join without a gap and cover 2048 bytes on both families. On the 5721, 2044
    // bytes from 0 end at 0x07FC and 4 more follow; on the 5702, 2043 bytes end at 0x07FB and 5
    // more follow.
    const Names reads = id == 0x5721 ? Names{"rreg 0000 2044", "rreg 07FC 4"}
                                     : Names{"rreg 0000 2043", "rreg 07FB 5"};
    EXPECT_EQ(names("rreg 0"), reads);
    EXPECT_EQ(chip->transcript().count("bufw"), 0u);
    // After the check the bus has to be back at the module's own clock.
    EXPECT_EQ(g_spi_speed, fam().st->m_spi_speed);
    // Navigation is asked for: the navigation image goes in without a read-back first.
    chip->transcript().clear();
    ASSERT_EQ(ic57::compare_code_conf(fam(), 1), 0);
    EXPECT_LT(chip->transcript().find("bufw"), chip->transcript().find("rreg 0000"));
    // Selector 2 is the navigation image; a first download leaves 0 for coating or 1 for lens.
    EXPECT_EQ(fam().st->m_fw_sel, 2u);
    EXPECT_EQ(fam().st->m_fw_mode, 1u);
    const ic57_fw_image& nav = id == 0x5721 ? fw_struct_Nav_CV5721 : fw_struct_Nav_CV5702;
    EXPECT_EQ(memcmp(chip->code_ram(), nav.bytes, 2016), 0);
    // A navigation download leaves the clock at 4 MHz.
    EXPECT_EQ(g_spi_speed, 4000000u);
  }
}

// Guards the image tables against blank content and against one image being pasted in place of
// another.
TEST_F(IcTest, ImagesAreDistinctContainers) {
  const ic57_fw_image* imgs[] = {&fw_struct_CV5702_Coating, &fw_struct_CV5702_Lens,
                                 &fw_struct_Nav_CV5702,     &fw_struct_CV5705_Coating,
                                 &fw_struct_CV5705_Lens,    &fw_struct_Nav_CV5705,
                                 &fw_struct_CV5721_Coating, &fw_struct_CV5721_Lens,
                                 &fw_struct_Nav_CV5721};
  for (size_t i = 0; i < 9; ++i) {
    bool all00 = true, allFF = true;
    // Each flag survives only if every code byte has that one value, so a single differing byte
    // clears it.
    for (size_t k = 0; k < IC57_FW_CODE_SIZE; ++k) {
      all00 &= imgs[i]->bytes[k] == 0x00;
      allFF &= imgs[i]->bytes[k] == 0xFF;
    }
    EXPECT_FALSE(all00 || allFF) << i;
    // Starting at i + 1 compares each of the 36 pairs once. Only the first 2016 bytes count here,
    // the same range the read-back verifies.
    for (size_t j = i + 1; j < 9; ++j)
      EXPECT_NE(memcmp(imgs[i]->bytes, imgs[j]->bytes, 2016), 0) << i << " " << j;
  }
  // The blocks of one image, written out from the container's layout.
  const uint8_t* v = fw_struct_Nav_CV5705.bytes + 2048;
  const uint8_t version[8] = {0, 0, 0, 0, 0x04, 0x02, 0, 0};
  EXPECT_EQ(memcmp(v, version, 8), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(v + 32), "5705");
  EXPECT_STREQ(reinterpret_cast<const char*>(v + 64), "Jan 04 2018");
  // Bytes 4 and 5 repeat the digits of the text at offset 32 of the block: 0x57 0x05 for "5705",
  // and 0x49 0x61 for "4961" further down.
  const uint8_t conf[16] = {48, 48, 0x10, 1, 0x57, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(fw_struct_Nav_CV5705.bytes + 2128, conf, 16), 0);
  // Bytes 2 and 3 are 0x20 and 1, the pair that the clock ladder test maps to 2.8 MHz on the 5721,
  // which is also the clock its lens module gets.
  const uint8_t conf21[16] = {96, 96, 0x20, 1, 0x49, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(fw_struct_CV5721_Lens.bytes + 2128, conf21, 16), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(fw_struct_CV5721_Lens.bytes + 2048 + 32), "4961");
}

}  // namespace
