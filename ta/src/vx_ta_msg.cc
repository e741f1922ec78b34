// The segmented message transport and the lifecycle commands.
//
// A message that fits the platform's buffer travels whole and is served in
// place.  A larger one is sent in segments (SUBCON_SEND), reassembled in the
// builtin buffer, served there, and its reply is handed back in pieces: the
// first with the last segment's answer, the rest by SUBCON_RECEIVE.
//
// Every length the client gives is checked before it is used: a chunk
// longer than the platform buffer's data area, a negative one, or one that
// would overflow the running total is refused with -22, and a handler is
// never given more room for its reply than the buffer holding the message.
#include <string.h>

#include "vx_bytes.h"
#include "vx_log.h"
#include "vx_ta.h"
#include "vx_tables.h"
#include "vx_trustlet.h"

namespace {

constexpr const char kTag[] = "corvane-ta-msg";

// Payload bytes one platform message can carry.
constexpr int32_t kMaxChunk = int32_t(KX_PF_FP_MSG_BUF_SIZE - VX_MSG_HEADER_SIZE);

int32_t cur_len = 0;  // payload bytes of the last segment
int32_t total = 0;    // bytes assembled so far; after a reply, the reply's length
int32_t remin = 0;    // reply bytes still to deliver
// A reply is waiting to be fetched by SUBCON_RECEIVE.
bool reply_pending = false;
uint8_t inited = 0;  // set by the first CREATE_TA

int32_t field(const uint8_t* msg, size_t at) { return vx_rd_le32s(msg + at); }
void set_field(uint8_t* msg, size_t at, int32_t v) { vx_wr_le32s(msg + at, v); }

void mark_reply(uint8_t* msg, int32_t result) {
  vx_wr_le32(msg + VX_MSG_CMD, vx_rd_le32(msg + VX_MSG_CMD) | VX_MSG_REPLY_BIT);
  set_field(msg, VX_MSG_RESULT, result);
}

// A refused request: no data, no payload, the error as its result.
int refuse(uint8_t* msg, int32_t code) {
  set_field(msg, VX_MSG_DLEN, 0);
  set_field(msg, VX_MSG_CHUNK_LEN, 0);
  mark_reply(msg, code);
  return code;
}

bool is_refusal(int32_t r) {
  return r == VX_ERROR_INVALID || r == VX_ERROR_OVERFLOW || r == VX_ERROR_PROTOCOL;
}

// The room a handler gets for its reply: the request's dlen, at least 0 and
// at most what the buffer holding the message has behind its header.
void bound_room(uint8_t* msg, int32_t capacity) {
  int32_t room = field(msg, VX_MSG_DLEN);
  if (room < 0) room = 0;
  if (room > capacity - int32_t(VX_MSG_HEADER_SIZE)) room = capacity - int32_t(VX_MSG_HEADER_SIZE);
  set_field(msg, VX_MSG_DLEN, room);
}

int refuse_pending_reply(uint8_t* msg) {
  VX_LOGE(kTag, "'%s' A response(0x%X) is still pending.", g_ver_info,
          vx_rd_le32(msg + VX_MSG_CMD));
  set_field(msg, VX_MSG_RESULT, VX_ERROR_PROTOCOL);
  set_field(msg, VX_MSG_DLEN, 0);
  VX_LOGE_CODE(kTag, VX_ERROR_PROTOCOL);
  return VX_ERROR_PROTOCOL;
}

int receive(uint8_t* msg, int32_t want) {
  if (!segmented || !reply_pending) {
    if (remin <= 0)
      VX_LOGE(kTag, "VX_CMD_TA_SUBCON_RECEIVE remin(%d) <= 0", remin);
    else
      VX_LOGE(kTag, "VX_CMD_TA_SUBCON_RECEIVE without a pending reply");
    return refuse(msg, VX_ERROR_INVALID);
  }
  const int32_t from = total - remin;
  if (want < 0 || want > kMaxChunk || from < 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return refuse(msg, VX_ERROR_INVALID);
  }
  const int32_t n = want < remin ? want : remin;
  if (from > g_builtin_buffer.size - n) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return refuse(msg, VX_ERROR_INVALID);
  }
  memcpy(msg + VX_MSG_HEADER_SIZE, g_builtin_buffer.ptr + from, size_t(n));
  cur_len = n;
  remin -= n;
  reply_pending = remin > 0;
  set_field(msg, VX_MSG_CHUNK_LEN, n);
  set_field(msg, VX_MSG_DLEN, remin);
  mark_reply(msg, 0);
  return 0;
}

int send_segment(uint8_t* msg, int32_t dlen, int32_t chunk) {
  if (total > g_builtin_buffer.size) {
    VX_LOGE(kTag, "TA builtin buffer is overflow! %s(%d, %d, %d)",
            name_of_cmd(vx_rd_le32(msg + VX_MSG_HEADER_SIZE)), total, cur_len,
            g_builtin_buffer.size);
    return refuse(msg, VX_ERROR_OVERFLOW);
  }
  uint8_t* const buf = g_builtin_buffer.ptr;
  // Without the builtin buffer the message is assembled in place, so source
  // and destination overlap.
  memmove(buf + (total - chunk), msg + VX_MSG_HEADER_SIZE, size_t(chunk));
  if (dlen > 0) {
    set_field(msg, VX_MSG_DLEN, 0);
    set_field(msg, VX_MSG_CHUNK_LEN, 0);
    mark_reply(msg, 0);
    return 0;
  }

  // The last segment: a whole message, header first, is in the buffer.
  if (total < int32_t(VX_MSG_HEADER_SIZE)) {
    VX_LOGE(kTag, "assembled message of %d bytes has no header", total);
    return refuse(msg, VX_ERROR_INVALID);
  }
  bound_room(buf, segmented ? g_builtin_buffer.size : int32_t(KX_PF_FP_MSG_BUF_SIZE));
  vx_ta_handle_msg(buf);
  const int32_t reply_dlen = field(buf, VX_MSG_DLEN);
  if (reply_dlen < 0) {
    VX_LOGE(kTag, "reply->respond.dlen(%d) < 0", reply_dlen);
    return refuse(msg, VX_ERROR_INVALID);
  }
  total = reply_dlen + int32_t(VX_MSG_HEADER_SIZE);
  const int32_t n = total < chunk ? total : chunk;
  cur_len = n;
  remin = total - n;
  memmove(msg + VX_MSG_HEADER_SIZE, buf, size_t(n));
  reply_pending = remin > 0;
  // In place, the embedded reply's header was where this one goes.
  vx_wr_le32(msg + VX_MSG_CMD, VX_CMD_TA_SUBCON_SEND);
  set_field(msg, VX_MSG_CHUNK_LEN, n);
  set_field(msg, VX_MSG_DLEN, remin);
  mark_reply(msg, 0);
  return 0;
}

}  // namespace

int vx_ta_receive_and_reply(uint8_t* msg) {
  const int32_t cmd = field(msg, VX_MSG_CMD);
  const int32_t dlen = field(msg, VX_MSG_DLEN);
  const int32_t chunk = field(msg, VX_MSG_CHUNK_LEN);

  if (cmd == int32_t(VX_CMD_TA_SUBCON_RECEIVE)) return receive(msg, chunk);
  // Anything but a receive ends a pending reply.
  reply_pending = false;

  if (cmd < 0) {
    const int r = refuse_pending_reply(msg);
    set_field(msg, VX_MSG_CHUNK_LEN, 0);
    return r;
  }
  if (cmd == int32_t(VX_CMD_TA_SUBCON_RESET)) {
    set_field(msg, VX_MSG_DLEN, 0);
    set_field(msg, VX_MSG_CHUNK_LEN, 0);
    cur_len = total = remin = 0;
    mark_reply(msg, 0);
    return 0;
  }

  if (chunk < 0 || chunk > kMaxChunk || chunk > INT32_MAX - total) {
    VX_LOGE(kTag, "bad chunk_len(%d) of %s", chunk, name_of_cmd(uint32_t(cmd)));
    return refuse(msg, VX_ERROR_INVALID);
  }
  const bool is_send = cmd == int32_t(VX_CMD_TA_SUBCON_SEND);
  if (is_send && !segmented && (dlen > 0 || total != 0)) {
    // Assembled in place, a message cannot span two requests.
    VX_LOGE(kTag, "no builtin buffer: only single-segment sends");
    return refuse(msg, VX_ERROR_INVALID);
  }

  cur_len = chunk;
  remin = dlen;
  total += chunk;

  if (!is_send) {
    bound_room(msg, int32_t(KX_PF_FP_MSG_BUF_SIZE));
    const int r = vx_ta_handle_msg(msg);
    int32_t reply_dlen = field(msg, VX_MSG_DLEN);
    if (reply_dlen < 0 || is_refusal(r)) reply_dlen = 0;
    set_field(msg, VX_MSG_CHUNK_LEN, reply_dlen);
    return r;
  }
  return send_segment(msg, dlen, chunk);
}

int vx_ta_handle_msg(uint8_t* msg) {
  const int32_t cmd = field(msg, VX_MSG_CMD);
  const int32_t room = field(msg, VX_MSG_DLEN);
  VX_LOGD(kTag, "'%s' message->request.cmd = %s", g_ver_info, name_of_cmd(uint32_t(cmd)));
  if (cmd < 0) return refuse_pending_reply(msg);

  uint8_t* const data = msg + VX_MSG_HEADER_SIZE;
  int r = 0;
  switch (uint32_t(cmd)) {
    case VX_CMD_TA_LOGCAT: {
      vx_log_context& c = g_ta_log_context;
      if (!c.base) {
        set_field(msg, VX_MSG_DLEN, 0);
        break;
      }
      const int32_t n = c.size + 1 - c.free;
      if (room >= n) {
        memcpy(data, c.base, size_t(n));
        c.base[0] = 0;
        set_field(msg, VX_MSG_DLEN, n);
      } else {
        set_field(msg, VX_MSG_DLEN, 0);
        data[0] = 0;
        r = VX_ERROR_OVERFLOW;
      }
      // Drained either way: lines that did not fit are lost.
      c.wp = c.base;
      c.free = c.size;
      break;
    }
    case VX_CMD_TA_CREATE_TA:
      if (!inited) {
        r = vx_trustlet_created_cb();
        inited = 1;
        VX_LOGI(kTag, "'%s' TA is initialized.", g_ver_info);
      } else {
        VX_LOGI(kTag, "'%s' TA has already been initialized.", g_ver_info);
      }
      set_field(msg, VX_MSG_DLEN, 0);
      break;
    case VX_CMD_TA_DESTROY_TA:
      r = vx_trustlet_destroy_cb();
      VX_LOGI(kTag, "'%s' TA is finished.", g_ver_info);
      set_field(msg, VX_MSG_DLEN, 0);
      break;
    default: {
      r = vx_trustlet_message_cb(msg);
      const int32_t reply_dlen = field(msg, VX_MSG_DLEN);
      if (reply_dlen > room) {
        VX_LOGE(kTag, "'%s' buffer is overflow! (%d, %d)", name_of_cmd(uint32_t(cmd)), reply_dlen,
                room);
        set_field(msg, VX_MSG_DLEN, room);
      }
      break;
    }
  }
  mark_reply(msg, r);
  return r;
}

void vx_ta_msg_reset(void) {
  cur_len = total = remin = 0;
  reply_pending = false;
  inited = 0;
}
