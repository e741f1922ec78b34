// Recognition and template update commands of the second TA: the match of
// the captured frame against the current user's fingers, with the signed
// authentication token, and the learning of the matched image into the
// finger's template.
#include <string.h>

#include "quillon_interface.h"
#include "quillon_preprocess.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_file.h"
#include "tfp_index_list.h"
#include "tfp_log.h"
#include "tfp_template_store.h"
#include "tfp_utils.h"

Recognize_Info_t gRecogResult = {-1, -1, 0, -1};
uint32_t gRecognizeCount = 0;
uint64_t gLastRecognizeTimetamp = 0;
int32_t gLastRecognizeIndex = 0;

namespace {

constexpr uint32_t kRecognizeDumpMax = 7000;
constexpr uint32_t kRecognizeCrossStripDumpMax = 1000;
constexpr int32_t kScoreCap = 255;
constexpr uint64_t kClockFailed = ~uint64_t(0);
// authenticator_type 2 (fingerprint) as the token stores it: big-endian.
constexpr uint32_t kFingerprintTypeBe = 0x02000000u;
constexpr uint32_t kKeyRoom = 32;

constexpr Recognize_Info_t kNoRecognition = {-1, -1, 0, -1};

uint16_t* frame_words() { return reinterpret_cast<uint16_t*>(gImageBuffer); }

int32_t table_user() { return pFeatureTable ? pFeatureTable->userid : 0; }

// The HMAC of the token's signed bytes under the keymaster's key into its
// hmac: true on success.  A failure leaves an all-zero hmac, never an old
// MAC that could pass for this token.
bool sign_token(hw_auth_token_t* token) {
  uint8_t key[kKeyRoom];
  uint32_t key_length = kKeyRoom;
  memset(key, 0, sizeof key);
  uint8_t bytes[HW_AUTH_TOKEN_SIZE];
  hw_auth_token_pack(token, bytes);
  uint8_t mac[HW_AUTH_TOKEN_HMAC_SIZE] = {};
  bool ok = false;
  if (fp_ta_get_hmac_key(key, &key_length) != 0) {
    tfp_log("get_hmac_key failed!");
  } else if (fp_hmac_sha256(bytes, HW_AUTH_TOKEN_SIGNED_SIZE, key, key_length, mac) != 0) {
    tfp_log("hmac_sha256 failed!");
  } else {
    ok = true;
  }
  memset(key, 0, sizeof key);
  if (!ok) memset(mac, 0, sizeof mac);
  memcpy(token->hmac, mac, sizeof mac);
  return ok;
}

}  // namespace

void tfp_recognize_rsp_pack(const tfp_cmd_recognize_rsp_data_t* r, rsp_cmd* rsp) {
  tfp_set_rsp_word(rsp, 0, uint32_t(r->recognizeIndex));
  tfp_set_rsp_word(rsp, 1, uint32_t(r->recognizeScore));
  tfp_set_rsp_word(rsp, 2, r->recognizeID);
  tfp_set_rsp_word(rsp, 3, uint32_t(r->recognizeFlag));
  hw_auth_token_pack(&r->token, rsp->data + TFP_RECOGNIZE_TOKEN_AT);
  memset(rsp->data + TFP_RECOGNIZE_TOKEN_AT + HW_AUTH_TOKEN_SIZE, 0,
         TFP_RECOGNIZE_IMAGE_AT - TFP_RECOGNIZE_TOKEN_AT - HW_AUTH_TOKEN_SIZE);
  tfp_set_rsp_word(rsp, TFP_RECOGNIZE_IMAGE_AT / 4, uint32_t(r->tfp_image.result));
}

void tfp_end_recognition_session() {
  if (gLearnData) EndRecognition(&gLearnData);
  gLearnData = nullptr;
  // Nothing is left to learn from.
  gLastRecognizeIndex = 0;
}

void tfp_cmd_recognize(send_cmd*, rsp_cmd* rsp) {
  tfp_cmd_recognize_rsp_data_t out = {};
  tfp_log("TFP_NZ: FP_REQUEST_RECOGNIZE");
  const uint64_t t_start = tfp_get_uptime();
  tfp_reload_feature_table(table_user(), 0);

  const bool dumps = tfp_image_dumps_on();
  if (dumps)
    tfp_dump_frame("Rec_PreCrossStrip", gImageBuffer, &gRecognizeCount, kRecognizeDumpMax, true);
  auto* copy = static_cast<uint8_t*>(tfp_malloc(TFP_IMAGE_BUFFER_BYTES));
  int32_t noisy = 0;
  if (!copy) {
    // Without room for the kept frame the re-read cannot run.
    tfp_log("tee malloc fail %d.", 10);
    out.recognizeFlag = DE_FAILED;
  } else if (tfp_cross_strip_reread(copy, &noisy) != 0) {
    out.recognizeFlag = DE_FAILED;
  }
  if (dumps && noisy && copy)
    tfp_dump_frame("Rec_isNoise", copy, &gRecognizeCount, kRecognizeDumpMax, false);
  if (dumps)
    tfp_dump_frame("Rec_CrossStrip", gImageBuffer, &gRecognizeCount, kRecognizeCrossStripDumpMax,
                   true);

  const uint64_t t0 = tfp_get_uptime();
  preProcess(frame_words(), int32_t(TFP_IMAGE_BUFFER_BYTES), &gBgImg.caliPara, 1, &gBgImg.calType,
             700);
  tfp_log("TFP_ALGO_T preProcess time = %dms", int(tfp_get_uptime() - t0));
  uint8_t* image = tfp_choose_image();
  tfp_free(copy);

  int32_t ids[TFP_SLOTS] = {};
  int32_t which = -1, patch = -1, score = 0, isupdate = -1;
  gcmd_id = FP_REQUEST_RECOGNIZE;
  recognizeByPolicy(image, ids, &which, &patch, &score, &isupdate);
  out.tfp_image.result = score;
  // A match must name one of the candidates handed in.
  const bool matched = score > 0 && which >= 0 && which < gCurrTemplatCnts && which < TFP_SLOTS;

  if (!matched) {
    out.recognizeScore = -1;
    gRecogResult = kNoRecognition;
    if (dumps)
      tfp_dump_image("auth", "failed", "auth_failed", "", image, &gRecognizeCount,
                     kRecognizeDumpMax);
    tfp_end_recognition_session();
  } else {
    if (dumps)
      tfp_dump_image("auth", "succeed", "auth_succee", "", image, &gRecognizeCount,
                     kRecognizeDumpMax);
    gRecogResult = {which, patch, score, isupdate};
    const int32_t slot = ids[which];
    const fp_register_record& rec = gFpRegisterRecords[slot - 1];
    out.recognizeIndex = slot;
    gLastIndex = slot;
    resortIndexList();
    gLastRecognizeIndex = slot;
    out.recognizeScore = score >= kScoreCap ? kScoreCap : score;
    out.recognizeID = uint32_t(rec.feature_id);

    const uint64_t now = tfp_get_uptime();
    const bool clock_ok = now != kClockFailed;
    g_hw_auth_token.timestamp = tfp_htobe64(now);
    g_hw_auth_token.user_id = rec.secure_user_id;
    g_hw_auth_token.authenticator_type = kFingerprintTypeBe;
    // A match whose time is unknown opens no identify window.
    gLastRecognizeTimetamp = clock_ok ? now : 0;

    // A token is signed only for a finger capture that no token has been
    // signed for yet.
    bool signed_ok = false;
    if (gImageSignable == 1 && clock_ok) {
      signed_ok = sign_token(&g_hw_auth_token);
      if (signed_ok) gImageSignable = 0;
    } else {
      memset(g_hw_auth_token.hmac, 0, sizeof g_hw_auth_token.hmac);
    }
    if (!signed_ok) out.recognizeFlag = DE_FAILED;
    out.token = g_hw_auth_token;
  }
  tfp_log("TFP_ALGO_T Index = %d, Verify all time = %dms", out.recognizeIndex,
          int(tfp_get_uptime() - t_start));
  tfp_recognize_rsp_pack(&out, rsp);
}

void tfp_cmd_update_template(send_cmd* cmd, rsp_cmd* rsp) {
  if (gRecogResult.isUpdate < 0) {
    tfp_log("Update terminated by some reason! \n");
    return;
  }
  const int32_t idx = cmd->data[0];
  tfp_log("TFP_HS: FP_REQUEST_UPDATE_TEMPLATE, idx = %d, gCurrTemplatCnts[%d]", idx,
          gCurrTemplatCnts);
  const int32_t which = gRecogResult.whichOneTemplate;
  // Only the slot the last recognition answered learns, and only from the
  // candidate that is still that slot's template.
  const bool learnable = idx >= 1 && idx <= TFP_SLOTS && gLearnData &&
                         idx == gLastRecognizeIndex &&
                         gFpRegisterRecords[idx - 1].status == FPALGO_FEATURE_USED && which >= 0 &&
                         which < TFP_SLOTS &&
                         gNewTemplate[which] == gFpRegisterRecords[idx - 1].pTemplate;
  if (learnable) {
    tfp_log("quillonLearn: index[%d] , g_whichOnePatch[%d], g_update[%d]", which,
            gRecogResult.whichOnePatch, gRecogResult.isUpdate);
    uint64_t t0 = tfp_get_uptime();
    quillonLearn(&gRecognSrc, gLearnData->pFpFtr, gLearnData->pMatchInfor, gNewTemplate, which,
                 gRecogResult.whichOnePatch, gRecogResult.isUpdate);
    tfp_log("TFP_ALGO_T quillonLearn time = %dms", int(tfp_get_uptime() - t0));
    if (gRecogResult.isUpdate >= 0) {
      fp_register_record& rec = gFpRegisterRecords[idx - 1];
      rec.pTemplate = gNewTemplate[which];
      t0 = tfp_get_uptime();
      if (updateTemplate(rec.feature_id, idx - 1, rec.secure_user_id, rec.pTemplate) != 0)
        tfp_set_rsp_word(rsp, 0, uint32_t(-131));
      tfp_log("TFP_ALGO_T updateTemplate time = %dms", int(tfp_get_uptime() - t0));
      gRecogResult.isUpdate = -1;
    }
  }
  tfp_end_recognition_session();
}

void tfp_recognize_reset() {
  tfp_end_recognition_session();
  gRecogResult = kNoRecognition;
  gRecognizeCount = 0;
  gLastRecognizeTimetamp = 0;
  gLastRecognizeIndex = 0;
}
