// The second TA's enrolled fingers of the current user: five slots, each
// with the unpacked template of one finger, loaded from the user's feature
// table and item files, and the recognition policy that hands them to the
// matcher in recent-use order.
//
// Slots are numbered 1 to 5 wherever a number leaves this module; the
// feature table's item i belongs to slot i + 1.
#pragma once

#include <stdint.h>

#include "quillon_interface.h"
#include "quillon_pack.h"
#include "tfp_feature_table.h"
#include "tfp_index_list.h"

enum fpalgo_feature_status_t {
  FPALGO_FEATURE_NOT_INIT = 0,      // before the first load
  FPALGO_FEATURE_EMPTY = 1,
  FPALGO_FEATURE_USED = 2,
  FPALGO_FEATURE_REG_RESERVED = 3,  // taken by an enrolment in progress
};

struct fp_register_record {
  char userid[4];           // not used; stays zero
  int32_t feature_id;       // 0 when never used or cleared
  uint64_t secure_user_id;  // given at enrolment
  int32_t status;           // fpalgo_feature_status_t
  GR_Template* pTemplate;   // owned by the slot; none when empty
  int32_t needUpdate;       // rewrite at the next flush
};

constexpr int TFP_SLOTS = 5;
constexpr int32_t TFP_CMD_REGISTER = 5;  // FP_REQUEST_REGIDTER
// The smallest packed template and the largest the reader accepts.
constexpr int32_t TFP_ITEM_MIN_BYTES = 1260;
constexpr int32_t TFP_ITEM_MAX_BYTES = int32_t(kMaxPackedTemplate);

extern fp_register_record gFpRegisterRecords[TFP_SLOTS];
extern GR_Template* gNewTemplate[TFP_SLOTS];
extern int32_t gCurrTemplatCnts;
extern quillonImage gRecognSrc;
extern int gLoadFeatureSuccess;
extern FeatureTable_t* pFeatureTable;
// The sessions the commands keep open, and the command being run.
extern REGISTER_STANDARD* gRegisterSession;
extern G_LEARN_Data* gLearnData;
extern int32_t gcmd_id;

void tfp_data_init(int32_t userId);
void tfp_reload_feature_table(int32_t userId, int32_t forceReload);
int32_t LoadRegistTemps(int32_t user_id);
int32_t getRegisterIndex();
int32_t getRegisterFingerNum();
int32_t get_FeatureIndexByID(int32_t featureID);
int32_t saveRegistTemp(int32_t* featureID, uint64_t secure_user_id, const char* itemName);
int32_t updateTemplate(int32_t featureID, int32_t featureIndex, uint64_t secure_user_id,
                       const GR_Template* tpl);
int32_t DeleteRegisterRecordById(int32_t featureID);
int32_t releaseAllTemplates();
int32_t flushAllTemplates();
// The matcher over the used slots in recent-use order (ids receives their
// slot numbers), or during enrolment the duplicate check: 0 on a match.
int32_t recognizeByPolicy(const uint8_t* buffer, int32_t* ids, int32_t* whichOneTemplate,
                          int32_t* whichOnePatch, int32_t* score, int32_t* isupdate);

// Frees every template and session and returns to the start state (tests).
void tfp_template_store_reset();
