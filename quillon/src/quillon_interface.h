// The public face of the second algorithm: the records the host hands in
// and gets back, and the operations that enrol a finger, recognise a
// capture, learn from it and free templates.  Every operation takes 96 x 96
// 8-bit single-channel captures only.
#pragma once

#include <stdint.h>

#include "quillon_image.h"
#include "quillon_patch.h"
#include "quillon_result.h"
#include "quillon_template.h"

// The version text every template carries.
#define QUILLON_ALGORITHM_VERSION "quillon_AlVersion_V1.01.02"

// Quality report of one enrolment step; registerImage writes quality and
// nValidArea, the other four belong to the host.
struct quillonQuaScore {
  uint32_t overlap;
  uint32_t quality;
  uint32_t nMaxNum;
  uint32_t nValidArea;
  uint32_t nImageLen;
  uint32_t nRaio;
};

// A template handle.
struct GR_Template {
  fingerTemplateDetails* pFingerTemplate;
  int32_t imgLen;  // neither set nor read by the algorithm
};

// The features of the capture in hand.
struct G_TEMPLATE {
  gTemplate* pFingerFeature;
};

// The transform of the last strong match (inlinersnum -1 and no matrix
// while there is none).
struct G_MATCH_Data {
  gAffineMatrix* pMatchData;
};

// A recognition session.
struct G_LEARN_Data {
  G_TEMPLATE* pFpFtr;
  G_MATCH_Data* pMatchInfor;
};

// The template under enrolment.
struct GR_REGISTER_DATA {
  GR_Template* pFingerTemplate;
  int32_t imgLen;  // not used by the algorithm
};

// An enrolment session.
struct REGISTER_STANDARD {
  GR_REGISTER_DATA* pStandardData;
  G_TEMPLATE* pFpFtr;  // features of the capture in hand, none between steps
  int16_t nMaxNum;     // capture limit, 20 when the session opens
  int16_t nUsedNum;    // enrolment steps counted so far
  int32_t nSchedule;   // progress in percent
  int32_t imgLen;      // not used by the algorithm
  int32_t nTotalCt;        // counters of the registerImage_HW variants only
  int32_t nIndependentCt;
};

// The scoring of one candidate template: the ratio (256 scale), updata and
// the patch, as recognition gives them; GR_SUCCESS or
// GR_NO_MEMORY.
typedef int32_t (*quillonCandidateScore)(const gTemplate* probe, gAffineMatrix* match,
                                         fingerTemplateDetails* tpl, int32_t* ratio,
                                         int32_t* updata, int32_t* whichOnePatch, void* context);

// The loop over candidate templates shared by recognition and the duplicate
// check: the first candidate whose ratio reaches 20 wins, score = (100 x
// ratio) >> 8.  A candidate whose handle or finger template is missing
// scores nothing.
GR_UNUSUAL_U quillonCandidateLoop(const G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                  GR_Template** candidates, uint32_t candidateNum,
                                  int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                                  int32_t* isupdate, quillonCandidateScore scoring, void* context);

// The gates of an enrolment step: a valid area of 50 or less, a quality of
// 50 or less, the session's capture limit reached.
GR_UNUSUAL_U quillonRegisterGate(int32_t quality, int32_t validArea, int32_t used, int32_t max);

// Enrolment.
REGISTER_STANDARD* beginRegister();
GR_UNUSUAL_U quillon_Reg_ComputeFtr(const quillonImage* img, REGISTER_STANDARD* pStandard);
GR_UNUSUAL_U rec_registerImage(G_TEMPLATE* pFpFtr, GR_Template** candidates, uint32_t candidateNum,
                               int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                               int32_t* isupdate, int32_t nRegCt);
GR_UNUSUAL_U registerImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                           const uint8_t* pdiffImg, quillonQuaScore* quaImg, int32_t* nUpdate,
                           int32_t* nOL, int32_t nNotMesFrms, int32_t overlapThre);
GR_UNUSUAL_U registerGainTemplate(REGISTER_STANDARD* Standard, GR_Template** tpl);
GR_UNUSUAL_U EndRegister(REGISTER_STANDARD** Standard, GR_Template** pTemplateData);

// Recognition and learning.
G_LEARN_Data* beginRecognition();
GR_UNUSUAL_U quillon_Rec_ComputeFtr(const quillonImage* img, G_LEARN_Data* p_gLearnData);
GR_UNUSUAL_U quillonRecognition(G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                GR_Template** candidates, uint32_t candidateNum,
                                int32_t* whichOneTemplate, int32_t* whichOnePatch, int32_t* score,
                                int32_t* isupdate);
GR_UNUSUAL_U quillonLearn(const quillonImage* img, G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                          GR_Template** candidates, int32_t whichOneTemplate,
                          int32_t whichOnePatch, int32_t isupdate);
GR_UNUSUAL_U EndRecognition(G_LEARN_Data** p_gLearnData);

// Frees a template handle and its finger template; *pTemplateData becomes
// none.  GR_BAD_PARAM when there was no handle or no finger template (a
// handle without one is freed all the same).
GR_UNUSUAL_U FreeTemplate(GR_Template** pTemplateData);

// Operations nothing in the system calls.
GR_UNUSUAL_U registerImage_LoadPreImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                                        quillonQuaScore* quaImg, int32_t* nUpdate, int32_t* nOL,
                                        int32_t nNotMesFrms, int32_t overlapThre);
GR_UNUSUAL_U registerImage_HW(REGISTER_STANDARD* pStandard, const quillonImage* img,
                              const uint8_t* pdiffImg, quillonQuaScore* quaImg, int32_t* nUpdate,
                              int32_t* nOL, int32_t nNotMesFrms1, int32_t nNotMesFrms2,
                              int32_t nContinue, int32_t nInterval, int32_t overlapThre);
GR_UNUSUAL_U registerImage_HW_LoadPreImage(REGISTER_STANDARD* pStandard, const quillonImage* img,
                                           quillonQuaScore* quaImg, int32_t* nUpdate, int32_t* nOL,
                                           int32_t nNotMesFrms1, int32_t nNotMesFrms2,
                                           int32_t nContinue, int32_t nInterval,
                                           int32_t overlapThre);
GR_UNUSUAL_U quillonRecognition_NotMatch(G_TEMPLATE* pFpFtr, G_MATCH_Data* pMatchInfor,
                                         GR_Template** candidates, uint32_t candidateNum,
                                         int32_t* whichOneTemplate, int32_t* whichOnePatch,
                                         int32_t* score, int32_t* isupdate, int32_t* nNotMatch);
int32_t delete_finger(fingerTemplateDetails* tpl);
