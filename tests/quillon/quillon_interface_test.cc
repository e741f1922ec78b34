// The public interface: enrolment steps, their gates and progress, the
// candidate loop with a scoring function of the test's own, recognition and
// learning sessions, template release, and a whole road on real windows:
// enrol, pack, read back, recognise, learn, pack again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_template_support.h"
#include "quillon_test_support.h"

namespace {

using qtest::TemplateInvariants;

// A 96 x 96 capture of a window of the optical print, and a difference
// image that counts as fully covered.
struct Capture {
  std::vector<uint8_t> px;
  // One value of 40 for each of the 96 x 96 = 9216 pixels; the Gates test swaps these for zeros to
  // fail the cover check.
  std::vector<uint8_t> diff = std::vector<uint8_t>(9216, 40);
  quillonImage img{};
  Capture(int top, int left, const char* rel = "fvc2002/DB1_B/102_2.pgm") {
    // The default print is loaded once and shared by later captures, since the tests cut many
    // windows from it; another print is loaded anew for each capture.
    static const fp_test::Pgm print = qtest::StretchedPrint("fvc2002/DB1_B/102_2.pgm");
    px = rel == std::string("fvc2002/DB1_B/102_2.pgm")
             ? qtest::Cut(print, top, left)
             : qtest::Cut(qtest::StretchedPrint(rel), top, left);
    // The image points into this object's own px, so the capture must outlive its use and px must
    // not be resized afterwards. That is why Enrol takes the capture by reference.
    img.buffer = px.data();
    img.layout = {96, 96, 8, 1, 0};
    img.ability = 1;
    img.CT = 1;
  }
};

// Closes the enrolment session when a test leaves its scope, also after a failed ASSERT.
// EndRegister needs the template handle as well as the session, so the destructor fetches it
// first. A test may fetch the same handle for itself but must not free it, because it ends here
// together with the session.
struct Session {
  REGISTER_STANDARD* s = beginRegister();
  ~Session() {
    if (!s) return;
    GR_Template* h = nullptr;
    registerGainTemplate(s, &h);
    EndRegister(&s, &h);
  }
};

struct StepOut {
  GR_UNUSUAL_U r;
  // Start values that no step is expected to return, so an output that was left unwritten stands
  // out.
  int32_t update = -7, overlap = -7;
  quillonQuaScore q{};
};

// Runs one enrolment step in its required order: the extraction leaves the features in s->pFpFtr,
// then registerImage uses them up. A failed extraction is reported, but the step still goes on to
// registerImage.
StepOut Enrol(REGISTER_STANDARD* s, Capture& c, int32_t nNotMesFrms = 0) {
  StepOut o;
  const GR_UNUSUAL_U f = quillon_Reg_ComputeFtr(&c.img, s);
  EXPECT_EQ(f, GR_SUCCESS);
  o.r = registerImage(s, &c.img, c.diff.data(), &o.q, &o.update, &o.overlap, nNotMesFrms, 80);
  return o;
}

TEST(Interface, EnrolmentStepRefusals) {
  Session ses;
  ASSERT_NE(ses.s, nullptr);
  EXPECT_EQ(ses.s->nMaxNum, 20);
  Capture c(140, 140);
  {
    SCOPED_TRACE("three channels: refused, pending features released");
    ASSERT_EQ(quillon_Reg_ComputeFtr(&c.img, ses.s), GR_SUCCESS);
    ASSERT_NE(ses.s->pFpFtr, nullptr);
    quillonImage three = c.img;
    three.layout.channels = 3;
    quillonQuaScore q{};
    // Both outputs start at 5 to prove that a refusal also sets them to 0.
    int32_t u = 5, o = 5;
    EXPECT_EQ(registerImage(ses.s, &three, c.diff.data(), &q, &u, &o, 0, 80), GR_BAD_PARAM);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(o, 0);
    EXPECT_EQ(ses.s->pFpFtr, nullptr);
  }
  {
    SCOPED_TRACE("a second step without new features");
    // Enrol has already used up the features it computed, so calling registerImage again without a
    // new extraction finds none and is refused.
    StepOut first = Enrol(ses.s, c);
    EXPECT_EQ(first.r, GR_SUCCESS);
    quillonQuaScore q{};
    int32_t u = 5, o = 5;
    EXPECT_EQ(registerImage(ses.s, &c.img, c.diff.data(), &q, &u, &o, 0, 80), GR_BAD_PARAM);
  }
  {
    SCOPED_TRACE("a refused image makes no holder");
    // The copy shares c's pixels and differs in the width alone: 95 instead of 96 is enough for a
    // refusal.
    quillonImage small = c.img;
    small.layout.width = 95;
    EXPECT_EQ(quillon_Reg_ComputeFtr(&small, ses.s), GR_BAD_PARAM);
    EXPECT_EQ(ses.s->pFpFtr, nullptr);
    EXPECT_EQ(quillon_Reg_ComputeFtr(&c.img, nullptr), GR_BAD_PARAM);
    quillonImage none = c.img;
    none.buffer = nullptr;
    EXPECT_EQ(quillon_Reg_ComputeFtr(&none, ses.s), GR_BAD_PARAM);
  }
}

TEST(Interface, ProgressAndTheCaptureLimit) {
  Session ses;
  Capture c(140, 140);
  // The same good capture again and again: from the second on nothing new
  // is taken, but with nNotMesFrms 20 every step counts.
  std::vector<int32_t> schedule;
  // Progress is the counted steps as a percentage of nMaxNum, which is 20: step 1 gives 5, step 19
  // gives 95 and step 20 gives 100. Step 21 finds the session full and returns GR_ALREADY_REG.
  for (int step = 1; step <= 21; ++step) {
    const StepOut o = Enrol(ses.s, c, 20);
    if (step <= 20) {
      EXPECT_EQ(o.r, GR_SUCCESS) << step;
      EXPECT_GT(o.q.quality, 50u);
      EXPECT_GT(o.q.nValidArea, 50u);
      schedule.push_back(ses.s->nSchedule);
    } else {
      EXPECT_EQ(o.r, GR_ALREADY_REG);
    }
  }
  EXPECT_EQ(schedule[0], 5);
  EXPECT_EQ(schedule[18], 95);
  EXPECT_EQ(schedule[19], 100);
  EXPECT_EQ(ses.s->nUsedNum, 20);
  // Counting a step and storing a patch are separate things: twenty identical captures were
  // counted, yet the template still holds the one patch from the first.
  EXPECT_EQ(ses.s->pStandardData->pFingerTemplate->pFingerTemplate->g_fpTemplateNum, 1u);
}

TEST(Interface, Gates) {
  struct Case {
    int32_t quality, area, used;
    GR_UNUSUAL_U r;
  };
  // Both limits are strict: a quality or an area of 50 is refused and 51 passes. With 10/20 both
  // are too low and the cover is what gets reported. The last two cases show that 20 used captures
  // of 20 close the session while 19 leave room for one more.
  for (const Case c : {Case{90, 50, 0, GR_LOW_COVER}, Case{50, 51, 0, GR_LOW_QUALITY},
                       Case{51, 51, 0, GR_SUCCESS}, Case{10, 20, 0, GR_LOW_COVER},
                       Case{90, 90, 20, GR_ALREADY_REG}, Case{90, 90, 19, GR_SUCCESS}})
    EXPECT_EQ(quillonRegisterGate(c.quality, c.area, c.used, 20), c.r)
        << c.quality << "/" << c.area << "/" << c.used;
  // Through the step: a difference image that covers nothing.
  Session ses;
  Capture c(140, 140);
  // With no pixel covered the valid area is 0, so the good ridge image cannot save the step. The
  // refusal must also release the features and leave the count at 0.
  c.diff.assign(9216, 0);
  const StepOut o = Enrol(ses.s, c);
  EXPECT_EQ(o.r, GR_LOW_COVER);
  EXPECT_EQ(o.q.nValidArea, 0u);
  EXPECT_EQ(ses.s->nUsedNum, 0);
  EXPECT_EQ(ses.s->pFpFtr, nullptr);
}

TEST(Interface, HighOverlayIsNotCounted) {
  Session ses;
  Capture c(140, 140);
  EXPECT_EQ(Enrol(ses.s, c).r, GR_SUCCESS);
  // The same capture twice, as in the progress test, but with nNotMesFrms at 0: the full overlap
  // of 100 now makes the step uncounted, so nUsedNum stays at 1.
  const StepOut again = Enrol(ses.s, c);
  EXPECT_EQ(again.r, GR_HIGH_OVERLAY);
  EXPECT_EQ(again.update, 0);
  EXPECT_EQ(again.overlap, 100);
  EXPECT_EQ(ses.s->nUsedNum, 1);
}

TEST(Interface, EndRegister) {
  REGISTER_STANDARD* s = beginRegister();
  GR_Template* h = nullptr;
  ASSERT_EQ(registerGainTemplate(s, &h), GR_SUCCESS);
  ASSERT_NE(h, nullptr);
  // This handle lives on the stack, so EndRegister may clear the caller's pointer to it but must
  // not hand it to the heap.
  GR_Template bare{nullptr, 0};
  GR_Template* missing = &bare;
  EXPECT_EQ(EndRegister(&s, &missing), GR_BAD_PARAM);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(s, nullptr) << "the session stays open";
  // These refusals must leave s and h as they are, since the closing call below still needs both.
  EXPECT_EQ(EndRegister(nullptr, &h), GR_BAD_PARAM);
  EXPECT_EQ(registerGainTemplate(nullptr, &h), GR_BAD_PARAM);
  EXPECT_EQ(registerGainTemplate(s, nullptr), GR_BAD_PARAM);
  EXPECT_EQ(EndRegister(&s, &h), GR_SUCCESS);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(h, nullptr);
}

TEST(Interface, SessionOpenersWithoutMemory) {
  // The lambda returns false when the opener gave null for want of memory, and true once a session
  // was both opened and closed.
  qtest::ForEachAllocationFailure([] {
    REGISTER_STANDARD* s = beginRegister();
    if (!s) return false;
    GR_Template* h = nullptr;
    registerGainTemplate(s, &h);
    return EndRegister(&s, &h) == GR_SUCCESS;
  });
  qtest::ForEachAllocationFailure([] {
    G_LEARN_Data* l = beginRecognition();
    if (!l) return false;
    // A new recognition session carries no result yet, which shows as -1 inliers and no transform.
    EXPECT_EQ(l->pMatchInfor->pMatchData->inlinersnum, -1);
    EXPECT_EQ(l->pMatchInfor->pMatchData->tranm, nullptr);
    return EndRecognition(&l) == GR_SUCCESS;
  });
}

// The candidate loop with the test's own scoring: each candidate's finger
// template is told apart by its address.
struct Scripted {
  std::vector<fingerTemplateDetails*> tpls;
  std::vector<int32_t> ratios, updatas, patches;
  int calls = 0;
};

// Stands in for the real matcher: it finds the candidate by address and hands back its scripted
// values. A negative patch entry leaves *whichOnePatch untouched, so the value written for an
// earlier candidate shows through.
int32_t ScoreScripted(const gTemplate*, gAffineMatrix*, fingerTemplateDetails* tpl, int32_t* ratio,
                      int32_t* updata, int32_t* whichOnePatch, void* context) {
  auto* s = static_cast<Scripted*>(context);
  ++s->calls;
  for (size_t i = 0; i < s->tpls.size(); ++i) {
    if (s->tpls[i] != tpl) continue;
    *ratio = s->ratios[i];
    *updata = s->updatas[i];
    if (s->patches[i] >= 0) *whichOnePatch = s->patches[i];
  }
  return GR_SUCCESS;
}

TEST(Interface, CandidateLoop) {
  fingerTemplateDetails tpl[3];
  GR_Template handles[3] = {{&tpl[0], 0}, {&tpl[1], 0}, {&tpl[2], 0}};
  GR_Template* cands[3] = {&handles[0], &handles[1], &handles[2]};
  gTemplate probe{};
  G_TEMPLATE feat{&probe};
  struct Case {
    const char* what;
    std::vector<int32_t> ratios, updatas, patches;
    uint32_t count;
    int32_t which, score, isupdate, patch, calls;
  };
  // A ratio of 20 is accepted and 19 is not. The score fits ratio x 100 / 256 rounded down: 20
  // gives 7 and 256 gives 100. In the second row the third candidate writes no patch, so the 6 of
  // the second remains. In the third row the loop stops at the first accepted candidate, hence one
  // call although the next would score as well. With a count of 0 the scoring is not called and
  // patch keeps its 77.
  const Case cases[] = {
      {"only the third reaches 20", {19, 5, 20}, {-1, -1, 0}, {4, 6, 9}, 3, 2, 7, 0, 9, 3},
      {"19 everywhere", {19, 19, 19}, {0, 0, 0}, {4, 6, -1}, 3, -1, 0, 55, 6, 3},
      {"the first of two", {256, 256, 0}, {-1, 0, 0}, {1, 2, 3}, 3, 0, 100, -1, 1, 1},
      {"no candidates", {256, 256, 256}, {0, 0, 0}, {1, 1, 1}, 0, -1, 0, 55, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s{{&tpl[0], &tpl[1], &tpl[2]}, c.ratios, c.updatas, c.patches};
    // The start values differ from real results, so the checks can tell an output that was reset
    // (which to -1, score to 0) from one that was left alone (isupdate at 55, patch at 77).
    int32_t which = 9, patch = 77, score = 9, isupdate = 55;
    EXPECT_EQ(quillonCandidateLoop(&feat, nullptr, cands, c.count, &which, &patch, &score,
                                   &isupdate, ScoreScripted, &s),
              GR_SUCCESS);
    EXPECT_EQ(which, c.which);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(isupdate, c.isupdate) << "kept when nothing matched";
    EXPECT_EQ(patch, c.patch) << "what the last scoring left";
    EXPECT_EQ(s.calls, c.calls);
  }
  {
    SCOPED_TRACE("a missing candidate scores nothing");
    Scripted s{{&tpl[0], &tpl[1], &tpl[2]}, {256, 256, 256}, {0, 0, 0}, {1, 2, 3}};
    GR_Template empty{nullptr, 0};
    // Neither a null handle nor a handle without a finger template reaches the scoring, but both
    // keep their place in the numbering: the match is reported as 2, not 0.
    GR_Template* holes[3] = {nullptr, &empty, &handles[2]};
    int32_t which = 9, patch = 77, score = 9, isupdate = 55;
    EXPECT_EQ(quillonCandidateLoop(&feat, nullptr, holes, 3, &which, &patch, &score, &isupdate,
                                   ScoreScripted, &s),
              GR_SUCCESS);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(s.calls, 1);
  }
  int32_t w, p, sc, u;
  // The context is null here and ScoreScripted would dereference it, so these refusals have to
  // come before any scoring.
  EXPECT_EQ(quillonCandidateLoop(nullptr, nullptr, cands, 3, &w, &p, &sc, &u, ScoreScripted, nullptr),
            GR_BAD_PARAM);
  EXPECT_EQ(quillonCandidateLoop(&feat, nullptr, nullptr, 3, &w, &p, &sc, &u, ScoreScripted, nullptr),
            GR_BAD_PARAM);
  EXPECT_EQ(quillonCandidateLoop(&feat, nullptr, cands, 3, &w, nullptr, &sc, &u, ScoreScripted,
                                 nullptr),
            GR_BAD_PARAM);
  G_MATCH_Data noMatch{nullptr};
  EXPECT_EQ(quillonRecognition(&feat, &noMatch, cands, 3, &w, &p, &sc, &u), GR_BAD_PARAM);
}

TEST(Interface, LearnAndRelease) {
  G_LEARN_Data* l = beginRecognition();
  Capture c(140, 140);
  GR_Template* none[1] = {nullptr};
  // An isupdate of -1 is answered with GR_NON_LEARN although the one candidate is null. The calls
  // below pass 0 to get past that check, so that their missing arguments or the negative index are
  // what gets refused.
  EXPECT_EQ(quillonLearn(&c.img, l->pFpFtr, l->pMatchInfor, none, 0, 0, -1), GR_NON_LEARN);
  EXPECT_EQ(quillonLearn(&c.img, nullptr, l->pMatchInfor, none, 0, 0, 0), GR_BAD_PARAM);
  EXPECT_EQ(quillonLearn(nullptr, l->pFpFtr, l->pMatchInfor, none, 0, 0, 0), GR_BAD_PARAM);
  EXPECT_EQ(quillonLearn(&c.img, l->pFpFtr, l->pMatchInfor, none, -1, 0, 0), GR_BAD_PARAM);
  EXPECT_EQ(quillon_Rec_ComputeFtr(nullptr, l), GR_BAD_PARAM);
  EXPECT_EQ(quillon_Rec_ComputeFtr(&c.img, nullptr), GR_BAD_PARAM);
  EXPECT_EQ(EndRecognition(&l), GR_SUCCESS);
  EXPECT_EQ(l, nullptr);
  // The first close set l to null, so closing again is refused instead of freeing the session
  // twice.
  EXPECT_EQ(EndRecognition(&l), GR_BAD_PARAM);
  GR_Template* h = nullptr;
  EXPECT_EQ(FreeTemplate(&h), GR_BAD_PARAM);
  // The handle has to come from GR_MALLOC because FreeTemplate gives it back to that heap. The
  // block count is taken after this allocation, hence the expected drop of one.
  h = static_cast<GR_Template*>(GR_MALLOC(sizeof(GR_Template)));
  h->pFingerTemplate = nullptr;
  const size_t blocks = GR_heapStats().liveBlocks;
  EXPECT_EQ(FreeTemplate(&h), GR_BAD_PARAM);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks - 1) << "a handle without template is freed too";
}

// Enrol windows of one print, pack, read back, recognise a window used in
// the enrolment, learn it, pack again.
TEST(Interface, WholeRoadOnRealWindows) {
  const size_t blocks = GR_heapStats().liveBlocks;
  std::vector<uint8_t> packed;
  {
    Session ses;
    // The windows step over a 4 x 4 grid 24 pixels apart, row by row: k = 6 gives top 144 and left
    // 148. The loop ends once 13 captures were counted, so an overlapping window may be passed
    // over without failing the test.
    for (int k = 0; k < 16 && ses.s->nUsedNum < 13; ++k) {
      Capture c(120 + 24 * (k / 4), 100 + 24 * (k % 4));
      const StepOut o = Enrol(ses.s, c);
      EXPECT_TRUE(o.r == GR_SUCCESS || o.r == GR_HIGH_OVERLAY) << k << ": " << o.r;
    }
    EXPECT_EQ(ses.s->nUsedNum, 13);
    // The handle ends with ses at the close of this scope; from there on the packed bytes are the
    // sole copy of the template.
    GR_Template* h = nullptr;
    ASSERT_EQ(registerGainTemplate(ses.s, &h), GR_SUCCESS);
    ASSERT_TRUE(TemplateInvariants(h->pFingerTemplate));
    packed.resize(GainReduceTemplateDataedLen(h));
    ASSERT_EQ(ReduceTemplateData(h, packed.data()), GR_SUCCESS);
  }
  GR_Template* stored = nullptr;
  ASSERT_EQ(IncreaseTemplateData(packed.data(), uint32_t(packed.size()), &stored), GR_SUCCESS);
  // The empty first place makes a correct match come out as index 1, which a result left at 0
  // could not imitate.
  GR_Template* cands[2] = {nullptr, stored};
  {
    SCOPED_TRACE("a window of the enrolment");
    G_LEARN_Data* l = beginRecognition();
    // This is the grid window of k = 6, so the probe equals an enrolled capture pixel for pixel.
    Capture c(144, 148);
    ASSERT_EQ(quillon_Rec_ComputeFtr(&c.img, l), GR_SUCCESS);
    int32_t which = -1, patch = -1, score = 0, isupdate = -1;
    ASSERT_EQ(quillonRecognition(l->pFpFtr, l->pMatchInfor, cands, 2, &which, &patch, &score,
                                 &isupdate),
              GR_SUCCESS);
    EXPECT_EQ(which, 1);
    // A score of 7 is what the candidate loop gives for a ratio right at its limit of 20, so this
    // asks for more than a bare pass.
    EXPECT_GT(score, 7);
    EXPECT_EQ(isupdate, 0) << "accepted early";
    EXPECT_EQ(quillonLearn(&c.img, l->pFpFtr, l->pMatchInfor, cands, which, patch, isupdate),
              GR_SUCCESS);
    EXPECT_TRUE(TemplateInvariants(stored->pFingerTemplate));
    EXPECT_EQ(stored->pFingerTemplate->fg_info.recognize_freq, 1);
    EXPECT_EQ(EndRecognition(&l), GR_SUCCESS);
  }
  {
    SCOPED_TRACE("another finger");
    G_LEARN_Data* l = beginRecognition();
    Capture c(140, 140, "fvc2002/DB1_B/106_4.pgm");
    ASSERT_EQ(quillon_Rec_ComputeFtr(&c.img, l), GR_SUCCESS);
    // Unlike the genuine probe, which and score start at wrong values here, so the checks prove
    // that a failed recognition resets them.
    int32_t which = 5, patch = -1, score = 9, isupdate = -1;
    ASSERT_EQ(quillonRecognition(l->pFpFtr, l->pMatchInfor, cands, 2, &which, &patch, &score,
                                 &isupdate),
              GR_SUCCESS);
    EXPECT_EQ(which, -1);
    EXPECT_EQ(score, 0);
    // isupdate is still -1 after the failed recognition, and that alone turns learning down, even
    // with a valid index passed in.
    EXPECT_EQ(quillonLearn(&c.img, l->pFpFtr, l->pMatchInfor, cands, 0, patch, isupdate),
              GR_NON_LEARN);
    EXPECT_EQ(EndRecognition(&l), GR_SUCCESS);
  }
  // The length is asked for again because learning may have changed the template since it was
  // first packed.
  std::vector<uint8_t> again(GainReduceTemplateDataedLen(stored));
  ASSERT_EQ(ReduceTemplateData(stored, again.data()), GR_SUCCESS);
  GR_Template* reread = nullptr;
  EXPECT_EQ(IncreaseTemplateData(again.data(), uint32_t(again.size()), &reread), GR_SUCCESS);
  EXPECT_EQ(FreeTemplate(&reread), GR_SUCCESS);
  EXPECT_EQ(FreeTemplate(&stored), GR_SUCCESS);
  EXPECT_EQ(GR_heapStats().liveBlocks, blocks);
}

// A fixed scenario through the interface: every step's result, the packed
// bytes (hashed) and three recognitions' scores, the same under both
// compilers and the sanitizers.
TEST(Interface, GoldenValues) {
  std::string steps;
  std::vector<uint8_t> packed;
  {
    Session ses;
    // All 16 grid windows are enrolled here, without the stop at 13. Neighbours in a row share 72
    // of 96 columns, 75 % of the area, close to the 77 in the string. From the end of one row to
    // the start of the next the shift is 72 across and 24 down, which leaves about 19 % against
    // the 21 measured.
    for (int k = 0; k < 16; ++k) {
      Capture c(120 + 24 * (k / 4), 100 + 24 * (k % 4));
      const StepOut o = Enrol(ses.s, c);
      steps += std::to_string(o.r) + ":" + std::to_string(o.update) + ":" +
               std::to_string(o.overlap) + " ";
    }
    GR_Template* h = nullptr;
    registerGainTemplate(ses.s, &h);
    packed.resize(GainReduceTemplateDataedLen(h));
    ReduceTemplateData(h, packed.data());
  }
  GR_Template* t = nullptr;
  ASSERT_EQ(IncreaseTemplateData(packed.data(), uint32_t(packed.size()), &t), GR_SUCCESS);
  std::string scores;
  // The probes start at (130, 110), (147, 127) and (171, 151), between the grid positions, so none
  // of them equals an enrolled capture.
  for (const int off : {0, 17, 41}) {
    G_LEARN_Data* l = beginRecognition();
    Capture c(130 + off, 110 + off);
    quillon_Rec_ComputeFtr(&c.img, l);
    int32_t which = -1, patch = -1, score = 0, isupdate = -1;
    quillonRecognition(l->pFpFtr, l->pMatchInfor, &t, 1, &which, &patch, &score, &isupdate);
    scores += std::to_string(which) + "/" + std::to_string(patch) + "/" + std::to_string(score) +
              "/" + std::to_string(isupdate) + " ";
    EndRecognition(&l);
  }
  FreeTemplate(&t);
  // result:update:overlap per step (the overlap is measured towards the
  // previous capture, so each row's first capture overlaps 21 %).
  EXPECT_EQ(steps,
            "0:1:0 0:1:77 0:1:77 0:1:77 0:1:21 0:1:77 0:1:77 0:1:77 0:1:21 0:1:77 0:1:77 0:1:77 "
            "0:1:21 0:1:77 0:1:77 0:1:77 ");
  EXPECT_EQ(packed.size(), 118939u);
  EXPECT_EQ(qtest::Fnv1a(packed.data(), packed.size()), 0x729bb008e376d2cdull);
  // template/patch/score/update per probe
  EXPECT_EQ(scores, "0/0/95/0 0/0/95/0 0/0/63/0 ");
}

TEST(Interface, ShortagesOfAStep) {
  // Every allocation of registerImage fails in turn (those of the feature
  // extraction before it have tests of their own): GR_NO_MEMORY, the step
  // not counted, its features released, the template as before.
  Capture a(140, 110), b(140, 134);
  int runs = 0;
  // The quality measures take hundreds of blocks: the first 60 allocations
  // fail one by one, later ones in steps of 23.
  for (int n = 1;; n += n < 60 ? 1 : 23) {
    // Each round builds a new session with one enrolled capture, so that every failure strikes the
    // same starting state and the next round does not inherit its effects.
    Session ses;
    ASSERT_EQ(Enrol(ses.s, a).r, GR_SUCCESS);
    ASSERT_EQ(quillon_Reg_ComputeFtr(&b.img, ses.s), GR_SUCCESS);
    fingerTemplateDetails* t = ses.s->pStandardData->pFingerTemplate->pFingerTemplate;
    // The digest and the block count are taken after the extraction and before the injected
    // failure: the first must come out unchanged, the second lower by just the pending features.
    const uint64_t digest = qtest::TemplateDigest(t);
    const size_t blocks = GR_heapStats().liveBlocks;
    // The holder, its patch and the patch's binary image (two blocks).
    const size_t features = 4;
    StepOut o;
    int calls;
    {
      // The failure is confined to this scope, so the checks below and the next round's set-up get
      // their memory again.
      qtest::HeapFailure fail(n);
      o.r = registerImage(ses.s, &b.img, b.diff.data(), &o.q, &o.update, &o.overlap, 0, 80);
      calls = fail.calls();
    }
    // Fewer calls than n means that the failure was not reached and the step ran undisturbed. It
    // must then succeed, and the loop has covered the whole step.
    if (calls < n) {
      EXPECT_EQ(o.r, GR_SUCCESS);
      break;
    }
    ++runs;
    EXPECT_EQ(o.r, GR_NO_MEMORY) << "allocation " << n;
    EXPECT_EQ(o.update, 0) << "allocation " << n;
    EXPECT_EQ(ses.s->nUsedNum, 1) << "allocation " << n;
    EXPECT_EQ(ses.s->pFpFtr, nullptr);
    EXPECT_EQ(qtest::TemplateDigest(t), digest) << "allocation " << n;
    EXPECT_EQ(GR_heapStats().liveBlocks + features, blocks) << "allocation " << n;
    EXPECT_TRUE(TemplateInvariants(t));
  }
  // Guards against a loop that ends at once because the injection caught no allocations.
  EXPECT_GT(runs, 5);
}

}  // namespace
