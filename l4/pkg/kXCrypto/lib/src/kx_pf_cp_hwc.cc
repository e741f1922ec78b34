// Hardware crypto client.

#include "kx_pf_cp_hwc.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "log_msg.h"

// The prefix is pasted onto fmt at compile time, so fmt must be a string literal. The ## before
// __VA_ARGS__ drops the comma when a call passes no arguments. Because this is a macro, __LINE__
// and __func__ name the place that logs.
#define HWC_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "kx_pf_cp_hwc", __LINE__, __func__, ##__VA_ARGS__)
#define HWC_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "kx_pf_cp_hwc", __LINE__, __func__, ##__VA_ARGS__)

namespace {

// Operation codes for word 0 of a request. The words that follow depend on the code: open sends
// {1, cls, act}, ioctl sends {2, session, cmd} and close sends {3, session}.
constexpr uint32_t kOpOpen = 1;
constexpr uint32_t kOpIoctl = 2;
constexpr uint32_t kOpClose = 3;
// Bytes ahead of a record's data: the 32-bit tag and the 32-bit length. The length field counts
// the data alone, without these 8 bytes.
constexpr uint32_t kRecordHeader = 8;

// Stores the value byte by byte because records are not padded. After a record with 5 data bytes
// the next header starts at offset 13, where a direct 32-bit store would be misaligned. It also
// fixes the byte order as little endian: 0x201 becomes 01 02 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Counterpart of put_le32 for result headers, which can start at odd offsets for the same reason.
// Each byte is widened before the shift, so that the top byte is not shifted into the sign bit of
// an int.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One parameter record to write.  A record without data reserves its length
// (room for an output, or a length request).
struct In {
  uint32_t tag;
  const uint8_t* data;
  uint32_t len;
  uint32_t value;  // for 32-bit parameters (data == nullptr, len == 4, word)
  // Tells a 32-bit parameter from a reserved area of 4 bytes. Both have null data and len 4, so
  // without this flag put_records could not know whether value has to be written.
  bool word;
};

In rec(uint32_t tag, const uint8_t* data, uint32_t len) { return In{tag, data, len, 0, false}; }
// Only the header of such a record is written. The announced bytes still count towards the 32 KB
// limit and move the next record along.
In room(uint32_t tag, uint32_t len) { return In{tag, nullptr, len, 0, false}; }
In word(uint32_t tag, uint32_t value) { return In{tag, nullptr, 4, value, true}; }

// One result record to read: its tag, whether its bytes come reversed, the
// caller's buffer and room.
struct Out {
  uint32_t tag;
  bool reversed;
  uint8_t* data;
  // Points at the caller's own variable: its room is read from here and the result's length is
  // written back to the same place.
  uint32_t* len;
};

Out data_out(uint8_t* data, uint32_t* len) { return Out{KX_HWC_TAG_DATA, false, data, len}; }

// Writes the records back to back from offset 0; -1 when they do not fit the
// shared buffer (nothing is sent then).
int put_records(uint8_t* buf, std::initializer_list<In> ins) {
  // Summed in 64 bits so that a huge length cannot wrap. With 32 bits, a length of 0xFFFFFFF8 plus
  // the header would come to 0 and pass the check.
  uint64_t total = 0;
  for (const In& in : ins) total += kRecordHeader + uint64_t{in.len};
  // The total may equal the buffer size, so a single record can carry up to 0x7FF8 (32760) data
  // bytes. The check comes before the first write, so a rejected request leaves the buffer as it
  // was.
  if (total > KX_HWC_BUFFER_SIZE) return -1;
  uint32_t pos = 0;
  for (const In& in : ins) {
    put_le32(buf + pos, in.tag);
    put_le32(buf + pos + 4, in.len);
    // A word has to be tested for first, since its data pointer is null as well and it would
    // otherwise be treated as a reserved area. The copy is skipped for null data or zero length,
    // and the record then consists of its header and whatever bytes the buffer already held there.
    if (in.word)
      put_le32(buf + pos + 8, in.value);
    else if (in.data != nullptr && in.len > 0)
      std::memcpy(buf + pos + 8, in.data, in.len);
    pos += kRecordHeader + in.len;
  }
  return 0;
}

// Reads one result record at *pos.  The record must have the expected tag,
// lie inside the shared buffer and fit the caller's room, which is replaced
// by its length.
int get_record(const uint8_t* buf, uint32_t* pos, const Out& out) {
  // A null length pointer means that there is no known room, so the record is refused even if data
  // is valid.
  if (out.len == nullptr) return -1;
  // The header itself must fit, so the last allowed position is 0x7FF8. This also keeps the
  // subtraction in the length check below from wrapping. After a record that filled the buffer,
  // *pos is 0x8000 and a further read fails here.
  if (*pos > KX_HWC_BUFFER_SIZE - kRecordHeader) return -1;
  uint32_t tag = get_le32(buf + *pos);
  // Copied into a local once; the checks and the copy below use this value and do not read the
  // shared word again.
  uint32_t len = get_le32(buf + *pos + 4);
  // Records are matched by position, not searched for: a record with another tag is an error and
  // is not skipped.
  if (tag != out.tag) return -1;
  // Compares with the space left after the header instead of adding to len, which could overflow.
  // At *pos 0x7FF8 only an empty record passes; at 0 up to 0x7FF8 bytes do.
  if (len > KX_HWC_BUFFER_SIZE - kRecordHeader - *pos) return -1;
  // Tested before the caller's length is replaced, so a result that is too long leaves both the
  // length and the data untouched.
  if (len > *out.len) return -1;
  *out.len = len;
  const uint8_t* src = buf + *pos + kRecordHeader;
  // With null data the length is still reported and the record is still stepped over, so the
  // records after it can be read.
  if (out.data != nullptr) {
    if (out.reversed) {
      // Turns the byte order round while copying: 01 02 03 in the buffer becomes 03 02 01 for the
      // caller. An empty record skips the loop, so len - 1 is not evaluated for zero.
      for (uint32_t i = 0; i < len; ++i) out.data[i] = src[len - 1 - i];
    } else if (len > 0) {
      std::memcpy(out.data, src, len);
    }
  }
  *pos += kRecordHeader + len;
  return 0;
}

// Sends one command on the context's session.  0, -1 no gate, -2 the server
// could not be reached or refused the request, or the engine's non-zero
// result word.
int hwc_ioctl(kx_pf_cp_hwc_context* ctx, uint32_t cmd) {
  HWC_LOGD("__ioctl start !!!\n");
  // The gate is looked up for each request and not kept in the context. It comes from the
  // program's initial capabilities, so there is nothing to release afterwards.
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_crypto");
  if (l4_is_invalid_cap(gate)) {
    HWC_LOGE("can't get TZ_crypto capability !!!\n");
    return -1;
  }
  uint32_t* mr = l4_utcb_mr();
  mr[0] = kOpIoctl;
  mr[1] = ctx->session;
  mr[2] = cmd;
  // Sends three words and no items under label 0. L4_IPC_NEVER sets no timeout, so the caller
  // blocks until the server answers or the IPC fails.
  l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, 3, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0) {
    HWC_LOGE("call TZ_crypto server failed !!!\n");
    return -2;
  }
  HWC_LOGD("__ioctl[1] ssid=%d !!!\n", int(ctx->session));
  uint32_t result = l4_msgtag_words(tag) > 0 ? mr[0] : 0;
  HWC_LOGD("__ioctl[2] ssid=%d !!!\n", int(ctx->session));
  HWC_LOGD("__ioctl finish !!!\n");
  // Makes a failure negative in every case: 0xFFFFFFFD is returned as -3, while a positive word
  // such as 5 becomes -1. A reply without words counted as 0 above and is a success. An engine
  // result of -1 or -2 looks the same to the caller as this client's own codes.
  if (result != 0) return int32_t(result) < 0 ? int32_t(result) : -1;
  return 0;
}

// Writes the records, runs the command and reads the results.
int exchange(kx_pf_cp_hwc_context* ctx, std::initializer_list<In> ins, uint32_t cmd,
             std::initializer_list<Out> outs) {
  // The context is checked here for all operations, before its buffer is touched. Requests and
  // results share that one buffer and nothing here locks it, so two threads must not use the same
  // context at the same time.
  if (ctx == nullptr) return -1;
  if (put_records(ctx->buffer, ins) != 0) return -1;
  int r = hwc_ioctl(ctx, cmd);
  // After a failed command the buffer is not parsed, because it may still hold the request's own
  // records, which could be taken for results.
  if (r != 0) return r;
  uint32_t pos = 0;
  for (const Out& out : outs) {
    // Reading stops at the first bad record. Outputs read before it have already been stored and
    // their lengths replaced, so a caller must not use any output after a negative return.
    if (get_record(ctx->buffer, &pos, out) != 0) return -1;
  }
  return 0;
}

int hwc_open(kx_pf_cp_hwc_context* ctx, uint32_t cls, uint32_t act) {
  HWC_LOGD("__open start !!!\n");
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_crypto");
  if (l4_is_invalid_cap(gate)) {
    HWC_LOGE("can't get TZ_crypto capability !!!\n");
    return -1;
  }
  // Reserves an empty capability slot for the dataspace that the server sends along with its
  // reply. From here on each failure path has to give the slot back.
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) {
    HWC_LOGE("call TZ_crypto server failed !!!\n");
    return -2;
  }
  HWC_LOGD("__open cls=%d act=%d !!!\n", int(cls), int(act));
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = kOpOpen;
  mr[1] = cls;
  mr[2] = act;
  br[0] = 0;
  // Offers the slot as the receive buffer for exactly one capability. It has to be set before the
  // call, since the kernel places the mapped dataspace in ds while it delivers the reply.
  br[1] = ds | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, 3, 0, 0), L4_IPC_NEVER);
  // A refused open comes back with label 0 and the engine's result as the
  // only word; only a reply that carries the buffer opened a session.
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0 || l4_msgtag_items(tag) == 0) {
    HWC_LOGE("call TZ_crypto server failed !!!\n");
    l4re_util_cap_free_um(ds);
    return -2;
  }
  // Saved before anything else is called: the message registers belong to the thread and are
  // overwritten by later IPC, such as the one that attaches the dataspace.
  uint32_t session = mr[0];
  HWC_LOGD("__open ssid=%d !!!\n", int(session));
  void* buffer = nullptr;
  // With a null start address and the search flag the region manager picks a free range and stores
  // it in buffer. The 12 asks for an alignment of 2^12, that is 4 KB.
  if (l4re_rm_attach(&buffer, KX_HWC_BUFFER_SIZE, L4RE_RM_SEARCH_ADDR, ds, 0, 12) < 0) {
    HWC_LOGE("call attach dataspace failed !!!\n");
    l4re_util_cap_free_um(ds);
    return -3;
  }
  // The context is filled in only after all steps have succeeded, so a failed open leaves it
  // zeroed.
  ctx->session = session;
  ctx->buffer = static_cast<uint8_t*>(buffer);
  ctx->ds = ds;
  HWC_LOGD("__open finish !!!\n");
  return 0;
}

}  // namespace

extern "C" int kx_pf_cp_hwc_open(kx_pf_cp_hwc_context** out, uint32_t cls, uint32_t act) {
  HWC_LOGD("kx_pf_cp_hwc_open start !!!\n");
  HWC_LOGD("kx_pf_cp_hwc_open cls=%d act=%d !!!\n", int(cls), int(act));
  // Has to come before *out is cleared. In this one case the caller gets -1 although the gate was
  // not even looked up.
  if (out == nullptr) return -1;
  *out = nullptr;
  auto* ctx = static_cast<kx_pf_cp_hwc_context*>(std::calloc(1, sizeof(kx_pf_cp_hwc_context)));
  if (ctx == nullptr) {
    HWC_LOGE("malloc hardware context failed !!!\n");
    return -2;
  }
  // hwc_open gives back its capability slot itself when it fails, so only the context's memory is
  // left to free here.
  int r = hwc_open(ctx, cls, act);
  if (r != 0) {
    HWC_LOGE("open hardware context failed !!!\n");
    std::free(ctx);
  } else {
    *out = ctx;
  }
  HWC_LOGD("kx_pf_cp_hwc_open finish !!!\n");
  return r;
}

extern "C" int kx_pf_cp_hwc_close(kx_pf_cp_hwc_context* ctx) {
  HWC_LOGD("kx_pf_cp_hwc_close start !!!\n");
  if (ctx == nullptr) return -1;
  HWC_LOGD("__close start !!!\n");
  int r = 0;
  // A missing gate is recorded in r instead of returning at once, so that the local resources
  // below are still released.
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_crypto");
  if (l4_is_invalid_cap(gate)) {
    HWC_LOGE("can't get TZ_crypto capability !!!\n");
    r = -1;
  } else {
    HWC_LOGD("__ioctl ssid=%d !!!\n", int(ctx->session));
    uint32_t* mr = l4_utcb_mr();
    mr[0] = kOpClose;
    mr[1] = ctx->session;
    l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, 2, 0, 0), L4_IPC_NEVER);
    // A failing engine close is answered with label 0 and its result word.
    if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) != 0 ||
        (l4_msgtag_words(tag) > 0 && mr[0] != 0)) {
      HWC_LOGE("call TZ_crypto server failed !!!\n");
      r = -2;
    }
  }
  // The shared buffer is released whatever the server answered.
  l4re_rm_detach(ctx->buffer);
  // The slot is freed after the mapping is gone, and the context last, because both steps take
  // their values from it.
  l4re_util_cap_free_um(ctx->ds);
  if (r == 0) HWC_LOGD("__close finish !!!\n");
  // The context is gone whatever r says, so a close that returned -1 or -2 must not be repeated
  // with the same pointer.
  std::free(ctx);
  HWC_LOGD("kx_pf_cp_hwc_close finish !!!\n");
  return r;
}

// name is pasted in front of the text and must be a string literal, not a variable.
#define HWC_START(name) HWC_LOGD(name " start !!!\n")
#define HWC_FINISH(name, r) HWC_LOGD(name " finish r=%d!!!\n", r)

// Begins a digest; the algorithm was fixed when the session was opened, so no record is sent. The
// calls that follow are md_update for each piece of data and then md_finish.
extern "C" int kx_pf_cp_hwc_md_starts(kx_pf_cp_hwc_context* ctx) {
  HWC_START("kx_pf_cp_hwc_md_starts");
  int r = exchange(ctx, {}, KX_HWC_CMD_START, {});
  HWC_FINISH("kx_pf_cp_hwc_md_starts", r);
  return r;
}

// One call carries at most 32760 bytes, and longer data has to be split by the caller. For
// example, 100000 bytes take four calls: three of 32760 and one of 1720. A piece that is too long
// returns -1 before anything is sent, so the session has not seen it.
extern "C" int kx_pf_cp_hwc_md_update(kx_pf_cp_hwc_context* ctx, const uint8_t* data,
                                      uint32_t len) {
  HWC_START("kx_pf_cp_hwc_md_update");
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, data, len)}, KX_HWC_CMD_UPDATE, {});
  HWC_FINISH("kx_pf_cp_hwc_md_update", r);
  return r;
}

// digest_len must hold the room of digest on entry. If the room is 20 and the server returns 32
// bytes, the result is -1 and digest_len stays 20, but the finish command has already been carried
// out.
extern "C" int kx_pf_cp_hwc_md_finish(kx_pf_cp_hwc_context* ctx, uint8_t* digest,
                                      uint32_t* digest_len) {
  HWC_START("kx_pf_cp_hwc_md_finish");
  int r = exchange(ctx, {}, KX_HWC_CMD_FINISH, {data_out(digest, digest_len)});
  HWC_FINISH("kx_pf_cp_hwc_md_finish", r);
  return r;
}

// Sends key, IV and mode in this order. With a 16-byte key and a 16-byte IV the records start at
// offsets 0, 24 and 48 and end at 60. An iv_len of 0 still sends an IV record, with an empty body.
// The mode is passed on unchecked.
extern "C" int kx_pf_cp_hwc_sc_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key,
                                      uint32_t key_len, const uint8_t* iv, uint32_t iv_len,
                                      uint32_t mode) {
  HWC_START("kx_pf_cp_hwc_sc_starts");
  int r = exchange(ctx,
                   {rec(KX_HWC_TAG_KEY(1), key, key_len), rec(KX_HWC_TAG_IV, iv, iv_len),
                    word(KX_HWC_TAG_PARAM(1), mode)},
                   KX_HWC_CMD_START, {});
  HWC_FINISH("kx_pf_cp_hwc_sc_starts", r);
  return r;
}

// The input is copied into the shared buffer before the result is copied out, so in and out may be
// the same memory. The server must answer with a data record even if it has no output yet; an
// empty one sets out_len to 0.
extern "C" int kx_pf_cp_hwc_sc_update(kx_pf_cp_hwc_context* ctx, const uint8_t* in,
                                      uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_sc_update");
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, in, in_len)}, KX_HWC_CMD_UPDATE,
                   {data_out(out, out_len)});
  HWC_FINISH("kx_pf_cp_hwc_sc_update", r);
  return r;
}

// Takes the last piece of input, which may be empty. out_len has to be set to the room again
// before this call: if sc_update left 16 in the same variable, a longer final result would be
// refused.
extern "C" int kx_pf_cp_hwc_sc_finish(kx_pf_cp_hwc_context* ctx, const uint8_t* in,
                                      uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_sc_finish");
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, in, in_len)}, KX_HWC_CMD_FINISH,
                   {data_out(out, out_len)});
  HWC_FINISH("kx_pf_cp_hwc_sc_finish", r);
  return r;
}

// Same layout as sc_starts but without the mode word.
extern "C" int kx_pf_cp_hwc_mc_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key,
                                      uint32_t key_len, const uint8_t* iv, uint32_t iv_len) {
  HWC_START("kx_pf_cp_hwc_mc_starts");
  int r = exchange(ctx, {rec(KX_HWC_TAG_KEY(1), key, key_len), rec(KX_HWC_TAG_IV, iv, iv_len)},
                   KX_HWC_CMD_START, {});
  HWC_FINISH("kx_pf_cp_hwc_mc_starts", r);
  return r;
}

// Reads no result record, so the return value is the only answer. The limit of 32760 bytes per
// call applies here as well.
extern "C" int kx_pf_cp_hwc_mc_update(kx_pf_cp_hwc_context* ctx, const uint8_t* data,
                                      uint32_t len) {
  HWC_START("kx_pf_cp_hwc_mc_update");
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, data, len)}, KX_HWC_CMD_UPDATE, {});
  HWC_FINISH("kx_pf_cp_hwc_mc_update", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_mc_finish(kx_pf_cp_hwc_context* ctx, uint8_t* mac,
                                      uint32_t* mac_len) {
  HWC_START("kx_pf_cp_hwc_mc_finish");
  int r = exchange(ctx, {}, KX_HWC_CMD_FINISH, {data_out(mac, mac_len)});
  HWC_FINISH("kx_pf_cp_hwc_mc_finish", r);
  return r;
}

// The four parameters are sent even when they are 0, so the request has six records in a fixed
// order. With a 16-byte key and a 12-byte nonce it takes 24 + 20 + 4 * 12 = 92 bytes.
extern "C" int kx_pf_cp_hwc_ae_starts(kx_pf_cp_hwc_context* ctx, const uint8_t* key,
                                      uint32_t key_len, const uint8_t* nonce,
                                      uint32_t nonce_len, uint32_t param1, uint32_t param2,
                                      uint32_t param3, uint32_t param4) {
  HWC_START("kx_pf_cp_hwc_ae_starts");
  int r = exchange(ctx,
                   {rec(KX_HWC_TAG_KEY(1), key, key_len), rec(KX_HWC_TAG_IV, nonce, nonce_len),
                    word(KX_HWC_TAG_PARAM(1), param1), word(KX_HWC_TAG_PARAM(2), param2),
                    word(KX_HWC_TAG_PARAM(3), param3), word(KX_HWC_TAG_PARAM(4), param4)},
                   KX_HWC_CMD_START, {});
  HWC_FINISH("kx_pf_cp_hwc_ae_starts", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ae_updadd(kx_pf_cp_hwc_context* ctx, const uint8_t* aad,
                                      uint32_t aad_len) {
  HWC_LOGD("kx_pf_cp_hwc_ae_update_add start !!!\n");
  int r = exchange(ctx, {rec(KX_HWC_TAG_AAD, aad, aad_len)}, KX_HWC_CMD_START, {});
  HWC_FINISH("kx_pf_cp_hwc_ae_updadd", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ae_update(kx_pf_cp_hwc_context* ctx, const uint8_t* in,
                                      uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_ae_update");
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, in, in_len)}, KX_HWC_CMD_START,
                   {data_out(out, out_len)});
  HWC_FINISH("kx_pf_cp_hwc_ae_update", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ae_finish(kx_pf_cp_hwc_context* ctx, const uint8_t* in,
                                      uint32_t in_len, const uint8_t* tag, uint32_t tag_len,
                                      uint8_t* out, uint32_t* out_len, uint8_t* tag_out,
                                      uint32_t* tag_out_len) {
  HWC_LOGD("kx_pf_cp_hwc_ae_encrypt_finish start !!!\n");
  // Input and tag travel under the same record tag, so only their order tells them apart; the same
  // holds for the two results. Both result records are required. If the second one is bad, out and
  // out_len have already been changed although the call returns -1.
  int r = exchange(ctx, {rec(KX_HWC_TAG_DATA, in, in_len), rec(KX_HWC_TAG_DATA, tag, tag_len)},
                   KX_HWC_CMD_FINISH, {data_out(out, out_len), data_out(tag_out, tag_out_len)});
  HWC_LOGD("kx_pf_cp_hwc_ae_encrypt_finish finish !!!\n");
  return r;
}

namespace {

// Records 0x1-0x8 of a private key, then the input and the room for the
// output.
int rsa_private(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item* key, const uint8_t* in,
                uint32_t in_len, uint32_t cmd, uint8_t* out, uint32_t* out_len, bool room_rec) {
  // Checked here because the record list below reads key and *out_len before exchange is entered.
  if (key == nullptr || out_len == nullptr) return -1;
  // An initializer list has a fixed number of elements, so the request with and without the
  // reserved area is written out twice. Decryption asks for the area and signing does not; a
  // change to the key records has to be made in both lists.
  if (room_rec) {
    return exchange(ctx,
                    {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                     rec(3, key[2].data, key[2].len), rec(4, key[3].data, key[3].len),
                     rec(5, key[4].data, key[4].len), rec(6, key[5].data, key[5].len),
                     rec(7, key[6].data, key[6].len), rec(8, key[7].data, key[7].len),
                     rec(KX_HWC_TAG_DATA, in, in_len), room(KX_HWC_TAG_DATA, *out_len)},
                    cmd, {data_out(out, out_len)});
  }
  return exchange(ctx,
                  {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                   rec(3, key[2].data, key[2].len), rec(4, key[3].data, key[3].len),
                   rec(5, key[4].data, key[4].len), rec(6, key[5].data, key[5].len),
                   rec(7, key[6].data, key[6].len), rec(8, key[7].data, key[7].len),
                   rec(KX_HWC_TAG_DATA, in, in_len)},
                  cmd, {data_out(out, out_len)});
}

}  // namespace

extern "C" int kx_pf_cp_hwc_ac_rsaenc(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                                      const uint8_t* in, uint32_t in_len, uint8_t* out,
                                      uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsaenc");
  int r = -1;
  // Both pointers are read while the records are built. The room counts towards the shared buffer:
  // a 256-byte modulus, a 3-byte exponent, 256 bytes of input and a room of 256 need 803 bytes
  // with the four headers. Passing 0x8000 as room fails with -1, however short the result would
  // be.
  if (key != nullptr && out_len != nullptr)
    r = exchange(ctx,
                 {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                  rec(KX_HWC_TAG_DATA, in, in_len), room(KX_HWC_TAG_DATA, *out_len)},
                 KX_HWC_CMD_ENCRYPT, {data_out(out, out_len)});
  HWC_FINISH("kx_pf_cp_hwc_ac_rsaenc", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_rsadec(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                                      const uint8_t* in, uint32_t in_len, uint8_t* out,
                                      uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsadec");
  // The room is sent to the server as well as being the limit for the result, so it should be the
  // real need and not just a large number.
  int r = rsa_private(ctx, key, in, in_len, KX_HWC_CMD_DECRYPT, out, out_len, true);
  HWC_FINISH("kx_pf_cp_hwc_ac_rsadec", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_rsadec_crt(kx_pf_cp_hwc_context* ctx,
                                          const kx_pf_cp_hwc_item key[8], const uint8_t* in,
                                          uint32_t in_len, uint8_t* out, uint32_t* out_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsadec_crt");
  int r = rsa_private(ctx, key, in, in_len, KX_HWC_CMD_DECRYPT, out, out_len, true);
  HWC_FINISH("kx_pf_cp_hwc_ac_rsadec_crt", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_rsasig(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[8],
                                      const uint8_t* digest, uint32_t digest_len, uint8_t* sig,
                                      uint32_t* sig_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsasig");
  // No reserved area is sent here, so sig_len is only compared with the length of the returned
  // signature and does not use up space in the request.
  int r = rsa_private(ctx, key, digest, digest_len, KX_HWC_CMD_SIGN, sig, sig_len, false);
  HWC_FINISH("kx_pf_cp_hwc_ac_rsasig", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_rsasig_crt(kx_pf_cp_hwc_context* ctx,
                                          const kx_pf_cp_hwc_item key[8], const uint8_t* digest,
                                          uint32_t digest_len, uint8_t* sig, uint32_t* sig_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsasig_crt");
  int r = rsa_private(ctx, key, digest, digest_len, KX_HWC_CMD_SIGN, sig, sig_len, false);
  HWC_FINISH("kx_pf_cp_hwc_ac_rsasig_crt", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_rsavfy(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                                      const uint8_t* digest, uint32_t digest_len,
                                      const uint8_t* sig, uint32_t sig_len) {
  HWC_START("kx_pf_cp_hwc_ac_rsasig_crt");
  int r = -1;
  // The digest comes before the signature, both under the data tag. No result record is read, so
  // the return value alone says whether the command succeeded.
  if (key != nullptr)
    r = exchange(ctx,
                 {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                  rec(KX_HWC_TAG_DATA, digest, digest_len), rec(KX_HWC_TAG_DATA, sig, sig_len)},
                 KX_HWC_CMD_VERIFY, {});
  HWC_FINISH("kx_pf_cp_hwc_ac_rsasig_crt", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_eccsig(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[1],
                                      const uint8_t* digest, uint32_t digest_len, uint8_t* sig,
                                      uint32_t* sig_len) {
  HWC_START("kx_pf_cp_hwc_ac_eccsig");
  int r = -1;
  // Only key is read while the records are built. A null sig_len is caught later by get_record,
  // after the command has run.
  if (key != nullptr)
    r = exchange(ctx, {rec(1, key[0].data, key[0].len), rec(KX_HWC_TAG_DATA, digest, digest_len)},
                 KX_HWC_CMD_SIGN, {data_out(sig, sig_len)});
  HWC_FINISH("kx_pf_cp_hwc_ac_eccsig", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_eccvfy(kx_pf_cp_hwc_context* ctx, const kx_pf_cp_hwc_item key[2],
                                      const uint8_t* digest, uint32_t digest_len,
                                      const uint8_t* sig, uint32_t sig_len) {
  HWC_START("kx_pf_cp_hwc_ac_eccvfy");
  int r = -1;
  // Two key components are sent, against one for signing; the digest again precedes the signature.
  if (key != nullptr)
    r = exchange(ctx,
                 {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                  rec(KX_HWC_TAG_DATA, digest, digest_len), rec(KX_HWC_TAG_DATA, sig, sig_len)},
                 KX_HWC_CMD_VERIFY, {});
  HWC_FINISH("kx_pf_cp_hwc_ac_eccvfy", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_ac_eccdh_seckey(kx_pf_cp_hwc_context* ctx,
                                            const kx_pf_cp_hwc_item key[3], uint8_t* secret,
                                            uint32_t* secret_len) {
  HWC_START("kx_pf_cp_hwc_ac_eccdh_seckey");
  int r = -1;
  // All inputs are key records and there is no data record; the server's answer is a single data
  // record with the secret, which is copied without reversal.
  if (key != nullptr)
    r = exchange(ctx,
                 {rec(1, key[0].data, key[0].len), rec(2, key[1].data, key[1].len),
                  rec(3, key[2].data, key[2].len)},
                 KX_HWC_CMD_DH, {data_out(secret, secret_len)});
  HWC_FINISH("kx_pf_cp_hwc_ac_eccdh_seckey", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_gk_rsakey(kx_pf_cp_hwc_context* ctx, uint32_t key_size,
                                      uint32_t exponent, kx_pf_cp_hwc_out key[8]) {
  HWC_LOGD("kx_pf_cp_hwc_gk_rsa start !!!\n");
  int r = -1;
  // Each key[n].len must hold the room of its buffer on entry. Since results are matched by
  // position, the tags 3 and 4 can occur twice: the third record goes to key[2] and the fifth,
  // with the same tag, to key[4]. A component that does not fit ends the reading, with the earlier
  // ones already stored.
  if (key != nullptr)
    r = exchange(ctx, {word(KX_HWC_TAG_PARAM(1), key_size), word(KX_HWC_TAG_PARAM(1), exponent)},
                 KX_HWC_CMD_GENKEY,
                 {Out{1, true, key[0].data, &key[0].len}, Out{2, true, key[1].data, &key[1].len},
                  Out{3, true, key[2].data, &key[2].len}, Out{4, true, key[3].data, &key[3].len},
                  Out{3, true, key[4].data, &key[4].len}, Out{4, true, key[5].data, &key[5].len},
                  Out{5, true, key[6].data, &key[6].len}, Out{6, true, key[7].data, &key[7].len}});
  HWC_LOGD("kx_pf_cp_hwc_gk_rsa finish r=%d!!!\n", r);
  return r;
}

extern "C" int kx_pf_cp_hwc_gk_ecckey(kx_pf_cp_hwc_context* ctx, kx_pf_cp_hwc_out key[3]) {
  HWC_LOGD("kx_pf_cp_hwc_gk_ecc start !!!\n");
  int r = -1;
  // Sends no records, so nothing about the key is chosen in this call. Three 32-byte components
  // would come back as 3 * (8 + 32) = 120 bytes.
  if (key != nullptr)
    r = exchange(ctx, {}, KX_HWC_CMD_GENKEY,
                 {Out{1, true, key[0].data, &key[0].len}, Out{2, true, key[1].data, &key[1].len},
                  Out{3, true, key[2].data, &key[2].len}});
  HWC_LOGD("kx_pf_cp_hwc_gk_ecc finish !!!\n");
  return r;
}

extern "C" int kx_pf_cp_hwc_rd_random(kx_pf_cp_hwc_context* ctx, uint8_t* buf, uint32_t len) {
  HWC_LOGD("kx_pf_cp_hwc_random start !!!\n");
  int r = -1;
  if (buf != nullptr) {
    // get_record replaces the length it is given, so a copy is passed and len stays available for
    // the comparison below.
    uint32_t got = len;
    // The request is a header whose length field is the number of bytes wanted, with no value
    // behind it: for 16 bytes, tag 0x101 and length 16. More than 32760 bytes fail with -1 before
    // sending. A longer answer is refused by get_record, so the comparison below catches the
    // shorter ones, for example 16 bytes when 32 were asked for; those are already in buf by then.
    r = exchange(ctx, {room(KX_HWC_TAG_PARAM(1), len)}, KX_HWC_CMD_RANDOM, {data_out(buf, &got)});
    // The server must deliver exactly the bytes asked for.
    if (r == 0 && got != len) r = -1;
  }
  HWC_LOGD("kx_pf_cp_hwc_random finish r=%d!!!\n", r);
  return r;
}
