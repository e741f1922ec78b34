// The second algorithm's public interface on frames of the sensor's frame
// model: every window of a print becomes a finger frame, goes through the
// preprocessing against a fresh calibration, and the 8-bit image the host
// chooses (with the difference image beside it) is enrolled or recognised.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quillon_frames_support.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_template_support.h"

namespace {

// One window through the frame model: its 8-bit image and difference image.
struct Framed {
  std::vector<uint8_t> image, diff;
  quillonImage img{};
};

Framed Through(const char* print, int top, int left) {
  Framed f;
  const sensorhost::FrameModel model;
  std::unique_ptr<calibrationPara> rec = qtest::FreshRecord();
  qtest::Calibrate(rec.get(), model, 0);
  const std::vector<uint8_t> window = fp_test::load_window(print, top, left, 96, 96);
  if (window.empty()) return f;
  qtest::Process(rec.get(), model.finger(window));
  // The host's choice: the column-smoothed bitmap while few full-touch
  // frames are averaged, the data bitmap after; the row-smoothed one when a
  // cross strip was handled.
  const uint8_t* bmp = rec->nisHandleCrossStripFlag == 1 ? rec->sito_row_Bmp
                       : rec->frameNum1 <= 10           ? rec->sito_col_Bmp
                                                        : rec->dataBmp;
  f.image.assign(bmp, bmp + 9216);
  f.diff.assign(rec->diffBmp, rec->diffBmp + 9216);
  f.img.buffer = f.image.data();
  f.img.layout = {96, 96, 8, 1, 0};
  f.img.ability = 1;
  f.img.CT = 1;
  return f;
}

TEST(FramesRoad, EnrolPackReadRecognise) {
  const char* print = "fvc2002/DB1_B/102_2.pgm";
  const size_t blocks = GR_heapStats().liveBlocks;
  std::vector<uint8_t> packed;
  int taken = 0;
  {
    REGISTER_STANDARD* s = beginRegister();
    for (int k = 0; k < 16 && s->nUsedNum < 13; ++k) {
      Framed f = Through(print, 120 + 24 * (k / 4), 100 + 24 * (k % 4));
      ASSERT_FALSE(f.image.empty());
      ASSERT_EQ(quillon_Reg_ComputeFtr(&f.img, s), GR_SUCCESS);
      quillonQuaScore q{};
      int32_t u = 0, o = 0;
      const GR_UNUSUAL_U r = registerImage(s, &f.img, f.diff.data(), &q, &u, &o, 0, 80);
      EXPECT_EQ(r, GR_SUCCESS) << "step " << k;
      taken += u;
    }
    GR_Template* h = nullptr;
    registerGainTemplate(s, &h);
    ASSERT_TRUE(qtest::TemplateInvariants(h->pFingerTemplate));
    packed.resize(GainReduceTemplateDataedLen(h));
    ReduceTemplateData(h, packed.data());
    EndRegister(&s, &h);
  }
  EXPECT_EQ(taken, 13);
  GR_Template* t = nullptr;
  ASSERT_EQ(IncreaseTemplateData(packed.data(), uint32_t(packed.size()), &t), GR_SUCCESS);
  struct Probe {
    const char* print;
    int top, left;
    bool genuine;
  };
  for (const Probe p : {Probe{print, 120, 100, true}, Probe{print, 144, 124, true},
                        Probe{"fvc2002/DB1_B/106_4.pgm", 140, 140, false}}) {
    SCOPED_TRACE(std::string(p.print) + " " + std::to_string(p.top) + "," + std::to_string(p.left));
    Framed f = Through(p.print, p.top, p.left);
    G_LEARN_Data* l = beginRecognition();
    ASSERT_EQ(quillon_Rec_ComputeFtr(&f.img, l), GR_SUCCESS);
    int32_t which = -1, patch = -1, score = 0, isupdate = -1;
    ASSERT_EQ(quillonRecognition(l->pFpFtr, l->pMatchInfor, &t, 1, &which, &patch, &score, &isupdate),
              GR_SUCCESS);
    if (p.genuine) {
      // A window of the enrolment (the first is the enrolment's own first
      // capture) is accepted early and learned.
      EXPECT_EQ(which, 0);
      EXPECT_GT(score, 7);
      EXPECT_EQ(isupdate, 0);
      EXPECT_EQ(quillonLearn(&f.img, l->pFpFtr, l->pMatchInfor, &t, which, patch, isupdate),
                GR_SUCCESS);
      EXPECT_TRUE(qtest::TemplateInvariants(t->pFingerTemplate));
    } else {
      EXPECT_EQ(which, -1);
      EXPECT_EQ(score, 0);
    }
    EndRecognition(&l);
  }
  EXPECT_EQ(t->pFingerTemplate->fg_info.recognize_freq, 2);
  std::vector<uint8_t> again(GainReduceTemplateDataedLen(t));
  ASSERT_EQ(ReduceTemplateData(t, again.data()), GR_SUCCESS);
  GR_Template* reread = nullptr;
  EXPECT_EQ(IncreaseTemplateData(again.data(), uint32_t(again.size()), &reread), GR_SUCCESS);
  FreeTemplate(&reread);
  FreeTemplate(&t);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

}  // namespace
