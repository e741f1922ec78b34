// The tvm layer over the kernel: device messages, calls, device channels
// and object calls.
#include "vexa_tvm.h"

#include <stdlib.h>
#include <string.h>

#include "l4host/l4.h"
#include "log_msg.h"
#include "sub_pd.h"
#include "tvm_dataspace.h"

// Offers device and object operations as C functions that turn them into kernel messages. Device
// messages travel in a packed byte form: a header whose low four bits count the capability words,
// those words, a length byte and the data. tvm_call and tvm_op_dev send the header and data, put
// fresh receive slots in the words, and rewrite the buffer with the reply; tvm_reply is the
// serving side. The open, close, register and unregister calls talk to a device directly, with an
// operation number in the first message register. The functions share the calling thread's message
// and buffer registers, so a request must be loaded right before its call.
#define TVM_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "vexa_tvm", __LINE__, __func__, ##__VA_ARGS__)
#define TVM_LOGI(fmt, ...) log_msg(2, 3, "[I][%s:%d/%s]" fmt, "vexa_tvm", __LINE__, __func__, ##__VA_ARGS__)
#define TVM_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "vexa_tvm", __LINE__, __func__, ##__VA_ARGS__)

extern "C" {
// The functions below reach these helpers through the pointers and test them for null first, so a
// helper can be replaced or switched off at run time.
int (*tvm_sub_pd_get_cap)(const char* name, uint32_t* cap) = sub_pd_get_cap;
int (*tvm_pdstart_task)(void* table, int count) = pdstartTask;
int (*tvm_create_memds)(uint32_t address, uint32_t size, uint32_t flags, uint32_t* gate) = create_memds;
int (*tvm_destory_memds)(uint32_t* gate) = destory_memds;
}

namespace {

constexpr uint32_t kTimeout5s = 5000000;

// Goes byte by byte because the words of a packed message start at offset 1 and are not aligned.
uint32_t rd_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Byte i of the message registers (the target's little-endian image).
uint8_t mr_byte(const uint32_t* mr, unsigned i) { return uint8_t(mr[i / 4] >> (8 * (i % 4))); }
// Replaces one byte and keeps its neighbours: byte 5 is bits 8 to 15 of register 1.
void mr_set_byte(uint32_t* mr, unsigned i, uint8_t v) {
  unsigned sh = 8 * (i % 4);
  mr[i / 4] = (mr[i / 4] & ~(0xFFu << sh)) | (uint32_t(v) << sh);
}

// The 2 stands for the header and length bytes. Two words and 5 data bytes make 15 bytes, with the
// length at offset 9 and the data at offset 10.
unsigned packed_size(unsigned count, unsigned len) { return 2 + 4 * count + len; }

// Takes n receive slots into the message's words; on exhaustion gives back
// what was taken and fails.
bool take_slots(uint8_t* packed, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    l4_cap_idx_t s = l4re_util_cap_alloc();
    if (l4_is_invalid_cap(s)) {
      // Only the first i words hold slots taken here; the later ones still carry the caller's
      // values and must not be freed.
      tvm_release_slots(i, packed);
      return false;
    }
    wr_le32(packed + 1 + 4 * i, s);
  }
  return true;
}

// Releases words [from, to) of a packed message.
void release_range(const uint8_t* packed, unsigned from, unsigned to) {
  for (unsigned i = from; i < to; ++i) l4re_util_cap_free(rd_le32(packed + 1 + 4 * i));
}

// Writes header, length and data of a packed request into the message
// registers; returns the tag's word count.
unsigned load_request(const uint8_t* packed, unsigned n, unsigned len) {
  // The capability words stay behind: they name local receive slots and mean nothing to the
  // receiver. The data therefore moves up to byte 2.
  uint32_t* mr = l4_utcb_mr();
  mr_set_byte(mr, 0, packed[0]);
  mr_set_byte(mr, 1, uint8_t(len));
  const uint8_t* data = packed + 2 + 4 * n;
  for (unsigned i = 0; i < len; ++i) mr_set_byte(mr, 2 + i, data[i]);
  // Rounds up to whole registers: 5 data bytes plus 2 make 7 bytes, hence 2 words.
  return (2 + len + 3) / 4;
}

// Steps after a successful exchange: checks the reply, gives back surplus
// slots and rewrites the message in place.
int take_reply(uint8_t* packed, unsigned n, l4_msgtag_t tag) {
  uint32_t* mr = l4_utcb_mr();
  if (l4_msgtag_label(tag) < 0) {
    long label = l4_msgtag_label(tag);
    // The exchange is over but refused, so the slots reserved for its capabilities go back.
    release_range(packed, 0, n);
    TVM_LOGE("Reply label is error:label = %ld \n", label);
    return -2;
  }
  uint8_t reply[TVM_DEV_MSG_MAX];
  unsigned m = mr_byte(mr, 0) & 0x0F;
  unsigned len = mr_byte(mr, 1);
  // Checked with the reply's own count m. The count finally stored is the smaller of n and m, so
  // the rewritten message fits as well.
  if (packed_size(m, len) > TVM_DEV_MSG_MAX) {
    release_range(packed, 0, n);
    TVM_LOGE("output parameter too large \n");
    return -4;
  }
  for (unsigned i = 0; i < len; ++i) reply[i] = mr_byte(mr, 2 + i);
  // With 3 slots offered and 1 used, the last two are freed and the data moves from offset 14 to
  // offset 6. A reply that claims more than n words is cut to the n slots that exist.
  if (n > m) {
    release_range(packed, m, n);
    n = m;
  }
  memcpy(packed + 2 + 4 * n, reply, len);
  packed[1 + 4 * n] = uint8_t(len);
  packed[0] = uint8_t(n | 0x10);
  return 0;
}

// The loop's requests carry no capabilities, but the buffer registers still
// name the slot of the server's own last receive (a gate or dataspace it
// just made); they are cleared before every wait, so a map item in a request
// is dropped instead of replacing a capability the server holds.
void receive_no_caps() {
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = 0;
}

}  // namespace

extern "C" {

// Trusts the header, so packed must be non-null and hold a complete message.
unsigned tvm_packed_size(const uint8_t* packed) {
  unsigned n = packed[0] & 0x0F;
  return packed_size(n, packed[1 + 4 * n]);
}

int assemble_dev_msg(dev_msg msg, uint8_t* packed) {
  if (!packed) return 1;
  // Only the low four bits count: a count of 0x12 is stored as 2, and at most 15 words fit.
  unsigned n = msg.count & 0x0F;
  // Checked before the first write, so a message that is too large leaves the buffer untouched.
  if (packed_size(n, msg.payload.len) > TVM_DEV_MSG_MAX) return -4;
  packed[0] = uint8_t((msg.type & 0xF0) | n);
  for (unsigned i = 0; i < n; ++i) wr_le32(packed + 1 + 4 * i, msg.words[i]);
  packed[1 + 4 * n] = msg.payload.len;
  memcpy(packed + 2 + 4 * n, msg.payload.data, msg.payload.len);
  return 0;
}

int disassemble_dev_msg(dev_msg* msg, dev_payload* out, const uint8_t* packed) {
  if (!msg || !out || !packed) return 1;
  unsigned n = packed[0] & 0x0F;
  unsigned len = packed[1 + 4 * n];
  // The length comes from the message itself and is checked before the output structures are
  // filled.
  if (packed_size(n, len) > TVM_DEV_MSG_MAX) return -4;
  msg->type = packed[0] & 0xF0;
  msg->count = uint8_t(n);
  for (unsigned i = 0; i < n; ++i) msg->words[i] = rd_le32(packed + 1 + 4 * i);
  out->len = uint8_t(len);
  memcpy(out->data, packed + 2 + 4 * n, len);
  return 0;
}

// Unlike assemble_dev_msg, it keeps the header byte whole and copies the words as they lie in
// memory, without converting their byte order.
int assemble_dev_msg_raw(const dev_msg_raw* msg, uint8_t* packed) {
  if (!packed) return 1;
  if (!msg) return -4;
  unsigned n = msg->header & 0x0F;
  if (packed_size(n, msg->len) > TVM_DEV_MSG_MAX) return -4;
  packed[0] = msg->header;
  memcpy(packed + 1, msg->words, 4 * n);
  packed[1 + 4 * n] = msg->len;
  memcpy(packed + 2 + 4 * n, msg->data, msg->len);
  return 0;
}

int disassemble_dev_msg_raw(dev_msg_raw* msg, const uint8_t* packed) {
  if (!msg) return 1;
  if (!packed) return -4;
  unsigned n = packed[0] & 0x0F;
  unsigned len = packed[1 + 4 * n];
  if (packed_size(n, len) > TVM_DEV_MSG_MAX) return -4;
  msg->header = packed[0];
  memcpy(msg->words, packed + 1, 4 * n);
  msg->len = uint8_t(len);
  memcpy(msg->data, packed + 2 + 4 * n, len);
  return 0;
}

// The count must not exceed the words that really hold slots, as each one is handed to the
// allocator. The words themselves are not cleared, so a second call would free them again.
void tvm_release_slots(unsigned count, const uint8_t* packed) {
  if (!packed) return;
  release_range(packed, 0, count);
}

// Sends a packed message through a gate and replaces it with the reply. The words passed in are
// overwritten with new slots, so a buffer cannot simply be sent again after a failure. On success
// the slots left in the words belong to the caller, who gives them back with tvm_release_slots.
int tvm_call(uint32_t gate, uint8_t* packed, int with_timeout) {
  if (gate & L4_INVALID_CAP_BIT) {
    TVM_LOGE("sel_obj_pt is valid \n");
    return -34;
  }
  if (!packed) return -4;
  unsigned n = packed[0] & 0x0F;
  unsigned len = packed[1 + 4 * n];
  if (packed_size(n, len) > TVM_DEV_MSG_MAX) {
    TVM_LOGD("Sent data is too large  data count  = %x \n", packed_size(n, len));
    TVM_LOGE("Sent data is too large  \n");
    return -2;
  }
  if (!take_slots(packed, n)) {
    TVM_LOGE("Sent message is error:error = %d \n", -2);
    return -2;
  }
  unsigned words = load_request(packed, n, len);
  if (n > 0) {
    uint32_t* br = l4_utcb_br();
    // Clears the low 20 bits of the descriptor and keeps the rest. Each slot then takes two buffer
    // registers here, whereas tvm_op_dev uses one per slot.
    br[0] &= ~0xFFFFFu;
    for (unsigned i = 0; i < n; ++i) {
      br[1 + 2 * i] = L4_ITEM_MAP;
      br[2 + 2 * i] = (rd_le32(packed + 1 + 4 * i) & ~0xFFFu) | 0x3F;
    }
  }
  l4_timeout_t to = with_timeout ? l4_timeout(kTimeout5s, kTimeout5s) : L4_IPC_NEVER;
  l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, words, 0, 0), to);
  if (l4_msgtag_has_error(tag)) {
    unsigned code = l4_ipc_error_code();
    // No reply will be read after a failed call, so all n slots are returned before the cause is
    // sorted out.
    release_range(packed, 0, n);
    if (!with_timeout) {
      TVM_LOGE("Sent message is error:error = %d \n", code);
    } else if (code == L4_IPC_RETIMEOUT) {
      TVM_LOGE("Sent message is timeout :error = %d \n", code);
      // -1 tells the caller that the reply did not come in time; other failures give -2. Without
      // with_timeout this case is not singled out.
      return -1;
    } else {
      TVM_LOGE("Sent message is error :error = %d \n", code);
    }
    return -2;
  }
  return take_reply(packed, n, tag);
}

// Works like tvm_call on an opened device's capability, but first asks the kernel whether that
// capability is valid and returns -342 if it is not.
int tvm_op_dev(uint32_t op, uint8_t* packed, int with_timeout) {
  if (!packed) {
    TVM_LOGE("dev_msg = NULL  \n");
    return -4;
  }
  int r = tvm_lookup(op);
  if (r != 0) {
    TVM_LOGE("sel_obj_dev_op is not  already  error = %d \n", r);
    return -342;
  }
  unsigned n = packed[0] & 0x0F;
  unsigned len = packed[1 + 4 * n];
  if (packed_size(n, len) > TVM_DEV_MSG_MAX) {
    TVM_LOGE("input parameter too large \n");
    return -4;
  }
  if (!take_slots(packed, n)) {
    TVM_LOGE("Sent message is error:error = %d \n", -2);
    return -2;
  }
  unsigned words = load_request(packed, n, len);
  if (n > 0) {
    uint32_t* br = l4_utcb_br();
    br[0] &= ~0xFFFFFu;
    for (unsigned i = 0; i < n; ++i)
      br[1 + i] = (rd_le32(packed + 1 + 4 * i) & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  }
  // Only the wait for the reply is limited here; tvm_call limits sending too.
  l4_timeout_t to = with_timeout ? l4_timeout(L4_TIMEOUT_NEVER, kTimeout5s) : L4_IPC_NEVER;
  l4_msgtag_t tag = l4_ipc_call(op, l4_msgtag(0, words, 0, 0), to);
  if (l4_msgtag_has_error(tag)) {
    unsigned code = l4_ipc_error_code();
    release_range(packed, 0, n);
    if (!with_timeout) {
      TVM_LOGE("Sent message is error:error = %d \n", code);
    } else if (code == L4_IPC_RETIMEOUT) {
      TVM_LOGE("Sent message is timeout :error = %d \n", code);
      return -1;
    } else {
      TVM_LOGE("Sent message is error :error = %d \n", code);
    }
    return -2;
  }
  return take_reply(packed, n, tag);
}

// Serves requests for as long as the thread lives and returns only if the buffer cannot be
// allocated. One buffer carries both the request to the handler and its answer back, so requests
// are handled strictly one after another.
void tvm_reply(tvm_reply_handler handler) {
  uint8_t* buf = static_cast<uint8_t*>(malloc(TVM_DEV_MSG_MAX));
  if (!buf) {
    TVM_LOGE("Error :Ptm pointer = NULL\n");
    return;
  }
  TVM_LOGD("Reply message \n");
  uintptr_t label = 0;
  receive_no_caps();
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      TVM_LOGE("Reply loop: error: %x \n", l4_ipc_error_code());
      receive_no_caps();
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    uint32_t* mr = l4_utcb_mr();
    unsigned received = l4_msgtag_words(tag) * 4;
    unsigned len = mr_byte(mr, 1);
    l4_msgtag_t reply;
    // The first two bytes must have arrived before the length can be believed. A message of 2
    // words carries 8 bytes, so a claimed length of 7 is refused and 6 is accepted.
    if (received < 2 || packed_size(0, len) > TVM_DEV_MSG_MAX || 2 + len > received) {
      // A request that does not fit the buffer, or claims more data than it
      // carries, is refused.
      mr_set_byte(mr, 0, 0x10);
      mr_set_byte(mr, 1, 0);
      reply = l4_msgtag(-4, 1, 0, 0);
    } else {
      // The request unpacked: no words, so only the capabilities that the
      // handler writes into the reply are mapped.
      memset(buf, 0, TVM_DEV_MSG_MAX);
      buf[0] = uint8_t((mr_byte(mr, 0) & 0xF0) | 0x10);
      buf[1] = uint8_t(len);
      for (unsigned i = 0; i < len; ++i) buf[2 + i] = mr_byte(mr, 2 + i);
      // Undoes the shift by two that tvm_create_pt and tvm_pt_ctrl apply, so the handler sees the
      // label given there.
      uint32_t hlabel = uint32_t(label >> 2);
      handler(&hlabel, buf);
      unsigned n = buf[0] & 0x0F;
      unsigned rlen = buf[1 + 4 * n];
      mr = l4_utcb_mr();
      // The handler wrote the count and length itself, so they are checked again before the buffer
      // is read by them.
      if (packed_size(n, rlen) > TVM_DEV_MSG_MAX) {
        TVM_LOGE("  Reply data is too large  \n");
        mr_set_byte(mr, 0, 0x10);
        mr_set_byte(mr, 1, 0);
        reply = l4_msgtag(-4, 1, 0, 0);
      } else {
        mr_set_byte(mr, 0, uint8_t(buf[0] | 0x10));
        mr_set_byte(mr, 1, uint8_t(rlen));
        for (unsigned i = 0; i < rlen; ++i) mr_set_byte(mr, 2 + i, buf[2 + 4 * n + i]);
        // Capability items start at the next whole register after the data and take two registers
        // each. With 5 data bytes, pos is 8; two items end at 24.
        unsigned pos = (2 + rlen + 3) & ~3u;
        unsigned items = 0;
        // Stops before an item would cross byte 252 of the registers, so a long reply can carry
        // fewer capabilities than the handler listed.
        for (unsigned i = 0; i < n && pos + 8 <= 252; ++i, pos += 8) {
          uint32_t w = rd_le32(buf + 1 + 4 * i);
          mr[pos / 4] = 0xE8;
          mr[pos / 4 + 1] = (w & ~0xFFFu) | 0x3F;
          ++items;
        }
        // The tag counts plain words and items apart. In the case of 5 data bytes and two items,
        // 24 / 4 - 2 * 2 leaves 2 plain words.
        reply = l4_msgtag(0, pos / 4 - 2 * items, items, 0);
      }
    }
    receive_no_caps();
    tag = l4_ipc_reply_and_wait(reply, &label, L4_IPC_NEVER);
  }
}

// Looks a name up in three steps: the fixed names, the program's environment table, then the
// helper that asks the parent. When the last step fails, *cap is the invalid capability and the
// result is -3.
int tvm_get(uint32_t* cap, const char* name) {
  if (!cap || !name) return -4;
  TVM_LOGD("cap name = %s.\n", name);
  const l4re_env_t* env = l4re_env();
  if (strcmp(name, "Current_PD") == 0) {
    *cap = env->task;
    return 0;
  }
  if (strcmp(name, "Main_EC") == 0) {
    *cap = env->main_thread;
    return 0;
  }
  if (strcmp(name, "Scheduler") == 0) {
    *cap = env->scheduler;
    return 0;
  }
  size_t n = strlen(name);
  // Table names are compared over 16 characters, and one that fills the field has no terminator. A
  // longer name could match on its beginning alone, so it skips the table.
  if (n <= 16) {
    for (const l4re_env_cap_entry_t* e = env->caps; e->flags != L4RE_ENV_CAP_END_FLAGS; ++e) {
      if (strncmp(e->name, name, 16) != 0 || (n < 16 && e->name[n] != 0)) continue;
      // An entry without a usable capability ends the table search, and the parent is asked
      // instead.
      if (l4_is_invalid_cap(e->cap)) break;
      TVM_LOGD("  ENV Could  get %s capability! \n", name);
      *cap = e->cap;
      return 0;
    }
  }
  TVM_LOGE("ENV Could not get %s capability! \n", name);
  *cap = L4_INVALID_CAP;
  if (!tvm_sub_pd_get_cap || tvm_sub_pd_get_cap(name, cap) != 0) {
    TVM_LOGE("pd Could not get %s capability! \n", name);
    *cap = L4_INVALID_CAP;
    return -3;
  }
  return 0;
}

// Turns the kernel's answer into 0 for valid and -3 for anything else. The first query decides;
// the second only supplies the logged number.
int tvm_lookup(uint32_t cap) {
  if (cap & L4_INVALID_CAP_BIT) {
    TVM_LOGI("Capability is invalid!\n");
    return -3;
  }
  long valid = l4_task_cap_valid(l4re_env()->task, cap & ~1u);
  long again = l4_task_cap_valid(l4re_env()->task, cap & ~1u);
  if (valid > 0) {
    TVM_LOGD(" Capability is validate! %ld  \n", again);
    return 0;
  }
  TVM_LOGI("Capability is invalidate! %ld\n", again);
  return -3;
}

// Sends operation 0 to the device and receives the capability for later tvm_op_dev calls. *op is
// written only on success and is then the caller's, to be given back through tvm_close_dev.
int tvm_open_dev(uint32_t dev, uint32_t* op) {
  TVM_LOGD("Open device\n");
  if (!op) return -4;
  int r = tvm_lookup(dev);
  if (r != 0) {
    TVM_LOGE("sel_obj_dev is bad parameter error = %d\n", r);
    return -340;
  }
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    TVM_LOGE("Communication fail error = %d\n", -2);
    return -340;
  }
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = 0;
  br[0] &= ~0xFFFFFu;
  br[1] = (slot & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  l4_msgtag_t tag = l4_ipc_call(dev, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  long err = 0;
  if (l4_msgtag_has_error(tag))
    err = -2000 - long(l4_ipc_error_code());
  else if (l4_msgtag_label(tag) != 0)
    err = l4_msgtag_label(tag);
  // Taken out of the registers at once, since later calls may reuse them. Both the message status
  // and this byte must be 0 for the open to count.
  uint8_t result = mr_byte(mr, 0);
  if (err != 0 || result != 0) {
    if (err != 0)
      TVM_LOGE("Communication fail error = %ld\n", err);
    else
      TVM_LOGE(" Open device fail result = %d\n", result);
    // The device may have sent a capability along with its error, so the slot is unmapped as well
    // as freed.
    l4re_util_cap_free_um(slot);
    return -340;
  }
  *op = slot;
  return 0;
}

// Once both capabilities have passed the lookup, op is given up whatever the device answers:
// errors are only logged and the result is 0. The caller must not use op afterwards.
int tvm_close_dev(uint32_t dev, uint32_t op) {
  int r = tvm_lookup(dev);
  if (r != 0) {
    TVM_LOGE("  sel_obj_dev is bad parameter  = %d \n", r);
    return -340;
  }
  r = tvm_lookup(op);
  if (r != 0) {
    TVM_LOGE("  sel_obj_dev_op is bad parameter error = %d \n", r);
    return -342;
  }
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 2;
  l4_msgtag_t tag = l4_ipc_call(dev, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  long err = 0;
  if (l4_msgtag_has_error(tag))
    err = -2000 - long(l4_ipc_error_code());
  else if (l4_msgtag_label(tag) != 0)
    err = l4_msgtag_label(tag);
  uint8_t result = mr_byte(mr, 0);
  if (err != 0)
    TVM_LOGE(" Warning :connect to device  fail error code = %ld\n", err);
  else if (result != 0)
    TVM_LOGE("Warning: Device free source fail \n");
  tvm_delete_cap(l4re_env()->task, op);
  l4re_util_cap_free(op);
  return 0;
}

// Hands the device the capability sg and gets two back, a gate and an interrupt. The outputs are
// written only when both are accepted.
int tvm_reg_dev(uint32_t dev, uint32_t sg, uint32_t* dev_gate, uint32_t* irq) {
  TVM_LOGD("Register device\n");
  if (!dev_gate || !irq) {
    TVM_LOGE(" device  parameter error = %d \n", -4);
    return -4;
  }
  int r = tvm_lookup(dev);
  if (r != 0) {
    TVM_LOGE(" device  parameter error = %d \n", r);
    return -340;
  }
  r = tvm_lookup(sg);
  if (r != 0) {
    TVM_LOGE("  sel_obj_sg is not  already  error = %d \n", r);
    return -342;
  }
  l4_cap_idx_t s0 = l4re_util_cap_alloc(), s1 = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(s0) || l4_is_invalid_cap(s1)) {
    l4re_util_cap_free(s0);
    l4re_util_cap_free(s1);
    TVM_LOGE("Communicate with device fail error code = %d\n", -2);
    return -7;
  }
  uint32_t* mr = l4_utcb_mr();
  uint32_t* br = l4_utcb_br();
  mr[0] = 1;
  // The item sits directly after the one plain word, matching the counts of 1 word and 1 item in
  // the tag.
  mr[1] = L4_ITEM_MAP;
  mr[2] = l4_obj_fpage(sg, 0, L4_CAP_RIGHTS_ALL);
  br[0] &= ~0xFFFFFu;
  // Buffers are filled in order, so the first capability in the reply lands in s0 and the second
  // in s1. The two outputs depend on this order.
  br[1] = (s0 & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = (s1 & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  l4_msgtag_t tag = l4_ipc_call(dev, l4_msgtag(0, 1, 1, 0), L4_IPC_NEVER);
  long err = l4_msgtag_has_error(tag) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(tag);
  uint8_t result = mr_byte(mr, 0);
  unsigned items = l4_msgtag_has_error(tag) ? 0 : l4_msgtag_items(tag);
  if (err != 0 || result != 0) {
    if (err != 0)
      TVM_LOGE("Communicate with device fail error code = %ld\n", err);
    else
      TVM_LOGE("Register  device fail \n");
    l4re_util_cap_free_um(s0);
    l4re_util_cap_free_um(s1);
    return -7;
  }
  // A zero status alone is not enough: both items must have been sent and the interrupt must be
  // valid, or both slots are dropped.
  if (items < 2 || tvm_lookup(s1) != 0) {
    TVM_LOGE(" Get_Irq is not  already  error = %d \n", -3);
    TVM_LOGE("Sent irq cap error ! result = %d  \n", -36);
    l4re_util_cap_free_um(s0);
    l4re_util_cap_free_um(s1);
    return -36;
  }
  *dev_gate = s0;
  *irq = s1;
  return 0;
}

// Unlike tvm_close_dev, it keeps the gate when the device reports a failure and returns -7, so the
// caller can try again.
int tvm_unreg_dev(uint32_t dev, uint32_t dev_gate) {
  int r = tvm_lookup(dev);
  if (r != 0) {
    TVM_LOGE(" device  parameter error = %d \n", r);
    return -340;
  }
  r = tvm_lookup(dev_gate);
  if (r != 0) {
    TVM_LOGE("  sel_obj_sg is not  already  error = %d \n", r);
    return -342;
  }
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 3;
  l4_msgtag_t tag = l4_ipc_call(dev, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  long err = l4_msgtag_has_error(tag) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(tag);
  if (err != 0) {
    TVM_LOGE("Connect to device  fail error code = %ld\n", err);
    return -7;
  }
  if (mr_byte(mr, 0) != 0) {
    TVM_LOGE("  Device free source fail\n");
    return -7;
  }
  tvm_delete_cap(l4re_env()->task, dev_gate);
  l4re_util_cap_free(dev_gate);
  return 0;
}

// ---- Object calls ------------------------------------------------------------------

int tvm_create_pd(uint32_t* out, void* table, int count) {
  if (!out || !table) return -4;
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) return -4;
  if (count < 1) {
    TVM_LOGE(" Parameter error \n");
    l4re_util_cap_free(slot);
    return -4;
  }
  *out = slot;
  if (!tvm_pdstart_task || tvm_pdstart_task(table, count) != 0) {
    TVM_LOGE("  create task fail \n");
    l4re_util_cap_free(slot);
    return -7;
  }
  return 0;
}

// Creates a gate that delivers to the given thread. The label is shifted left by two to leave the
// low bits free: 5 is stored as 20, and tvm_reply turns it back into 5.
int tvm_create_pt(uint32_t* out, uint32_t thread, uint32_t label) {
  if (!out) return -4;
  if (tvm_lookup(thread) != 0) {
    TVM_LOGE("  ec cap is invalid \n");
    return -3;
  }
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(slot)) {
    TVM_LOGE("  Creating portal fail ! error = %d  \n", -2);
    return -3;
  }
  long r = l4_factory_create_gate(l4re_env()->factory, slot, thread, uintptr_t(label) << 2);
  if (r != 0) {
    TVM_LOGE("  Creating portal fail ! error = %ld  \n", r);
    l4re_util_cap_free(slot);
    return -3;
  }
  *out = slot;
  return 0;
}

// Binds an existing gate to a thread, with the same shift of the label as at creation, so
// tvm_reply can decode either.
int tvm_pt_ctrl(uint32_t gate, uint32_t thread, uint32_t label) {
  if (tvm_lookup(thread) != 0) {
    TVM_LOGE("Ec cap invalid\n");
    return -32;
  }
  int r = l4_ipc_gate_bind_thread(gate, thread, uintptr_t(label) << 2);
  if (r != 0) {
    TVM_LOGE("Binding portal fail :error = %d \n", r);
    return -34;
  }
  return 0;
}

int tvm_create_sg(uint32_t* out, uint32_t pd, uint32_t thread) {
  if (!out) return -4;
  // pd is only checked for validity; the new interrupt object is attached to the thread alone.
  if (tvm_lookup(pd) != 0) {
    TVM_LOGE("  pd cap invalid\n");
    return -31;
  }
  if (tvm_lookup(thread) != 0) {
    TVM_LOGE("  ec cap invalid \n");
    return -32;
  }
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  long r = l4_is_invalid_cap(slot) ? -12 : l4_factory_create_irq(l4re_env()->factory, slot);
  if (r != 0) {
    TVM_LOGE("Could not create IRQ object: %lx\n", r);
    l4re_util_cap_free(slot);
    return -3;
  }
  r = l4_irq_attach(slot, 0, thread);
  if (r != 0) {
    TVM_LOGE("  Error attaching to IRQ : %ld \n", r);
    // By now the slot holds the interrupt object, so it is unmapped too; after a failed creation a
    // plain free is enough.
    l4re_util_cap_free_um(slot);
    return -7;
  }
  *out = slot;
  return 0;
}

// Blocks until one message arrives and drops its label and contents; no reply is sent.
int tvm_ec_ctrl(void) {
  uintptr_t label;
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  if (l4_msgtag_has_error(tag)) {
    TVM_LOGE("  Thread: portal wait error: %x \n", l4_ipc_error_code());
    return -7;
  }
  return 0;
}

int tvm_sc_ctrl(uint32_t sched, uint32_t thread, uint32_t params) {
  if (sched != l4re_env()->scheduler) {
    TVM_LOGE("sel_obj_sc: %x \n", sched);
    return -33;
  }
  // params packs two values: bits 0 to 7 are the priority, bits 12 and up the quantum. 0x02710020
  // gives priority 0x20 and quantum 0x2710; bits 8 to 11 are ignored.
  long r = l4_scheduler_run_thread(sched, thread, params & 0xFF, params >> 12, 1);
  if (r != 0) {
    TVM_LOGE(" Run thread  fail \n");
    return -7;
  }
  return 0;
}

// Bit 1 of flags serves the caller's own memory and needs bit 0 as well. Otherwise bit 0 decides
// between allocating a new dataspace and attaching the one already named in *out. In these two
// cases *address and *size are outputs of the attach.
int tvm_create_ds(uint32_t* out, uint32_t* address, uint32_t* size, uint32_t flags) {
  if (!out || !address || !size) return -4;
  if (flags & 2u) {
    // Memory of this program served as a dataspace to others.
    if (!(flags & 1u)) return -4;
    if (!tvm_create_memds || tvm_create_memds(*address, *size, flags, out) != 0) {
      TVM_LOGE("create_memds error\n\n");
      return -7;
    }
    return 0;
  }
  l4_cap_idx_t ds = *out;
  if (flags & 1u) {
    ds = l4re_util_cap_alloc();
    if (l4_is_invalid_cap(ds)) {
      TVM_LOGE("Create ds fail  \n");
      return -3;
    }
    if (l4re_ma_alloc(*size, ds, 0) != 0) {
      TVM_LOGE("  Alloc memory fail !  \n");
      l4re_util_cap_free(ds);
      return -7;
    }
  } else if (tvm_lookup(ds) != 0) {
    TVM_LOGE("  INVALID DATASPACE CAP \n");
    return -3;
  }
  // The size is asked of the dataspace instead of trusting the caller, so the whole of it is
  // attached and *size reports the real value.
  long sz = l4re_ds_size(ds);
  if (sz <= 0) {
    TVM_LOGE("  INVALID DATASPACE CAP \n");
    return -3;
  }
  void* at = nullptr;
  long r = l4re_rm_attach(&at, uint32_t(sz), L4RE_RM_SEARCH_ADDR, ds, 0, 12);
  if (r != 0) {
    TVM_LOGE("  Attaching data space fail:error(%ld) \n", r);
    // Only a dataspace allocated in this call is released; one supplied by the caller stays as it
    // was.
    if (flags & 1u) {
      l4re_ma_free(ds);
      l4re_util_cap_free(ds);
    }
    return -7;
  }
  *out = ds;
  *address = uint32_t(reinterpret_cast<uintptr_t>(at));
  *size = uint32_t(sz);
  return 0;
}

int tvm_ds_ctrl(uint32_t ds, uint32_t address, int serve) {
  if (l4_is_invalid_cap(ds)) return -4;
  if (serve) {
    // The helper gets a copy, because ds is still needed unchanged if it turns out not to be a
    // served dataspace.
    uint32_t gate = ds;
    if (tvm_destory_memds && tvm_destory_memds(&gate) == 0) {
      TVM_LOGD("ds cap in stable ds list\n\n");
      return 0;
    }
    TVM_LOGD("ds cap not in stable ds list\n\n");
    if (l4re_rm_detach(reinterpret_cast<void*>(uintptr_t(address))) != 0) {
      TVM_LOGE("  Detach error \n");
      return -3;
    }
    // Memory is released only after the detach has succeeded, so no mapping is left pointing at
    // freed memory.
    if (l4re_ma_free(ds) != 0) {
      TVM_LOGE("  Mem free is error \n");
      TVM_LOGE("destory dataspace fail  \n");
      return -3;
    }
    l4re_util_cap_free(ds);
    return 0;
  }
  // Without serve, just the local mapping and the slot are given up; the memory stays for its
  // other users.
  if (l4re_rm_detach(reinterpret_cast<void*>(uintptr_t(address))) != 0) {
    TVM_LOGE("  Detach error \n");
    TVM_LOGE("destory reference dataspace fail  \n");
    return -3;
  }
  l4re_util_cap_free(ds);
  return 0;
}

// Removes the capability from the task and asks for the object's deletion. The slot number stays
// reserved, which is why the callers here free it afterwards.
void tvm_delete_cap(uint32_t task, uint32_t cap) {
  l4_task_unmap(task, l4_obj_fpage(cap, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES | L4_FP_DELETE_OBJ);
}

}  // extern "C"
