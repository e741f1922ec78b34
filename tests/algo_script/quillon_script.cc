// The scripted stand-in of the second algorithm's public operations (see
// quillon_script.h).
#include "quillon_script.h"

#include <string.h>

#include "quillon_heap.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "quillon_template.h"

// The real code, renamed where it is compiled for this library.
GR_MOVE_FLAG quillon_real_isFingerDown(uint16_t* buffer, calibrationPara* caliPara, int32_t calType,
                                       int32_t CALI_NOTFINGERDOWNFRAMESTHRE);
// These declarations are written out by hand because the renaming macros exist only inside the
// wrapper sources. Names and parameter lists here must change together with the real functions.
GR_UNUSUAL_U quillon_real_isHandleCrossStrip(uint16_t* buffer, calibrationPara* caliPara,
                                             int32_t nConFrms);
GR_UNUSUAL_U quillon_real_preProcess(uint16_t* buffer, int32_t bufferLen, calibrationPara* caliPara,
                                     int32_t flagChipInfo, int32_t* calType, int32_t thrSelectBmp);

namespace quillon_script {

namespace {

// The script and the call record are process-wide and outlive a single test, so reset() has to run
// before state from an earlier test can matter. Nothing here locks them.
Script g_script;
Calls g_calls;

// Consumes one scripted answer in first-in, first-out order. An exhausted queue is not an error:
// the caller gets a value-initialised T and carries on.
template <typename T>
T take(std::deque<T>& q) {
  if (q.empty()) return T{};
  T v = q.front();
  q.pop_front();
  return v;
}

// The tag lives in the first four bytes of fg_info.modify, where tag_of reads it back. Using
// memcpy on both sides keeps the access independent of that field's type and alignment.
void set_tag(fingerTemplateDetails* t, int32_t tag) {
  if (t) memcpy(t->fg_info.modify, &tag, sizeof tag);
}

G_TEMPLATE* new_holder() {
  auto* h = static_cast<G_TEMPLATE*>(GR_MALLOC(sizeof(G_TEMPLATE)));
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  // Both allocations are tested together, so either pointer may still be null when the two are
  // released.
  if (!h || !p) {
    GR_FREE(h);
    GR_FREE(p);
    return nullptr;
  }
  // Zeroed so that deleteFeature, called later from free_holder, does not meet indeterminate
  // members.
  memset(p, 0, sizeof *p);
  h->pFingerFeature = p;
  return h;
}

// Releases the features before the holder that points to them, then clears the caller's pointer,
// so a second call on the same variable does nothing.
void free_holder(G_TEMPLATE** h) {
  if (!h || !*h) return;
  deleteFeature(&(*h)->pFingerFeature);
  GR_FREE(*h);
  *h = nullptr;
}

// The scripted answer of one matching over the candidates.
void match(const Match& m, GR_Template** candidates, uint32_t n, int32_t* which, int32_t* patch,
           int32_t* score, int32_t* isupdate) {
  *score = 0;
  *which = -1;
  // With no positive score or no list the result stays "no match": score 0 and index -1, while
  // *patch and *isupdate keep the caller's values.
  if (m.score <= 0 || !candidates) return;
  int32_t w = -1;
  // A non-zero tag selects by identity and takes the first hit; tag 0 selects by position instead.
  // With candidate tags 7, 9, 9 a scripted tag 9 gives index 1. With tag 0 and n = 3, a scripted
  // position 2 is accepted and 3 is not.
  if (m.tag != 0) {
    for (uint32_t i = 0; i < n; ++i)
      if (tag_of(candidates[i]) == m.tag) {
        w = int32_t(i);
        break;
      }
  } else if (m.which >= 0 && uint32_t(m.which) < n) {
    w = m.which;
  }
  // An absent tag or a position outside the list ends as no match, even though the script gave a
  // positive score.
  if (w < 0) return;
  *score = m.score;
  *which = w;
  *patch = m.patch;
  *isupdate = m.isupdate;
}

}  // namespace

Script& script() { return g_script; }
Calls& calls() { return g_calls; }

// Assigning fresh objects also drops answers still queued and any preprocess hook, not just the
// counters.
void reset() {
  g_script = Script{};
  g_calls = Calls{};
}

// A missing template reads as 0, the value that match() treats as "no tag given", so a template
// tagged 0 can only be chosen by position.
int32_t tag_of(const GR_Template* tpl) {
  if (!tpl || !tpl->pFingerTemplate) return 0;
  int32_t tag = 0;
  memcpy(&tag, tpl->pFingerTemplate->fg_info.modify, sizeof tag);
  return tag;
}

// Returns the counter that quillonLearn raises on each successful step; -1 keeps a missing
// template distinct from one whose counter is 0.
int32_t learned(const GR_Template* tpl) {
  if (!tpl || !tpl->pFingerTemplate) return -1;
  return tpl->pFingerTemplate->fg_info.recognize_freq;
}

}  // namespace quillon_script

using quillon_script::g_calls;
using quillon_script::g_script;

// --- Presence tests and preprocessing ------------------------------------

GR_MOVE_FLAG isFingerDown(uint16_t* buffer, calibrationPara* caliPara, int32_t calType,
                          int32_t CALI_NOTFINGERDOWNFRAMESTHRE) {
  ++g_calls.finger_down;
  // Queued answers come first, then the fixed "finger present" unless real_presence is set, and
  // only then the real test. The call is counted whichever path answers.
  if (!g_script.finger_down.empty()) return quillon_script::take(g_script.finger_down);
  if (!g_script.real_presence) return GR_IS_FINGER;
  return quillon_real_isFingerDown(buffer, caliPara, calType, CALI_NOTFINGERDOWNFRAMESTHRE);
}

GR_UNUSUAL_U isHandleCrossStrip(uint16_t* buffer, calibrationPara* caliPara, int32_t nConFrms) {
  ++g_calls.cross_strip;
  // Same precedence as isFingerDown, with GR_SUCCESS as the fixed answer.
  if (!g_script.cross_strip.empty()) return quillon_script::take(g_script.cross_strip);
  if (!g_script.real_presence) return GR_SUCCESS;
  return quillon_real_isHandleCrossStrip(buffer, caliPara, nConFrms);
}

GR_UNUSUAL_U preProcess(uint16_t* buffer, int32_t bufferLen, calibrationPara* caliPara,
                        int32_t flagChipInfo, int32_t* calType, int32_t thrSelectBmp) {
  ++g_calls.preprocess;
  // The hook replaces the whole real step and sees only the buffer and the calibration data. On
  // this path *calType is not written, so the caller's value stands.
  if (g_script.preprocess) {
    g_script.preprocess(buffer, caliPara);
    return GR_SUCCESS;
  }
  return quillon_real_preProcess(buffer, bufferLen, caliPara, flagChipInfo, calType, thrSelectBmp);
}

// --- Enrolment -------------------------------------------------------------

GR_UNUSUAL_U quillonRegisterGate(int32_t, int32_t, int32_t, int32_t) { return GR_SUCCESS; }

// Reports no match without calling the score callback or looking at the candidates.
GR_UNUSUAL_U quillonCandidateLoop(const G_TEMPLATE*, G_MATCH_Data*, GR_Template**, uint32_t,
                                  int32_t* whichOneTemplate, int32_t*, int32_t* score, int32_t*,
                                  quillonCandidateScore, void*) {
  if (whichOneTemplate) *whichOneTemplate = -1;
  if (score) *score = 0;
  return GR_SUCCESS;
}

// Builds the chain session, register data, template handle, template details. All four blocks are
// obtained before any is linked, so a failure can release each on its own, and only a complete
// session is counted.
REGISTER_STANDARD* beginRegister() {
  auto* s = static_cast<REGISTER_STANDARD*>(GR_MALLOC(sizeof(REGISTER_STANDARD)));
  auto* d = static_cast<GR_REGISTER_DATA*>(GR_MALLOC(sizeof(GR_REGISTER_DATA)));
  auto* h = static_cast<GR_Template*>(GR_MALLOC(sizeof(GR_Template)));
  fingerTemplateDetails* t = createTemplate();
  if (!s || !d || !h || !t) {
    GR_FREE(s);
    GR_FREE(d);
    GR_FREE(h);
    freeTemplate(&t);
    return nullptr;
  }
  ++g_calls.begin_register;
  // next_tag is not advanced here, so two enrolments get the same tag unless the script is changed
  // between them.
  quillon_script::set_tag(t, g_script.next_tag);
  h->pFingerTemplate = t;
  h->imgLen = 0;
  d->pFingerTemplate = h;
  d->imgLen = 0;
  // Must come before the assignments below, which it would otherwise wipe. It also leaves pFpFtr
  // null, which quillon_Reg_ComputeFtr uses to decide whether to allocate.
  memset(s, 0, sizeof *s);
  s->pStandardData = d;
  // Matches the 5 points per accepted step in registerImage: 20 x 5 = 100.
  s->nMaxNum = 20;
  return s;
}

GR_UNUSUAL_U quillon_Reg_ComputeFtr(const quillonImage* img, REGISTER_STANDARD* pStandard) {
  ++g_calls.reg_compute;
  if (!pStandard || !quillonImageAcceptable(img)) return GR_BAD_PARAM;
  // A holder not yet consumed by registerImage is reused, so repeated calls do not leak one.
  if (!pStandard->pFpFtr) pStandard->pFpFtr = quillon_script::new_holder();
  return pStandard->pFpFtr ? GR_SUCCESS : GR_NO_MEMORY;
}

GR_UNUSUAL_U rec_registerImage(G_TEMPLATE* pFpFtr, GR_Template** candidates, uint32_t candidateNum,
                               int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                               int32_t* isupdate, int32_t) {
  ++g_calls.duplicate;
  // Refused before take(), so a bad call leaves the scripted answer queued for the next one.
  if (!pFpFtr || !whichOneTemplate || !whichOnePatch || !score || !isupdate) return GR_BAD_PARAM;
  quillon_script::match(quillon_script::take(g_script.duplicates), candidates, candidateNum,
                        whichOneTemplate, whichOnePatch, score, isupdate);
  return GR_SUCCESS;
}

GR_UNUSUAL_U registerImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                           const uint8_t* pdiffImg, quillonQuaScore* quaImg, int32_t* nUpdate,
                           int32_t* nOL, int32_t nNotMesFrms, int32_t overlapThre) {
  // The arguments are recorded before they are checked, so refused calls show up in g_calls too.
  ++g_calls.register_image;
  g_calls.register_image_buffer = img ? img->buffer : nullptr;
  g_calls.register_diff = pdiffImg;
  g_calls.register_not_mes_frames = nNotMesFrms;
  g_calls.register_overlap = overlapThre;
  // The pixel is copied during the call, so a test can check the image contents even if the buffer
  // is reused afterwards.
  g_calls.first_pixel = img && img->buffer ? img->buffer[0] : 0;
  if (!pStandard || !quaImg || !nUpdate || !nOL) return GR_BAD_PARAM;
  const quillon_script::Step st = quillon_script::take(g_script.steps);
  // The scripted quality is reported for rejected steps as well.
  quaImg->quality = st.quality;
  *nUpdate = st.result == GR_SUCCESS ? 1 : 0;
  *nOL = 0;
  if (st.result == GR_SUCCESS) {
    pStandard->nUsedNum = int16_t(pStandard->nUsedNum + 1);
    // Progress is 5 per accepted image, capped at 100: 1 image gives 5, 20 give 100, and 21 would
    // give 105 but stay at 100.
    pStandard->nSchedule = pStandard->nUsedNum * 5 > 100 ? 100 : pStandard->nUsedNum * 5;
  }
  // Each step consumes the capture's features.
  quillon_script::free_holder(&pStandard->pFpFtr);
  return st.result;
}

// This entry and the two _HW ones refuse every call, without counting it or consuming a step.
GR_UNUSUAL_U registerImage_LoadPreImage(REGISTER_STANDARD*, const quillonImage*, quillonQuaScore*,
                                        int32_t*, int32_t*, int32_t, int32_t) {
  return GR_BAD_PARAM;
}

GR_UNUSUAL_U registerImage_HW(REGISTER_STANDARD*, const quillonImage*, const uint8_t*,
                              quillonQuaScore*, int32_t*, int32_t*, int32_t, int32_t, int32_t,
                              int32_t, int32_t) {
  return GR_BAD_PARAM;
}

GR_UNUSUAL_U registerImage_HW_LoadPreImage(REGISTER_STANDARD*, const quillonImage*,
                                           quillonQuaScore*, int32_t*, int32_t*, int32_t, int32_t,
                                           int32_t, int32_t, int32_t) {
  return GR_BAD_PARAM;
}

// Hands out the session's own handle, not a copy. It stays valid only until EndRegister releases
// it.
GR_UNUSUAL_U registerGainTemplate(REGISTER_STANDARD* Standard, GR_Template** tpl) {
  if (!Standard || !Standard->pStandardData || !tpl) return GR_BAD_PARAM;
  *tpl = Standard->pStandardData->pFingerTemplate;
  return GR_SUCCESS;
}

// Ends the session and its template together. The handle passed in must be the one from
// registerGainTemplate, because the session's own link to it is not followed here. pTemplateData
// should be the caller's variable, as it is written after the session is freed.
GR_UNUSUAL_U EndRegister(REGISTER_STANDARD** Standard, GR_Template** pTemplateData) {
  if (!Standard || !*Standard) return GR_BAD_PARAM;
  // Without a usable template nothing is freed: the session stays open and *Standard keeps its
  // value.
  if (!pTemplateData || !*pTemplateData || !(*pTemplateData)->pFingerTemplate) {
    if (pTemplateData) *pTemplateData = nullptr;
    return GR_BAD_PARAM;
  }
  ++g_calls.end_register;
  REGISTER_STANDARD* s = *Standard;
  quillon_script::free_holder(&s->pFpFtr);
  freeTemplate(&(*pTemplateData)->pFingerTemplate);
  GR_FREE(*pTemplateData);
  GR_FREE(s->pStandardData);
  GR_FREE(s);
  *Standard = nullptr;
  *pTemplateData = nullptr;
  return GR_SUCCESS;
}

// --- Recognition and learning ---------------------------------------------

G_LEARN_Data* beginRecognition() {
  auto* l = static_cast<G_LEARN_Data*>(GR_MALLOC(sizeof(G_LEARN_Data)));
  G_TEMPLATE* h = quillon_script::new_holder();
  auto* md = static_cast<G_MATCH_Data*>(GR_MALLOC(sizeof(G_MATCH_Data)));
  auto* m = static_cast<gAffineMatrix*>(GR_MALLOC(sizeof(gAffineMatrix)));
  if (!l || !h || !md || !m) {
    GR_FREE(l);
    quillon_script::free_holder(&h);
    GR_FREE(md);
    GR_FREE(m);
    return nullptr;
  }
  ++g_calls.begin_recognition;
  // Set explicitly because EndRecognition passes tranm to IpImageFree even if no matching ever
  // filled it in.
  m->inlinersnum = -1;
  m->tranm = nullptr;
  md->pMatchData = m;
  l->pFpFtr = h;
  l->pMatchInfor = md;
  return l;
}

GR_UNUSUAL_U quillon_Rec_ComputeFtr(const quillonImage* img, G_LEARN_Data* p_gLearnData) {
  ++g_calls.rec_compute;
  // Unlike enrolment, nothing is allocated here: beginRecognition has already created the holder,
  // so its absence is an error.
  if (!p_gLearnData || !p_gLearnData->pFpFtr || !quillonImageAcceptable(img)) return GR_BAD_PARAM;
  return GR_SUCCESS;
}

GR_UNUSUAL_U quillonRecognition(G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                GR_Template** candidates, uint32_t candidateNum,
                                int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                                int32_t* isupdate) {
  ++g_calls.recognition;
  g_calls.recognition_candidates = candidateNum;
  // Only the tags of the latest call are kept. The loop below also tests the list pointer, so a
  // null list records no tags whatever candidateNum says.
  g_calls.recognition_tags.clear();
  for (uint32_t i = 0; candidates && i < candidateNum; ++i)
    g_calls.recognition_tags.push_back(quillon_script::tag_of(candidates[i]));
  if (!pFpFtr || !pMatchInfor || !whichOneTemplate || !whichOnePatch || !score || !isupdate)
    return GR_BAD_PARAM;
  quillon_script::match(quillon_script::take(g_script.recognitions), candidates, candidateNum,
                        whichOneTemplate, whichOnePatch, score, isupdate);
  return GR_SUCCESS;
}

GR_UNUSUAL_U quillonRecognition_NotMatch(G_TEMPLATE*, G_MATCH_Data*, GR_Template**, uint32_t,
                                         int32_t* whichOneTemplate, int32_t*, int32_t* score,
                                         int32_t*, int32_t*) {
  if (whichOneTemplate) *whichOneTemplate = -1;
  if (score) *score = 0;
  return GR_SUCCESS;
}

GR_UNUSUAL_U quillonLearn(const quillonImage* img, G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                          GR_Template** candidates, int32_t whichOneTemplate,
                          int32_t whichOnePatch, int32_t isupdate) {
  ++g_calls.learn;
  g_calls.learn_which = whichOneTemplate;
  g_calls.learn_patch = whichOnePatch;
  g_calls.learn_isupdate = isupdate;
  g_calls.learn_buffer = img ? img->buffer : nullptr;
  if (!pFpFtr || !pMatchInfor || !candidates) return GR_BAD_PARAM;
  // Checked before take(), so a match marked as not learnable does not use up a scripted learning
  // result.
  if (isupdate == -1) return GR_NON_LEARN;
  // No candidate count is passed in, so the index is held to 0 .. 4; the caller's array must have
  // an entry at the chosen index.
  if (whichOneTemplate < 0 || whichOneTemplate >= 5) return GR_BAD_PARAM;
  GR_Template* c = candidates[whichOneTemplate];
  if (!c || !c->pFingerTemplate) return GR_BAD_PARAM;
  const quillon_script::Learn l = quillon_script::take(g_script.learns);
  // This is the only visible effect of learning, and learned() reads it back.
  if (l.result == GR_SUCCESS) c->pFingerTemplate->fg_info.recognize_freq += 1;
  return l.result;
}

GR_UNUSUAL_U EndRecognition(G_LEARN_Data** p_gLearnData) {
  if (!p_gLearnData || !*p_gLearnData) return GR_BAD_PARAM;
  ++g_calls.end_recognition;
  G_LEARN_Data* l = *p_gLearnData;
  // Frees from the inside out, since each pointer is read from the block released after it.
  if (l->pMatchInfor) {
    gAffineMatrix* m = l->pMatchInfor->pMatchData;
    if (m) {
      IpImageFree(&m->tranm);
      GR_FREE(m);
    }
    GR_FREE(l->pMatchInfor);
  }
  quillon_script::free_holder(&l->pFpFtr);
  GR_FREE(l);
  *p_gLearnData = nullptr;
  return GR_SUCCESS;
}

GR_UNUSUAL_U FreeTemplate(GR_Template** pTemplateData) {
  if (!pTemplateData) return GR_BAD_PARAM;
  GR_Template* h = *pTemplateData;
  *pTemplateData = nullptr;
  if (!h) return GR_BAD_PARAM;
  // Noted before the release, as freeTemplate receives the pointer's address and may change it. A
  // handle without details is still freed, but reported as GR_BAD_PARAM.
  const bool had = h->pFingerTemplate != nullptr;
  freeTemplate(&h->pFingerTemplate);
  GR_FREE(h);
  return had ? GR_SUCCESS : GR_BAD_PARAM;
}

int32_t delete_finger(fingerTemplateDetails* tpl) { return deleteFinger(tpl); }
