// The IPC frame of the secure-world server objects.
//
// A request is read from the message registers as a byte stream, a reply is
// written into them the same way.  32-bit items sit at the position rounded
// up to a multiple of 4, 8-bit items at the position itself; an item is
// carried only when it ends at or below byte 252.  A read that would pass
// byte 252 leaves its destination as it was (dispatchers initialise it to
// 0); a write that would pass it is dropped.  The read position only grows
// (it stops at its largest value), so a length a request claims can never
// bring a later read back into the frame.  An array item is a 32-bit
// length and that many bytes.  A capability in a reply is a map item, the
// pair {send base word, flexpage word}, at a 4-aligned position: one item of
// the tag, two words of the message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "l4host/l4.h"

namespace kx {

class IpcFrame {
 public:
  static constexpr unsigned kLimit = 252;

  // A frame over the message registers `mr` (63 words).
  explicit IpcFrame(uint32_t* mr) : mr_(mr) {}
  // The same, for a request that came with message tag `tag`.
  IpcFrame(uint32_t* mr, l4_msgtag_t tag) : mr_(mr), tag_(tag) {}

  // The request's message tag: its label names the protocol.
  l4_msgtag_t tag() const { return tag_; }

  // Reading the request.
  bool get_u8(uint8_t* v);
  bool get_u32(uint32_t* v);
  bool get_i32(int32_t* v);
  // An array item: its length goes to *len; its bytes to buf when they fit
  // both below byte 252 and into `cap` bytes (else buf is left as it was and
  // false is returned).
  bool get_array(uint32_t* len, uint8_t* buf, uint32_t cap);
  void skip(unsigned bytes) { rpos_ = advance(uint64_t(rpos_) + bytes); }
  unsigned read_pos() const { return rpos_; }

  // Writing the reply.
  bool put_u8(uint8_t v);
  bool put_u32(uint32_t v);
  bool put_i32(int32_t v) { return put_u32(uint32_t(v)); }
  bool put_array(const uint8_t* data, uint32_t len);
  // A map item that gives the caller capability `cap` with `rights`.
  bool put_cap(l4_cap_idx_t cap, unsigned rights = L4_CAP_RIGHTS_ALL);
  // A raw map item {send base word, flexpage word}.
  bool put_item(uint32_t base_word, uint32_t fpage);
  unsigned write_pos() const { return wpos_; }
  unsigned items() const { return items_; }
  // Untyped words of the reply: the write position in whole words, less two
  // per item.
  unsigned words() const { return (wpos_ + 3) / 4 - 2 * items_; }
  l4_msgtag_t reply_tag(long label) const { return l4_msgtag(label, words(), items(), 0); }
  // Starts a new reply (write position 0, no items).
  void reset_reply() { wpos_ = 0; items_ = 0; }

 private:
  static unsigned advance(uint64_t pos);
  uint8_t byte(unsigned i) const { return uint8_t(mr_[i / 4] >> (8 * (i % 4))); }
  void set_byte(unsigned i, uint8_t v) {
    unsigned sh = 8 * (i % 4);
    mr_[i / 4] = (mr_[i / 4] & ~(0xFFu << sh)) | (uint32_t(v) << sh);
  }
  uint32_t* mr_;
  l4_msgtag_t tag_ = 0;
  unsigned rpos_ = 0;
  unsigned wpos_ = 0;
  unsigned items_ = 0;
};

}  // namespace kx

namespace L4 {

// A server object: `dispatch` reads its request from the frame, writes the
// reply into it and returns the reply label (0 success, a negative error,
// -38 for an opcode it does not serve, -1000 for no reply).
class Server_object {
 public:
  virtual ~Server_object() = default;
  virtual long dispatch(uintptr_t label, kx::IpcFrame& frame) = 0;
};

}  // namespace L4
