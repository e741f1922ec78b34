// The second TA's enrolled fingers of the current user and the recognition
// policy.
#include "tfp_template_store.h"

#include <string.h>

#include "quillon_pack.h"
#include "tfp_crc.h"
#include "tfp_file.h"
#include "tfp_log.h"
#include "tfp_utils.h"

// Keeps the current user's fingers unpacked in memory, in step with a feature table and with item
// files that exist in a main and a backup copy. A load fills the slots and the recent-use list,
// recognition borrows the template pointers of used slots, and a flush packs changed templates
// back to storage. Enrolment reserves a slot, runs its images against the open register session
// and then turns the reservation into a used slot. The slot status ties these paths together: a
// load must have marked a slot empty before it can be reserved.
fp_register_record gFpRegisterRecords[TFP_SLOTS];
// Borrowed pointers: the slots own these templates. recognizeByPolicy rebuilds the array on each
// call, so its entries go stale as soon as a slot frees its template.
GR_Template* gNewTemplate[TFP_SLOTS];
int32_t gCurrTemplatCnts = 0;
quillonImage gRecognSrc;
int gLoadFeatureSuccess = -1;
FeatureTable_t* pFeatureTable = nullptr;
REGISTER_STANDARD* gRegisterSession = nullptr;
G_LEARN_Data* gLearnData = nullptr;
int32_t gcmd_id = 0;

namespace {

constexpr int kSide = 96;
// The image the recognition in hand computed its features from: learning
// must see it unchanged, whatever later preprocessing writes.
uint8_t gRecognImage[kSide * kSide];

// LoadRegistTemps drops a finger from the table only when both copies answer Content. Unavailable
// keeps it listed, and NoMemory ends the whole load, since it says nothing about the files.
enum class Copy { Ok, Content, Unavailable, NoMemory };

void free_slot_template(fp_register_record& r) {
  if (r.pTemplate) FreeTemplate(&r.pTemplate);
  r.pTemplate = nullptr;
}

// Reads one copy of an item and unpacks it.  Content: the copy is there and
// fails a check; Unavailable: it could not be opened or read whole.
Copy load_copy(int32_t user, const FeatureTable_item_t& item, int32_t isBak, GR_Template** out) {
  tfp_log("get_FeatureLength index %d", isBak);
  const int32_t size = get_FeatureLength(user, item.FeatureID, isBak);
  tfp_log("get_FeatureLength size= %d", size);
  if (size == -1) {
    tfp_log("Feature %d%s is destoried...", item.FeatureID, isBak ? "_bak" : "");
    return Copy::Unavailable;
  }
  // The size is checked before it is used for the allocation. A length outside the limits counts
  // as damage, not as a read failure, so it can contribute to the finger's removal.
  if (size < TFP_ITEM_MIN_BYTES || size > TFP_ITEM_MAX_BYTES) {
    tfp_log("Feature %d%s is destoried...", item.FeatureID, isBak ? "_bak" : "");
    return Copy::Content;
  }
  auto* buf = static_cast<uint8_t*>(tfp_malloc(size_t(size)));
  if (!buf) {
    tfp_log("tee malloc fail %d.", 298);
    return Copy::NoMemory;
  }
  Copy r = Copy::Ok;
  const int32_t got = load_FeatureItem(user, item.FeatureID, buf, uint32_t(size), isBak);
  // A short read is judged before the checksum, because a checksum over a partly filled buffer
  // would report damage where only the read failed.
  if (got != size) {
    r = Copy::Unavailable;
  } else if (crc_ccitt(buf, uint16_t(size)) != (isBak ? item.ItmeCrcBak16 : item.ItmeCrc16)) {
    r = Copy::Content;
  } else {
    const GR_UNUSUAL_U u = IncreaseTemplateData(buf, uint32_t(size), out);
    if (u == GR_NO_MEMORY)
      r = Copy::NoMemory;
    else if (u != GR_SUCCESS)
      r = Copy::Content;
  }
  tfp_free(buf);
  return r;
}

// Packs a template into new bytes: their length, 0 when it cannot be done.
uint32_t pack(const GR_Template* tpl, uint8_t** bytes) {
  *bytes = nullptr;
  const uint32_t len = GainReduceTemplateDataedLen(tpl);
  if (len == 0) return 0;
  auto* b = static_cast<uint8_t*>(tfp_malloc(len));
  if (!b) return 0;
  if (ReduceTemplateData(tpl, b) != GR_SUCCESS) {
    tfp_free(b);
    return 0;
  }
  *bytes = b;
  return len;
}

// Does nothing without a session, so it can be called on every exit path. The pointer is cleared
// when EndRegister fails, so that a later call does not use the old session again.
void end_register_session() {
  if (!gRegisterSession) return;
  GR_Template* tpl = nullptr;
  registerGainTemplate(gRegisterSession, &tpl);
  if (EndRegister(&gRegisterSession, &tpl) != GR_SUCCESS) gRegisterSession = nullptr;
}

}  // namespace

// Walks table and slots in parallel, item i filling slot i + 1. It returns -1 when the table
// cannot be loaded or memory runs out; in the second case earlier slots stay loaded and later ones
// keep their previous state. Damaged or unreadable fingers do not make it fail.
int32_t LoadRegistTemps(int32_t user_id) {
  tfp_log("LoadRegistTemps");
  if (load_FeatureTable(user_id) != 0) {
    tfp_log("load_FeatureTable failed!");
    return -1;
  }
  pFeatureTable = get_FeatureTable(user_id);
  for (int i = 0; i < TFP_SLOTS; ++i) {
    fp_register_record& rec = gFpRegisterRecords[i];
    FeatureTable_item_t& item = pFeatureTable->FeatureTable_item[i];
    rec.status = FPALGO_FEATURE_EMPTY;
    if (item.usedflag == 0) {
      tfp_log("FeatureTable_item index = %d,not used", i);
      free_slot_template(rec);
      continue;
    }
    GR_Template* tpl = nullptr;
    const Copy main = load_copy(user_id, item, 0, &tpl);
    Copy bak = Copy::Ok;
    // The backup is read only when the main copy is bad for a reason other than memory. With a
    // good main copy, bak keeps its starting Ok and plays no part below.
    if (main != Copy::Ok && main != Copy::NoMemory) bak = load_copy(user_id, item, 1, &tpl);
    if (main == Copy::NoMemory || (main != Copy::Ok && bak == Copy::NoMemory)) {
      free_slot_template(rec);
      return -1;
    }
    if (main != Copy::Ok && bak != Copy::Ok) {
      free_slot_template(rec);
      // One unreadable copy is enough to keep the finger: main Content with backup Unavailable
      // leaves usedflag set, while Content twice clears it.
      if (main == Copy::Content && bak == Copy::Content) {
        // Both copies are damaged: the finger leaves the table.
        item.usedflag = 0;
        if (update_FeatureTable(user_id, 0) != 0)
          tfp_log("LoadRegistTemps,update_FeatureTable failed in item %d,remove it from table\n",
                  i + 1);
        else
          tfp_log("LoadRegistTemps,CRC failed in item %d,remove it form table\n", i + 1);
      }
      // A copy that could not be read keeps the finger listed; its slot
      // stays empty until a later load reads it.
      continue;
    }
    rec.status = FPALGO_FEATURE_USED;
    rec.feature_id = item.FeatureID;
    rec.secure_user_id = item.secure_user_id;
    // The old template is freed only now, just before the new one takes its place; without this a
    // reload would leak one template per used slot.
    free_slot_template(rec);
    rec.pTemplate = tpl;
    addElemt(i + 1);
  }
  return 0;
}

void tfp_data_init(int32_t userId) {
  gLoadFeatureSuccess = init_fp_file(userId, "");
  if (gLoadFeatureSuccess != 0) {
    tfp_log("init_fp_file failed! %d", gLoadFeatureSuccess);
    return;
  }
  // LoadRegistTemps adds each loaded slot to this list, so it must be emptied first or slots of
  // the previous load would remain in it.
  memset(gIndexList, 0, sizeof gIndexList);
  LoadRegistTemps(userId);
  tfp_log("gLoadFeatureSuccess tfp_data_init!");
}

void tfp_reload_feature_table(int32_t userId, int32_t forceReload) {
  // Without force, a load happens only while the flag is -1, its value at start and after
  // tfp_template_store_reset.
  if (gLoadFeatureSuccess != -1 && forceReload != 1) return;
  gLoadFeatureSuccess = init_fp_file(userId, "system");
  if (gLoadFeatureSuccess != 0) {
    tfp_log("gLoadFeatureSuccess failed!");
  } else {
    memset(gIndexList, 0, sizeof gIndexList);
    LoadRegistTemps(userId);
  }
  tfp_log("gLoadFeatureSuccess[%d]!", gLoadFeatureSuccess);
}

// Reserves a slot but answers the table's cur_max_id, not a slot number; -1 means that no slot is
// free. A reservation already made is answered again, so repeated calls during one enrolment do
// not use up further slots.
int32_t getRegisterIndex() {
  const FeatureTable_t& t = g_feature_table;
  for (const auto& r : gFpRegisterRecords)
    if (r.status == FPALGO_FEATURE_REG_RESERVED && t.cur_max_id != -1) return t.cur_max_id;
  for (int i = 0; i < TFP_SLOTS; ++i) {
    fp_register_record& r = gFpRegisterRecords[i];
    // A listed finger whose files could not be read this time keeps its slot.
    if (r.status != FPALGO_FEATURE_EMPTY || t.FeatureTable_item[i].usedflag != 0) continue;
    r.status = FPALGO_FEATURE_REG_RESERVED;
    return t.cur_max_id;
  }
  return -1;
}

int32_t getRegisterFingerNum() {
  int32_t n = 0;
  for (const auto& r : gFpRegisterRecords)
    if (r.status == FPALGO_FEATURE_USED) ++n;
  return n;
}

// Answers a zero-based index whatever the slot's status. releaseAllTemplates leaves feature_id in
// place, so a released slot is still found, and an ID of 0 matches the first cleared slot.
int32_t get_FeatureIndexByID(int32_t featureID) {
  for (int i = 0; i < TFP_SLOTS; ++i)
    if (gFpRegisterRecords[i].feature_id == featureID) return i;
  return -1;
}

// Turns the reserved slot into a used one and writes its item file. Returns the slot number 1 to
// 5, 0 without a reservation or featureID, -130 without a session, and -131 when packing,
// unpacking or writing fails.
int32_t saveRegistTemp(int32_t* featureID, uint64_t secure_user_id, const char* itemName) {
  tfp_log("%s, featureID = %d", "saveRegistTemp", featureID ? *featureID : 0);
  tfp_log("%s, secure_user_id = %llu", "saveRegistTemp", (unsigned long long)secure_user_id);
  int k = -1;
  for (int i = 0; i < TFP_SLOTS && k < 0; ++i)
    if (gFpRegisterRecords[i].status == FPALGO_FEATURE_REG_RESERVED) k = i;
  int32_t result = 0;
  if (k < 0 || !featureID) {
    result = 0;
  } else if (!gRegisterSession) {
    tfp_log("why the RESERVED item,tempe_session==NULL!\n");
    result = -130;
  } else {
    GR_Template* session_tpl = nullptr;
    registerGainTemplate(gRegisterSession, &session_tpl);
    uint8_t* bytes = nullptr;
    const uint32_t len = pack(session_tpl, &bytes);
    GR_Template* mine = nullptr;
    // The session's template is packed and unpacked again to give the slot a template of its own,
    // which outlives the session ended below. The same bytes then go to the file.
    if (len == 0 || IncreaseTemplateData(bytes, len, &mine) != GR_SUCCESS) {
      tfp_log("save_FeatureItem Error!!");
      result = -131;
    } else {
      fp_register_record& slot = gFpRegisterRecords[k];
      free_slot_template(slot);
      slot.pTemplate = mine;
      end_register_session();
      *featureID = g_feature_table.cur_max_id;
      slot.status = FPALGO_FEATURE_USED;
      slot.secure_user_id = secure_user_id;
      slot.feature_id = *featureID;
      const int32_t w = save_FeatureItem(g_feature_table.userid, k, *featureID, secure_user_id,
                                         itemName, bytes, len);
      if (w == int32_t(len)) {
        result = k + 1;
      } else {
        tfp_log("save_FeatureItem Error!!");
        result = -131;
      }
    }
    tfp_free(bytes);
  }
  // Covers the paths that failed before the slot was filled, so no session stays open after a save
  // attempt.
  end_register_session();
  return result;
}

int32_t updateTemplate(int32_t featureID, int32_t featureIndex, uint64_t secure_user_id,
                       const GR_Template* tpl) {
  uint8_t* bytes = nullptr;
  const uint32_t len = pack(tpl, &bytes);
  // No addresses leave the TA.
  tfp_log("gFpRegisterRecords[%p]", (void*)nullptr);
  if (len == 0) return -1;
  // Success means that the whole packed length was written; a shorter count is a failure.
  const int32_t w = update_FeatureItem(g_feature_table.userid, featureIndex, featureID,
                                       secure_user_id, "tessmark", bytes, len);
  tfp_free(bytes);
  return w == int32_t(len) ? 0 : -1;
}

// Clears the slot in memory only. The table, the files and the recent-use list are not touched
// here; recognizeByPolicy passes over a listed slot that is no longer used.
int32_t DeleteRegisterRecordById(int32_t featureID) {
  const int i = get_FeatureIndexByID(featureID);
  if (i < 0) return -1;
  fp_register_record& r = gFpRegisterRecords[i];
  r.secure_user_id = 0;
  r.feature_id = 0;
  free_slot_template(r);
  r.needUpdate = 0;
  r.status = FPALGO_FEATURE_EMPTY;
  return 0;
}

int32_t releaseAllTemplates() {
  for (int i = 0; i < TFP_SLOTS; ++i) {
    fp_register_record& r = gFpRegisterRecords[i];
    tfp_log("releaseAllTemplates: gFpRegisterRecords[%d].status = %d", i, r.status);
    tfp_log("releaseAllTemplates: gFpRegisterRecords[%d].needUpdate = %d", i, r.needUpdate);
    // Reserved slots are left alone. Changed templates are dropped without being written, so
    // flushAllTemplates has to run first if the changes are to be kept.
    if (r.status != FPALGO_FEATURE_USED) continue;
    r.status = FPALGO_FEATURE_EMPTY;
    free_slot_template(r);
    deleteElemt(i + 1);
  }
  return 0;
}

int32_t flushAllTemplates() {
  int32_t result = 0;
  for (int i = 0; i < TFP_SLOTS; ++i) {
    fp_register_record& r = gFpRegisterRecords[i];
    tfp_log("flushAllTemplates: gFpRegisterRecords[%d].status = %d", i, r.status);
    tfp_log("flushAllTemplates: gFpRegisterRecords[%d].needUpdate = %d", i, r.needUpdate);
    if (r.status != FPALGO_FEATURE_USED || !r.needUpdate) continue;
    // A failed write makes the final result -1, but the remaining slots are still written.
    if (updateTemplate(r.feature_id, i, r.secure_user_id, r.pTemplate) != 0) result = -1;
    r.needUpdate = 0;
  }
  return result;
}

int32_t recognizeByPolicy(const uint8_t* buffer, int32_t* ids, int32_t* whichOneTemplate,
                          int32_t* whichOnePatch, int32_t* score, int32_t* isupdate) {
  memset(gNewTemplate, 0, sizeof gNewTemplate);
  int32_t n = 0;
  for (int p = 0; p < TFP_INDEX_LIST_SIZE; ++p) {
    const int32_t s = gIndexList[p];
    if (s == 0) break;
    // Unused slots are skipped, so candidates are packed without gaps and ids maps each position
    // back to its slot. With the list 3, 1, 0 and slot 3 empty, the only candidate is slot 1 and
    // ids[0] is 1. The array has five places, so the list must not name more used slots than that.
    if (s < 1 || s > TFP_SLOTS || gFpRegisterRecords[s - 1].status != FPALGO_FEATURE_USED) continue;
    gNewTemplate[n] = gFpRegisterRecords[s - 1].pTemplate;
    if (ids) ids[n] = s;
    ++n;
  }
  gCurrTemplatCnts = n;

  // The caller's buffer must hold 96 * 96 = 9216 bytes.
  if (buffer) memcpy(gRecognImage, buffer, sizeof gRecognImage);
  memset(&gRecognSrc, 0, sizeof gRecognSrc);
  gRecognSrc.buffer = buffer ? gRecognImage : nullptr;
  gRecognSrc.layout = {kSide, kSide, 8, 1, 0};
  gRecognSrc.ability = 1;
  gRecognSrc.CT = 1;

  uint64_t t0 = tfp_get_uptime();
  const bool enrol = gcmd_id == TFP_CMD_REGISTER;
  if (enrol) {
    quillon_Reg_ComputeFtr(&gRecognSrc, gRegisterSession);
  } else {
    // The previous recognition is ended before a new one begins. The new one stays open after
    // return, so that learning can still use its features.
    if (gLearnData) EndRecognition(&gLearnData);
    gLearnData = beginRecognition();
    quillon_Rec_ComputeFtr(&gRecognSrc, gLearnData);
  }
  tfp_log("TFP_ALGO_T ComputeFtr time = %dms", int(tfp_get_uptime() - t0));
  // This test comes after the features are computed, because the first enrolment has no templates
  // to compare with but its session still needs the image.
  if (n == 0) return -1;

  t0 = tfp_get_uptime();
  if (enrol)
    rec_registerImage(gRegisterSession ? gRegisterSession->pFpFtr : nullptr, gNewTemplate,
                      uint32_t(n), whichOneTemplate, whichOnePatch, score, isupdate, 13);
  else
    quillonRecognition(gLearnData ? gLearnData->pFpFtr : nullptr,
                       gLearnData ? gLearnData->pMatchInfor : nullptr, gNewTemplate, uint32_t(n),
                       whichOneTemplate, whichOnePatch, score, isupdate);
  tfp_log("TFP_ALGO_T Reg or Rec time = %dms", int(tfp_get_uptime() - t0));
  tfp_log("recognizeByPolicy end :TemplateIdx[%d], whichPatch[%d], score[%d], update[%d]",
          whichOneTemplate ? *whichOneTemplate : -1, whichOnePatch ? *whichOnePatch : -1,
          score ? *score : 0, isupdate ? *isupdate : -1);
  // A match needs a score of at least 1; a caller that passes no score gets -1 even when the
  // matcher found something.
  return score && *score >= 1 ? 0 : -1;
}

void tfp_template_store_reset() {
  for (auto& r : gFpRegisterRecords) {
    free_slot_template(r);
    // The template is freed before the record is overwritten, or its pointer would be lost. The
    // new status is NOT_INIT, not EMPTY, so getRegisterIndex finds no free slot until the next
    // load.
    r = fp_register_record{};
  }
  memset(gNewTemplate, 0, sizeof gNewTemplate);
  gCurrTemplatCnts = 0;
  memset(&gRecognSrc, 0, sizeof gRecognSrc);
  gLoadFeatureSuccess = -1;
  pFeatureTable = nullptr;
  end_register_session();
  if (gLearnData) EndRecognition(&gLearnData);
  gLearnData = nullptr;
  gcmd_id = 0;
  tfp_index_list_reset();
}
