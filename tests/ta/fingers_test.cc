// Ten fingers held by the first TA at once, on the simulated 5771 with
// resampling off (64 x 64 feature images, small enough for ten templates in
// the algorithm's block): each finger is enrolled through QUREY_IRQ and
// PROCESS_IRQ from windows of a real print, saved, and identified as
// itself among the ten.  Loaded again, the same templates are sized for 50
// samples each and the block holds only seven of them: the others must stay
// in storage, not be taken for damaged files.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "commands_fixture.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip577x.h"
#include "sensorhost/scene.h"
#include "test_data.h"

namespace {

constexpr uint16_t kChip5771 = 0x5771;
constexpr size_t kEvent = 96;
constexpr uint8_t kIrqFingerLeft = 11;
constexpr uint32_t kEnrolled = 2, kAuthenticated = 1;

// One print of each of ten fingers.
const char* const kPrints[] = {
    "fvc2002/DB3_B/101_1.pgm", "fvc2002/DB3_B/102_1.pgm", "fvc2002/DB3_B/103_2.pgm",
    "fvc2002/DB3_B/104_3.pgm", "fvc2002/DB3_B/106_1.pgm", "fvc2002/DB3_B/107_1.pgm",
    "fvc2002/DB3_B/109_1.pgm", "fvc2002/DB3_B/110_8.pgm", "fvc2002/DB1_B/102_1.pgm",
    "fvc2002/DB1_B/106_4.pgm",
};

std::shared_ptr<const sensorhost::Picture> picture(const char* name) {
  const fp_test::Pgm p = fp_test::load_pgm(name);
  if (p.empty()) return nullptr;
  auto pic = std::make_shared<sensorhost::Picture>();
  pic->cols = p.cols;
  pic->rows = p.rows;
  pic->pixels = p.pixels;
  return pic;
}

class FingersTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The road's settings with ten slots and 577x resampling off.
    cfg.assign(VX_CONFIG_SIZE, 0);
    vx_wr_le32(cfg.data() + cfgoff::kEnrollMax, 15);
    vx_wr_le32(cfg.data() + cfgoff::kMaxTemplates, 10);
    vx_wr_le32(cfg.data() + 35, 0);  // no retries
    vx_wr_le32(cfg.data() + 39, 20);
    vx_wr_le32(cfg.data() + 43, 40);
    vx_wr_le32(cfg.data() + cfgoff::kFrameNum, 1);
    cfg[54] = 0;
    for (size_t off : {363u, 367u, 371u, 375u}) vx_wr_le32(cfg.data() + off, 20);
    cfg[cfgoff::kNavMin] = 5;
    cfg[cfgoff::kNavMax] = 100;
    cfg[cfgoff::kThreshX] = 18;
    cfg[cfgoff::kThreshY] = 18;
    vx_wr_le32(cfg.data() + cfgoff::kLogLevel, 1);
    vx_wr_le32(cfg.data() + 444, 4);
    teehost::set_hmac_key(Bytes(32, 0x4B));
    chip = std::make_shared<sensorhost::Chip577x>(kChip5771, sensorhost::Scene{});
    // Hundreds of captures: no transcript of the bus.
    chip->transcript().set_enabled(false);
    teehost::spi_set_transcript(false);
    sensorhost::attach(chip);
  }
  void TearDown() override {
    CommandsTest::TearDown();
    sensorhost::attach(nullptr);
    teehost::spi_set_transcript(true);
  }

  void boot() {
    send(VX_CMD_TA_CREATE_TA);
    ASSERT_EQ(send(VX_CMD_TA_SYNC_CONFIG, cfg).result(), 0);
    ASSERT_EQ(send(VX_CMD_TA_INITIALIZE_TA, {uint8_t(kChip5771), uint8_t(kChip5771 >> 8)}, 0x7FF0)
                  .result(),
              0);
  }

  void place(std::shared_ptr<const sensorhost::Picture> p, int x, int y) {
    sensorhost::Phase ph;
    ph.finger.on = true;
    ph.finger.print = std::move(p);
    ph.finger.x = x;
    ph.finger.y = y;
    chip->scene().timeline = {ph};
  }

  // Queries the interrupt until the chip raises one and processes it: the
  // interrupt state, with the reply in `out`; 0 when none came.
  uint8_t irq(Msg* out) {
    for (int k = 0; k < 2000; ++k) {
      Msg q = send(VX_CMD_TA_QUREY_IRQ, {}, int32_t(kEvent));
      if (q.data()[6] == 0) continue;
      *out = send(VX_CMD_TA_PROCESS_IRQ, Bytes(q.data(), q.data() + kEvent), 0x7FF0);
      return q.data()[6];
    }
    return 0;
  }
  // The event of type `type` of the capture of the finger in place.
  bool capture(uint32_t type, Msg* out) {
    for (int i = 0; i < 20; ++i) {
      const uint8_t s = irq(out);
      if (s == 0) return false;
      if (s != kIrqFingerLeft && vx_rd_le32(out->data()) == type) return true;
    }
    return false;
  }
  void lift() {
    chip->scene().timeline.clear();
    Msg m;
    for (int i = 0; i < 20; ++i)
      if (irq(&m) == kIrqFingerLeft) return;
    ADD_FAILURE() << "no leave event";
  }

  // Enrols a finger from 15 windows of `print` around its centre; the fid.
  uint32_t enrol(const char* print) {
    auto p = picture(print);
    if (!p) return 0;
    send(VX_CMD_TA_PRE_ENROLL, {}, 4);
    Msg e = send(VX_CMD_TA_ENROLL, {}, 8);
    EXPECT_EQ(e.result(), 0) << print;
    const uint32_t fid = vx_rd_le32(e.data());
    for (int k = 0; k < 45; ++k) {
      const int dx = (k % 5) * 20 - 40, dy = (k / 5 % 3) * 20 - 20;
      place(p, p->cols / 2 - 32 + dx, p->rows / 2 - 32 + dy);
      Msg r;
      if (!capture(kEnrolled, &r)) {
        ADD_FAILURE() << print << ": no enrolment event";
        return 0;
      }
      lift();
      if (vx_rd_le32s(r.data() + 8) <= 0) {
        EXPECT_EQ(vx_rd_le32(r.data() + 4), fid);
        EXPECT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), 0) << print;
        return fid;
      }
    }
    ADD_FAILURE() << print << ": enrolment not finished after 45 captures";
    send(VX_CMD_TA_CANCEL);
    return 0;
  }

  // The fid the TA matches a new capture of the central window of `print`
  // with (0: no match).
  uint32_t identify(const char* print) {
    auto p = picture(print);
    if (!p) return 0;
    EXPECT_EQ(send(VX_CMD_TA_AUTNENTICATE, Bytes(69, 0), int32_t(kEvent)).result(), 0);
    place(p, p->cols / 2 - 32 + 3, p->rows / 2 - 32 + 3);
    Msg a;
    if (!capture(kAuthenticated, &a)) {
      ADD_FAILURE() << print << ": no authentication event";
      return 0;
    }
    const uint32_t fid = vx_rd_le32(a.data() + 4);
    send(VX_CMD_TA_AUTH_LATER_PROCESS, Bytes(a.data(), a.data() + kEvent), int32_t(kEvent));
    lift();
    send(VX_CMD_TA_CANCEL);
    return fid;
  }

  std::vector<uint32_t> id_list() {
    Msg m = send(VX_CMD_TA_GET_ID_LIST, {}, 40);
    std::vector<uint32_t> ids;
    for (int32_t i = 0; i + 4 <= m.dlen(); i += 4) ids.push_back(vx_rd_be32(m.data() + i));
    return ids;
  }

  // Enrols the ten fingers; their fids in order.
  std::vector<uint32_t> enrol_ten() {
    std::vector<uint32_t> fids;
    for (const char* print : kPrints) {
      const uint32_t fid = enrol(print);
      EXPECT_NE(fid, 0u) << print;
      if (fid == 0) return {};
      fids.push_back(fid);
    }
    return fids;
  }
  void restart() {
    send(VX_CMD_TA_DESTROY_TA);
    boot();
  }
  size_t template_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_))
      if (e.path().filename().string().rfind("vx_template_", 0) == 0) ++n;
    return n;
  }

  std::shared_ptr<sensorhost::Chip577x> chip;
};

TEST_F(FingersTest, TenFingersEnrolledAndEachIdentified) {
  boot();
  const std::vector<uint32_t> fids = enrol_ten();
  ASSERT_EQ(fids.size(), 10u);
  EXPECT_EQ(id_list(), fids);
  Msg pre = send(VX_CMD_TA_PRE_ENROLL, {}, 4);
  EXPECT_EQ(vx_rd_le32(pre.data()), 10u);
  for (size_t i = 0; i < fids.size(); ++i)
    EXPECT_EQ(identify(kPrints[i]), fids[i]) << kPrints[i];
}

TEST_F(FingersTest, TemplatesTheBlockCannotHoldStayStored) {
  boot();
  const std::vector<uint32_t> fids = enrol_ten();
  ASSERT_EQ(fids.size(), 10u);
  ASSERT_EQ(template_files(), 10u);

  restart();
  const std::vector<uint32_t> first(fids.begin(), fids.begin() + 7);
  EXPECT_EQ(id_list(), first);
  EXPECT_TRUE(logged("cv_template_load(..) = -1.")) << "the block no longer runs out";
  EXPECT_EQ(template_files(), 10u);

  // With three fingers removed the three that did not fit load again.
  for (int i = 0; i < 3; ++i) {
    uint8_t fid[4];
    vx_wr_le32(fid, fids[size_t(i)]);
    EXPECT_EQ(send(VX_CMD_TA_REMOVE, Bytes(fid, fid + 4)).result(), 0);
  }
  EXPECT_EQ(template_files(), 7u);
  restart();
  std::vector<uint32_t> rest(fids.begin() + 3, fids.end());
  std::vector<uint32_t> listed = id_list();
  std::sort(listed.begin(), listed.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(listed, rest);
}

}  // namespace
