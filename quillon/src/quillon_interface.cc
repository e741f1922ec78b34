/*
 * Runs enrolment and recognition sessions on top of the feature, registration, matching and
 * learning code. An enrolment session opens with beginRegister, then alternates
 * quillon_Reg_ComputeFtr, which fills the session's feature holder, with a registerImage call,
 * which uses the holder up and frees it. A recognition session keeps one holder and one transform
 * from beginRecognition to EndRecognition; quillonRecognition picks a candidate from them and
 * quillonLearn passes the same features and transform on. Recognition and the duplicate check
 * share quillonCandidateLoop and differ in the scoring function they give it.
 */
#include "quillon_interface.h"

#include <string.h>

#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_learn.h"
#include "quillon_quality.h"
#include "quillon_recognize.h"
#include "quillon_register.h"

namespace {

constexpr int16_t kSessionCaptures = 20;
constexpr int32_t kGateArea = 50;
constexpr int32_t kGateQuality = 50;
constexpr int32_t kMatchRatio = 20;

// A zeroed patch record in a new holder; none when memory runs out.
G_TEMPLATE* NewHolder() {
  auto* h = static_cast<G_TEMPLATE*>(GR_MALLOC(sizeof(G_TEMPLATE)));
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  // Both blocks are requested before either is checked; GR_FREE ignores null, so one cleanup
  // covers each partial failure.
  if (!h || !p) {
    GR_FREE(h);
    GR_FREE(p);
    return nullptr;
  }
  memset(p, 0, sizeof *p);
  h->pFingerFeature = p;
  return h;
}

// Clears the caller's pointer as well, so a second call on the same holder does nothing.
void FreeHolder(G_TEMPLATE** h) {
  if (!h || !*h) return;
  deleteFeature(&(*h)->pFingerFeature);
  GR_FREE(*h);
  *h = nullptr;
}

// Features of an acceptable capture into the patch record.
GR_UNUSUAL_U Features(const quillonImage* img, gTemplate* patch) {
  // Feature extraction gets a copy, so the host's buffer is not handed to it; the copy is released
  // whatever the result.
  gIpImage* copy = quillonImageCopy(img);
  if (!copy) return GR_NO_MEMORY;
  const int32_t r = ComputeFeaturePoint(copy, patch);
  freeMatData(copy);
  // Any failure of the extraction is reported as GR_NO_MEMORY.
  return r == GR_SUCCESS ? GR_SUCCESS : GR_NO_MEMORY;
}

// Follows the chain from session to finger template and gives null when a link is absent, which
// Step turns into GR_BAD_PARAM.
fingerTemplateDetails* SessionTemplate(const REGISTER_STANDARD* s) {
  if (!s || !s->pStandardData || !s->pStandardData->pFingerTemplate) return nullptr;
  return s->pStandardData->pFingerTemplate->pFingerTemplate;
}

void CountStep(REGISTER_STANDARD* s) {
  s->nUsedNum = int16_t(s->nUsedNum + 1);
  // The share per step is 100 / nMaxNum rounded up, so the last step always reaches 100. With 20
  // captures it is 99 / 20 + 1 = 5 percent; with 30 it is 4, which passes 100 after step 25 and is
  // then capped.
  const int32_t per = s->nMaxNum > 0 ? 99 / s->nMaxNum + 1 : 100;
  const int32_t sched = s->nUsedNum * per;
  s->nSchedule = sched > 100 ? 100 : sched;
}

// The ways an enrolment step ends after its gates.
enum class StepKind { kPlain, kHw };

// Limits read by the kHw ending only; the plain ending gets them as zeros.
struct HwArgs {
  int32_t nNotMesFrms1, nNotMesFrms2, nContinue, nInterval;
};

// One enrolment step: the checks, the quality and area gates, then the
// registration proper.  pdiffImg none: the area is the quality measure's.
GR_UNUSUAL_U Step(REGISTER_STANDARD* s, const quillonImage* img, const uint8_t* pdiffImg,
                  bool withDiff, quillonQuaScore* quaImg, int32_t* nUpdate, int32_t* nOL,
                  int32_t nNotMesFrms, int32_t overlapThre, StepKind kind, const HwArgs& hw) {
  // The outputs are cleared before the checks, so a refused step reports no update and no overlap
  // instead of values from an earlier call.
  if (nUpdate) *nUpdate = 0;
  if (nOL) *nOL = 0;
  GR_UNUSUAL_U result = GR_SUCCESS;
  fingerTemplateDetails* tpl = SessionTemplate(s);
  gIpImage* copy = nullptr;
  gIpImage* diff = nullptr;
  int32_t quality = 0, ratio = 0, area = 0;
  // A session without features is refused here, so quillon_Reg_ComputeFtr must have succeeded
  // since the last step.
  if (!tpl || !img || (withDiff && !pdiffImg) || !quaImg || !nUpdate || !nOL || !s->pFpFtr ||
      !s->pFpFtr->pFingerFeature || !quillonImageAcceptable(img)) {
    result = GR_BAD_PARAM;
  }
  if (result == GR_SUCCESS) {
    copy = quillonImageCopy(img);
    if (!copy || !GainQualityTotal(copy, &quality, &ratio)) result = GR_NO_MEMORY;
  }
  if (result == GR_SUCCESS) {
    // The report is filled before the gate runs, so the host can see the figures of a capture that
    // is then refused for them.
    quaImg->quality = uint32_t(quality);
    quaImg->nValidArea = uint32_t(ratio);
    area = ratio;
    if (withDiff) {
      // pdiffImg carries no size of its own; it is taken to have the width and height of img. Its
      // area replaces the one from the quality measure, both in the report and at the gate.
      diff = generateImage(pdiffImg, img->layout.width, img->layout.height);
      if (!diff || !GainValidArea(diff, &area)) result = GR_NO_MEMORY;
      else quaImg->nValidArea = uint32_t(area);
    }
  }
  if (result == GR_SUCCESS) result = quillonRegisterGate(quality, area, s->nUsedNum, s->nMaxNum);
  if (result == GR_SUCCESS) {
    // The registration gets the quality measure's own ratio, even when the gate used the area of
    // the difference image.
    const int32_t q[2] = {quality, ratio};
    gTemplate* patch = s->pFpFtr->pFingerFeature;
    if (kind == StepKind::kPlain) {
      // Only GR_NO_MEMORY is acted on; otherwise *nUpdate decides. While nUsedNum is below
      // nNotMesFrms a step counts even without an update: with a limit of 5, the steps that start
      // at 0 to 4 used captures always count, and from 5 on a capture with *nUpdate other than 1
      // gives GR_HIGH_OVERLAY.
      if (RegisterTemplate(patch, tpl, q, nUpdate, nOL, overlapThre) == GR_NO_MEMORY)
        result = GR_NO_MEMORY;
      else if (*nUpdate != 1 && s->nUsedNum >= nNotMesFrms)
        result = GR_HIGH_OVERLAY;
      else
        CountStep(s);
    } else if (hw.nNotMesFrms1 < s->nUsedNum && s->nUsedNum < hw.nNotMesFrms2 &&
               s->nTotalCt < hw.nContinue && s->nIndependentCt < hw.nInterval) {
      // This branch may refuse a capture. It applies while the used count lies strictly between
      // the two frame limits (3 and 10 admit 4 to 9) and both refusal counters are below their own
      // limits.
      if (RegisterTemplate(patch, tpl, q, nUpdate, nOL, overlapThre) == GR_NO_MEMORY) {
        result = GR_NO_MEMORY;
      } else if (*nUpdate == 1) {
        // An accepted capture ends the current run of refusals; nTotalCt is left alone, as it adds
        // up over the whole session.
        s->nIndependentCt = 0;
        CountStep(s);
      } else {
        // A refusal does not advance nUsedNum. Raising both counters is what finally leads out of
        // this branch, so a host repeating similar captures cannot be refused without end.
        s->nTotalCt += 1;
        s->nIndependentCt += 1;
        result = GR_HIGH_OVERLAY;
      }
    } else {
      // Outside the window the caller's overlap threshold is replaced by 100 and the step counts
      // whatever *nUpdate says.
      if (RegisterTemplate(patch, tpl, q, nUpdate, nOL, 100) == GR_NO_MEMORY) {
        result = GR_NO_MEMORY;
      } else {
        s->nIndependentCt = 0;
        CountStep(s);
      }
    }
  }
  freeMatData(copy);
  freeMatData(diff);
  // Each step consumes the capture's features.
  if (s) FreeHolder(&s->pFpFtr);
  return result;
}

// Carries the duplicate check's extra argument through the loop's untyped context pointer; it
// lives on the caller's stack for the length of the loop.
struct RegContext {
  int32_t nRegCt;
};

// Adapts RecognitionSample to the loop's signature; the context is null here and must stay unread.
int32_t ScoreRecognition(const gTemplate* probe, gAffineMatrix* match, fingerTemplateDetails* tpl,
                         int32_t* ratio, int32_t* updata, int32_t* which, void*) {
  return RecognitionSample(probe, match, tpl, ratio, updata, which);
}

// Ignores the transform, which rec_registerImage passes as none, so the duplicate check leaves no
// match behind for learning.
int32_t ScoreDuplicate(const gTemplate* probe, gAffineMatrix*, fingerTemplateDetails* tpl,
                       int32_t* ratio, int32_t* updata, int32_t* which, void* context) {
  return Reg_RecognitionSample(probe, tpl, ratio, updata, which,
                               static_cast<RegContext*>(context)->nRegCt);
}

struct NotMatchContext {
  int32_t* nNotMatch;
};

// Like ScoreRecognition, with the caller's nNotMatch pointer taken from the context.
int32_t ScoreNotMatch(const gTemplate* probe, gAffineMatrix* match, fingerTemplateDetails* tpl,
                      int32_t* ratio, int32_t* updata, int32_t* which, void* context) {
  return RecognitionSample_NotMatch(probe, match, tpl, ratio, updata, which,
                                    static_cast<NotMatchContext*>(context)->nNotMatch);
}

}  // namespace

GR_UNUSUAL_U quillonRegisterGate(int32_t quality, int32_t validArea, int32_t used, int32_t max) {
  // The order decides which code the host sees when several gates fail: area comes before quality,
  // and quality before the capture limit. A value of exactly 50 is refused, 51 passes.
  if (validArea <= kGateArea) return GR_LOW_COVER;
  if (quality <= kGateQuality) return GR_LOW_QUALITY;
  if (used >= max) return GR_ALREADY_REG;
  return GR_SUCCESS;
}

GR_UNUSUAL_U quillonCandidateLoop(const G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                  GR_Template** candidates, uint32_t candidateNum,
                                  int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                                  int32_t* isupdate, quillonCandidateScore scoring, void* context) {
  if (!pFpFtr || !candidates || !whichOneTemplate || !whichOnePatch || !score || !isupdate ||
      !scoring)
    return GR_BAD_PARAM;
  // None for the duplicate check; a scoring function that needs the transform relies on its entry
  // point having checked it.
  gAffineMatrix* match = pMatchInfor ? pMatchInfor->pMatchData : nullptr;
  *score = 0;
  *whichOneTemplate = -1;
  for (uint32_t i = 0; i < candidateNum; ++i) {
    // Reset for each candidate, so a scoring call that leaves them unset cannot inherit the
    // previous candidate's ratio.
    int32_t ratio = -1, updata = -1;
    const GR_Template* c = candidates[i];
    // A missing candidate scores nothing.
    if (!c || !c->pFingerTemplate) continue;
    if (scoring(pFpFtr->pFingerFeature, match, c->pFingerTemplate, &ratio, &updata, whichOnePatch,
                context) == GR_NO_MEMORY)
      return GR_NO_MEMORY;
    // The search stops at the first candidate to reach the limit, so the order of the array
    // matters and a later, better one is not looked at. The lowest winning ratio, 20, gives 2000
    // >> 8 = 7; a ratio of 256 gives 100.
    if (ratio >= kMatchRatio) {
      *score = (100 * ratio) >> 8;
      *whichOneTemplate = int32_t(i);
      *isupdate = updata;
      return GR_SUCCESS;
    }
  }
  // No match is still GR_SUCCESS: the caller has to look for *whichOneTemplate == -1. In that case
  // *isupdate has not been written, and *whichOnePatch may hold whatever the scoring calls left
  // there.
  return GR_SUCCESS;
}

REGISTER_STANDARD* beginRegister() {
  auto* s = static_cast<REGISTER_STANDARD*>(GR_MALLOC(sizeof(REGISTER_STANDARD)));
  auto* d = static_cast<GR_REGISTER_DATA*>(GR_MALLOC(sizeof(GR_REGISTER_DATA)));
  auto* h = static_cast<GR_Template*>(GR_MALLOC(sizeof(GR_Template)));
  fingerTemplateDetails* t = createTemplate();
  // The four blocks are checked together, so the session is either complete or not created at all.
  if (!s || !d || !h || !t) {
    GR_FREE(s);
    GR_FREE(d);
    GR_FREE(h);
    freeTemplate(&t);
    return nullptr;
  }
  h->pFingerTemplate = t;
  h->imgLen = 0;
  d->pFingerTemplate = h;
  d->imgLen = 0;
  // GR_MALLOC does not clear memory; this sets the used count, the progress and both refusal
  // counters to 0.
  memset(s, 0, sizeof *s);
  s->pStandardData = d;
  s->pFpFtr = nullptr;
  s->nMaxNum = kSessionCaptures;
  return s;
}

GR_UNUSUAL_U quillon_Reg_ComputeFtr(const quillonImage* img, REGISTER_STANDARD* pStandard) {
  if (!pStandard) return GR_BAD_PARAM;
  // The image is checked before a holder is made, so a refused image
  // leaves nothing for the next step to enrol.
  if (!quillonImageAcceptable(img)) return GR_BAD_PARAM;
  // A holder left by an earlier call without a registration step is reused, so computing twice
  // replaces the features and does not leak.
  if (!pStandard->pFpFtr) {
    pStandard->pFpFtr = NewHolder();
    if (!pStandard->pFpFtr) return GR_NO_MEMORY;
  }
  const GR_UNUSUAL_U r = Features(img, pStandard->pFpFtr->pFingerFeature);
  // Dropping the holder makes the next registration step fail with GR_BAD_PARAM instead of
  // enrolling half-computed features.
  if (r != GR_SUCCESS) FreeHolder(&pStandard->pFpFtr);
  return r;
}

GR_UNUSUAL_U rec_registerImage(G_TEMPLATE* pFpFtr, GR_Template** candidates, uint32_t candidateNum,
                               int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                               int32_t* isupdate, int32_t nRegCt) {
  RegContext ctx{nRegCt};
  return quillonCandidateLoop(pFpFtr, nullptr, candidates, candidateNum, whichOneTemplate,
                              whichOnePatch, score, isupdate, ScoreDuplicate, &ctx);
}

GR_UNUSUAL_U registerImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                           const uint8_t* pdiffImg, quillonQuaScore* quaImg, int32_t* nUpdate,
                           int32_t* nOL, int32_t nNotMesFrms, int32_t overlapThre) {
  return Step(pStandard, img, pdiffImg, true, quaImg, nUpdate, nOL, nNotMesFrms, overlapThre,
              StepKind::kPlain, HwArgs{});
}

GR_UNUSUAL_U registerImage_LoadPreImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                                        quillonQuaScore* quaImg, int32_t* nUpdate, int32_t* nOL,
                                        int32_t nNotMesFrms, int32_t overlapThre) {
  return Step(pStandard, img, nullptr, false, quaImg, nUpdate, nOL, nNotMesFrms, overlapThre,
              StepKind::kPlain, HwArgs{});
}

GR_UNUSUAL_U registerImage_HW(REGISTER_STANDARD* pStandard, const quillonImage* img,
                              const uint8_t* pdiffImg, quillonQuaScore* quaImg, int32_t* nUpdate,
                              int32_t* nOL, int32_t nNotMesFrms1, int32_t nNotMesFrms2,
                              int32_t nContinue, int32_t nInterval, int32_t overlapThre) {
  // The plain ending's frame limit is passed as 0, since the kHw ending never reads it.
  return Step(pStandard, img, pdiffImg, true, quaImg, nUpdate, nOL, 0, overlapThre, StepKind::kHw,
              HwArgs{nNotMesFrms1, nNotMesFrms2, nContinue, nInterval});
}

GR_UNUSUAL_U registerImage_HW_LoadPreImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                                           quillonQuaScore* quaImg, int32_t* nUpdate, int32_t* nOL,
                                           int32_t nNotMesFrms1, int32_t nNotMesFrms2,
                                           int32_t nContinue, int32_t nInterval,
                                           int32_t overlapThre) {
  return Step(pStandard, img, nullptr, false, quaImg, nUpdate, nOL, 0, overlapThre, StepKind::kHw,
              HwArgs{nNotMesFrms1, nNotMesFrms2, nContinue, nInterval});
}

GR_UNUSUAL_U registerGainTemplate(REGISTER_STANDARD* Standard, GR_Template** tpl) {
  // Hands out the session's own handle, not a copy. It is also the handle to give to EndRegister,
  // which frees it.
  if (!Standard || !Standard->pStandardData || !tpl) return GR_BAD_PARAM;
  *tpl = Standard->pStandardData->pFingerTemplate;
  return GR_SUCCESS;
}

GR_UNUSUAL_U EndRegister(REGISTER_STANDARD** Standard, GR_Template** pTemplateData) {
  if (!Standard || !*Standard) return GR_BAD_PARAM;
  // With no usable template the session is left open and still belongs to the caller; only
  // *pTemplateData is cleared.
  if (!pTemplateData || !*pTemplateData || !(*pTemplateData)->pFingerTemplate) {
    if (pTemplateData) *pTemplateData = nullptr;
    return GR_BAD_PARAM;
  }
  REGISTER_STANDARD* s = *Standard;
  // Inner records go before the ones that point to them. The template is released through the
  // caller's handle and not through pStandardData, so the two must be the same; no pointer to it
  // may be used afterwards.
  FreeHolder(&s->pFpFtr);
  freeTemplate(&(*pTemplateData)->pFingerTemplate);
  GR_FREE(*pTemplateData);
  GR_FREE(s->pStandardData);
  GR_FREE(s);
  *Standard = nullptr;
  *pTemplateData = nullptr;
  return GR_SUCCESS;
}

G_LEARN_Data* beginRecognition() {
  auto* l = static_cast<G_LEARN_Data*>(GR_MALLOC(sizeof(G_LEARN_Data)));
  G_TEMPLATE* h = NewHolder();
  auto* md = static_cast<G_MATCH_Data*>(GR_MALLOC(sizeof(G_MATCH_Data)));
  auto* m = static_cast<gAffineMatrix*>(GR_MALLOC(sizeof(gAffineMatrix)));
  if (!l || !h || !md || !m) {
    GR_FREE(l);
    FreeHolder(&h);
    GR_FREE(md);
    GR_FREE(m);
    return nullptr;
  }
  // The new block is not cleared, so the no-match state has to be written out; EndRecognition
  // later hands tranm to IpImageFree.
  m->inlinersnum = -1;
  m->tranm = nullptr;
  md->pMatchData = m;
  l->pFpFtr = h;
  l->pMatchInfor = md;
  return l;
}

GR_UNUSUAL_U quillon_Rec_ComputeFtr(const quillonImage* img, G_LEARN_Data* p_gLearnData) {
  if (!p_gLearnData || !p_gLearnData->pFpFtr || !p_gLearnData->pFpFtr->pFingerFeature ||
      !quillonImageAcceptable(img))
    return GR_BAD_PARAM;
  // The holder lasts for the whole session, so each new capture overwrites the features of the one
  // before, even when extraction fails.
  return Features(img, p_gLearnData->pFpFtr->pFingerFeature);
}

GR_UNUSUAL_U quillonRecognition(G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                GR_Template** candidates, uint32_t candidateNum,
                                int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                                int32_t* isupdate) {
  if (!pMatchInfor || !pMatchInfor->pMatchData) return GR_BAD_PARAM;
  return quillonCandidateLoop(pFpFtr, pMatchInfor, candidates, candidateNum, whichOneTemplate,
                              whichOnePatch, score, isupdate, ScoreRecognition, nullptr);
}

GR_UNUSUAL_U quillonRecognition_NotMatch(G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                         GR_Template** candidates, uint32_t candidateNum,
                                         int32_t* whichOneTemplate, int32_t* whichOnePatch,
                                         int32_t* score, int32_t* isupdate, int32_t* nNotMatch) {
  if (!pMatchInfor || !pMatchInfor->pMatchData || !nNotMatch) return GR_BAD_PARAM;
  NotMatchContext ctx{nNotMatch};
  return quillonCandidateLoop(pFpFtr, pMatchInfor, candidates, candidateNum, whichOneTemplate,
                              whichOnePatch, score, isupdate, ScoreNotMatch, &ctx);
}

GR_UNUSUAL_U quillonLearn(const quillonImage* img, G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                          GR_Template** candidates, int32_t whichOneTemplate,
                          int32_t whichOnePatch, int32_t isupdate) {
  if (!pFpFtr || !pMatchInfor || !candidates) return GR_BAD_PARAM;
  // Tested before the image and the index, so a caller that passes on an isupdate of -1 gets
  // GR_NON_LEARN and not a parameter error.
  if (isupdate == -1) return GR_NON_LEARN;
  if (!img || whichOneTemplate < 0) return GR_BAD_PARAM;
  // No candidate count is passed in, so the index must come from a recognition over this same
  // array.
  const GR_Template* c = candidates[whichOneTemplate];
  if (!c || !c->pFingerTemplate || !pFpFtr->pFingerFeature || !pMatchInfor->pMatchData ||
      !quillonImageAcceptable(img))
    return GR_BAD_PARAM;
  gIpImage* copy = quillonImageCopy(img);
  if (!copy) return GR_NO_MEMORY;
  const int32_t r = LearnSample(copy, pFpFtr->pFingerFeature, pMatchInfor->pMatchData,
                                c->pFingerTemplate, isupdate, whichOnePatch);
  freeMatData(copy);
  return r == GR_SUCCESS ? GR_SUCCESS : GR_NO_MEMORY;
}

GR_UNUSUAL_U EndRecognition(G_LEARN_Data** p_gLearnData) {
  if (!p_gLearnData || !*p_gLearnData) return GR_BAD_PARAM;
  G_LEARN_Data* l = *p_gLearnData;
  // Each level is checked, so a session with absent parts can still be closed. The matrix is freed
  // before the record that holds its only pointer here.
  if (l->pMatchInfor) {
    gAffineMatrix* m = l->pMatchInfor->pMatchData;
    if (m) {
      m->inlinersnum = -1;
      IpImageFree(&m->tranm);
      GR_FREE(m);
    }
    GR_FREE(l->pMatchInfor);
  }
  FreeHolder(&l->pFpFtr);
  GR_FREE(l);
  *p_gLearnData = nullptr;
  return GR_SUCCESS;
}

GR_UNUSUAL_U FreeTemplate(GR_Template** pTemplateData) {
  if (!pTemplateData) return GR_BAD_PARAM;
  GR_Template* h = *pTemplateData;
  *pTemplateData = nullptr;
  if (!h) return GR_BAD_PARAM;
  // Noted before the release, because freeTemplate is given the address of this pointer and the
  // result depends on whether there was a template.
  const bool had = h->pFingerTemplate != nullptr;
  freeTemplate(&h->pFingerTemplate);
  GR_FREE(h);
  return had ? GR_SUCCESS : GR_BAD_PARAM;
}

int32_t delete_finger(fingerTemplateDetails* tpl) { return deleteFinger(tpl); }
