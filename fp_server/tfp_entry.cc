// Entry points of the second TA: the three exports, request routing by class
// and the payment queries, which are answered here from the template slots
// and the last match without going through the command dispatcher.
#include "tfp_entry.h"

#include <string.h>

#include "kx_sys.h"
#include "tfp_commands.h"
#include "tfp_crypto.h"
#include "tfp_log.h"
#include "tfp_template_store.h"

// Receives each call to the TA through kx_pf_fp_invoke_command and picks a handler from head1 and
// head2 of the parameter block. Fingerprint requests are unpacked from the caller's buffer, run by
// the command handler into temp_buffer and packed back over the request, so kx_pf_fp_init must
// have allocated temp_buffer first. Payment queries need no temp_buffer: they read the last match
// and the register records while the identify window is open, or list the used slots. The exports
// return 0 in every case, so a caller learns of a missing answer from the length in the parameter
// block.
rsp_cmd* temp_buffer = nullptr;

namespace {

// Reading byte by byte needs no alignment and gives the same value on any host; each byte is
// widened before its shift so that the top byte cannot overflow a signed int.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr char kSensorVersion[] = "FP_TEST_V0.1";
constexpr char kSensorName[] = "QUORVEL_TEST";

}  // namespace

// ---- serialisers -----------------------------------------------------------

void send_cmd_pack(const send_cmd* cmd, uint8_t out[TFP_REQ_BYTES]) {
  // The command id takes bytes 0 to 3 and the data starts at byte 4; send_cmd_unpack relies on the
  // same split.
  put_le32(out, cmd->cmd_id);
  memcpy(out + 4, cmd->data, TFP_REQ_DATA_BYTES);
}

void send_cmd_unpack(const uint8_t in[TFP_REQ_BYTES], send_cmd* cmd) {
  cmd->cmd_id = get_le32(in);
  memcpy(cmd->data, in + 4, TFP_REQ_DATA_BYTES);
}

void rsp_cmd_pack(const rsp_cmd* rsp, uint8_t out[TFP_RSP_BYTES]) {
  memcpy(out, rsp->data, TFP_RSP_BYTES);
}

void rsp_cmd_unpack(const uint8_t in[TFP_RSP_BYTES], rsp_cmd* rsp) {
  memcpy(rsp->data, in, TFP_RSP_BYTES);
}

void wechat_fp_identify_result_pack(const wechat_fp_identify_result_t* r,
                                    uint8_t out[WECHAT_RESULT_BYTES]) {
  // The three fields sit at fixed offsets 0, 32 and 161, which the unpack function below repeats;
  // a change to one has to be made in both.
  memcpy(out, r->fid, sizeof r->fid);
  memcpy(out + 32, r->sensor_version, sizeof r->sensor_version);
  memcpy(out + 161, r->sensor_name, sizeof r->sensor_name);
}

void wechat_fp_identify_result_unpack(const uint8_t in[WECHAT_RESULT_BYTES],
                                      wechat_fp_identify_result_t* r) {
  memcpy(r->fid, in, sizeof r->fid);
  memcpy(r->sensor_version, in + 32, sizeof r->sensor_version);
  memcpy(r->sensor_name, in + 161, sizeof r->sensor_name);
}

// ---- identify window -------------------------------------------------------

bool tfp_identify_window_open() {
  // 0 means no match since start-up or since the window was closed; all
  // ones is a failed clock read, which never opens it.
  const uint64_t stamp = gLastRecognizeTimetamp;
  if (stamp == 0 || stamp == ~uint64_t(0)) return false;
  // gLastIndex counts slots from 1, so 0 or a value above TFP_SLOTS names no record.
  // getLastIdentifyIdToIFAA indexes the records with it and depends on this check.
  if (gLastIndex < 1 || gLastIndex > TFP_SLOTS) return false;
  const uint64_t now = fp_get_uptime();
  if (now == ~uint64_t(0)) return false;
  // The subtraction is unsigned: a clock reading earlier than the stamp wraps to a huge difference
  // and the window counts as closed.
  return now - stamp <= TFP_IDENTIFY_WINDOW_MS;
}

// Clearing the stamp alone is enough, since tfp_identify_window_open tests it before anything
// else; gLastIndex keeps its value.
void tfp_close_identify_window() { gLastRecognizeTimetamp = 0; }

// ---- payment queries -------------------------------------------------------

int getLastIdentifyIdToIFAA(uint8_t finger_id[4], uint32_t* id_len) {
  if (!tfp_identify_window_open()) {
    *id_len = 0;
    return -1;
  }
  // The index is turned from 1-based to 0-based: a last match of 3 reads record 2.
  const int32_t id = gFpRegisterRecords[gLastIndex - 1].feature_id;
  put_le32(finger_id, uint32_t(id));
  *id_len = 4;
  tfp_log("halvek getLastIdentifyIdToIFAA:id = [%d] len = [%d]\n", id, 4);
  return 0;
}

// Each used slot adds a little-endian length word of 4 followed by its feature id, so id 7 is
// written as 04 00 00 00 07 00 00 00. Unused slots leave no gap. Nothing here checks the room, so
// the caller must pass a list that holds an entry for every slot.
int getCurFeatureTableToIFAA(uint8_t* finger_id_list, uint32_t* id_list_len) {
  uint32_t offset = 0;
  for (int i = 0; i < TFP_SLOTS; ++i) {
    const fp_register_record& r = gFpRegisterRecords[i];
    if (r.status != FPALGO_FEATURE_USED) continue;
    put_le32(finger_id_list + offset, 4);
    put_le32(finger_id_list + offset + 4, uint32_t(r.feature_id));
    offset += IFAA_ID_ENTRY_BYTES;
    tfp_log("halvek: index(%d) offset %d, fingerIDSize %d, fingerID %d\n", i, int(offset), 4,
            r.feature_id);
  }
  *id_list_len = offset;
  tfp_log("halvek: id list len %d\n", int(offset));
  return 0;
}

int ifaa_fp_ta_get_last_identify_id(void* finger_id, uint32_t* id_len, uint32_t room) {
  kx_sys_log("fp ta InvokeCmd === 2");
  // The answer is built aside and copied only when the caller's buffer
  // holds it.
  uint8_t id[4] = {0, 0, 0, 0};
  uint32_t len = 0;
  getLastIdentifyIdToIFAA(id, &len);
  // An id that does not fit is dropped whole: with a room of 3 the caller gets length 0 and an
  // untouched buffer.
  if (len > 0 && (!finger_id || room < len)) len = 0;
  if (len > 0) memcpy(finger_id, id, len);
  *id_len = len;
  return 0;
}

int ifaa_fp_ta_get_id_list(void* finger_id_list, uint32_t* id_list_len, uint32_t room) {
  kx_sys_log("fp ta InvokeCmd === 3\n");
  uint8_t list[IFAA_ID_LIST_MAX_BYTES] = {};
  uint32_t len = 0;
  getCurFeatureTableToIFAA(list, &len);
  // The list is handed over complete or not at all; a shortened list could not be told from a full
  // one.
  if (len > 0 && (!finger_id_list || room < len)) len = 0;
  if (len > 0) memcpy(finger_id_list, list, len);
  *id_list_len = len;
  return 0;
}

int wechat_fp_ta_get_last_identify_id(void* last_identify_result,
                                      uint32_t* last_identify_result_len, uint32_t room) {
  kx_sys_log("fp ta InvokeCmd === 4");
  uint8_t id[4] = {0, 0, 0, 0};
  uint32_t id_len = 0;
  getLastIdentifyIdToIFAA(id, &id_len);
  if (!last_identify_result_len) return 0;
  if (!last_identify_result || room < WECHAT_RESULT_BYTES) {
    *last_identify_result_len = 0;
    kx_sys_log("%s, wrong param", "wechat_fp_ta_get_last_identify_id");
    kx_sys_log("*last_identify_result_len = %d\n", int(*last_identify_result_len));
    return 0;
  }
  wechat_fp_identify_result_t r;
  memset(&r, 0, sizeof r);
  // Without an open window fid stays all zero, but the result is still sent at full length with
  // the sensor strings.
  if (id_len == 4) memcpy(r.fid, id, 4);
  // sizeof counts the terminating zero, so 13 bytes are copied for the version; the memset above
  // has already cleared the rest of the field.
  memcpy(r.sensor_version, kSensorVersion, sizeof kSensorVersion);
  memcpy(r.sensor_name, kSensorName, sizeof kSensorName);
  uint8_t out[WECHAT_RESULT_BYTES];
  wechat_fp_identify_result_pack(&r, out);
  memcpy(last_identify_result, out, sizeof out);
  *last_identify_result_len = WECHAT_RESULT_BYTES;
  kx_sys_log("*last_identify_result_len = %d\n", int(WECHAT_RESULT_BYTES));
  return 0;
}

// ---- fingerprint requests --------------------------------------------------

int fp_ta_invoke_cmd_entry_point(void* buffer, uint32_t* buff_len, uint32_t room) {
  // The request is read once into the TA's own memory; a buffer that cannot
  // hold a whole request, or a TA without its reply buffer, gets no answer.
  if (!buffer || room < TFP_REQ_BYTES || !temp_buffer) {
    *buff_len = 0;
    return 0;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The reply buffer is shared by all requests, so it is cleared to keep an earlier answer from
  // showing through where the handler writes nothing.
  memset(temp_buffer, 0, sizeof *temp_buffer);
  send_cmd cmd;
  send_cmd_unpack(bytes, &cmd);
  tfp_trustzone_cmd_handler(&cmd, TFP_REQ_DATA_BYTES, temp_buffer, TFP_RSP_BYTES);
  // The reply overwrites the request in the same buffer, which works because the request was
  // copied into cmd beforehand.
  rsp_cmd_pack(temp_buffer, bytes);
  *buff_len = TFP_RSP_BYTES;
  return 0;
}

extern "C" int kx_pf_fp_init(void) {
  // A repeated init keeps the buffer it already has. A failed allocation is not reported in the
  // return value; later fingerprint requests then answer with length 0.
  if (!temp_buffer) temp_buffer = static_cast<rsp_cmd*>(kx_sys_malloc(sizeof(rsp_cmd)));
  if (temp_buffer) kx_sys_log("kx_pf_fp_init success!\n");
  return 0;
}

extern "C" int kx_pf_fp_reset(void) {
  kx_sys_free(temp_buffer);
  // With the pointer cleared, requests after a reset get length 0 instead of using freed memory,
  // and the next init allocates again.
  temp_buffer = nullptr;
  kx_sys_log("kx_pf_fp_reset success!\n");
  return 0;
}

extern "C" int kx_pf_fp_invoke_command(tarnwick_param_t* param, void* data, uint32_t data_length) {
  // The first word is shown only when the buffer holds it.
  const uint32_t first =
      data && data_length >= 4 ? get_le32(static_cast<const uint8_t*>(data)) : 0;
  kx_sys_log("PARMMETER IN: data = 0x%08x  data_length = %d\n", first, int(data_length));
  if (!param) return 0;
  kx_sys_log("%s %x %d\n", "kx_pf_fp_invoke_command", param->head1, int(param->head2));
  // A null buffer counts as having no room, whatever length came with it, so the handlers need
  // only compare sizes.
  const uint32_t room = data ? data_length : 0;
  // A combination that matches no branch, or a head3 other than 0 here, leaves param->len and the
  // buffer as they came in.
  if (param->head1 == 0 && param->head2 == 0) {
    if (param->head3 == 0) fp_ta_invoke_cmd_entry_point(data, &param->len, room);
  } else if (param->head1 == 1 && param->head2 == 132) {
    ifaa_fp_ta_get_last_identify_id(data, &param->len, room);
  } else if (param->head1 == 2 && param->head2 == 130) {
    ifaa_fp_ta_get_id_list(data, &param->len, room);
  } else if (param->head1 == 2 && param->head2 == 150) {
    wechat_fp_ta_get_last_identify_id(data, &param->len, room);
  }
  return 0;
}
