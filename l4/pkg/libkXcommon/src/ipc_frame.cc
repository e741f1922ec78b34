/*
 * Reads and writes the message registers of an IPC frame through two separate positions, rpos_ and
 * wpos_. Both work on the same registers, so a request has to be read out before its reply is
 * written over it. Readers advance even when they fail, so once a read has run past kLimit the
 * following ones fail too. Writers check kLimit first and leave the frame unchanged when the value
 * does not fit.
 */
#include "ipc_frame.h"

namespace kx {

// Clamping keeps a huge array length from wrapping the position back into the valid range.
unsigned IpcFrame::advance(uint64_t pos) {
  return pos > UINT32_MAX ? unsigned(UINT32_MAX) : unsigned(pos);
}

bool IpcFrame::get_u8(uint8_t* v) {
  const uint64_t p = rpos_;
  rpos_ = advance(p + 1);
  if (p + 1 > kLimit) return false;
  *v = byte(unsigned(p));
  return true;
}

bool IpcFrame::get_u32(uint32_t* v) {
  const uint64_t p = (uint64_t(rpos_) + 3) & ~uint64_t(3);
  rpos_ = advance(p + 4);
  if (p + 4 > kLimit) return false;
  *v = mr_[p / 4];
  return true;
}

bool IpcFrame::get_i32(int32_t* v) {
  uint32_t u;
  if (!get_u32(&u)) return false;
  *v = int32_t(u);
  return true;
}

bool IpcFrame::get_array(uint32_t* len, uint8_t* buf, uint32_t cap) {
  uint32_t n = 0;
  // The length is stored before the checks below, so the caller sees it even when the array is
  // refused.
  if (!get_u32(&n)) return false;
  *len = n;
  const unsigned p = rpos_;
  rpos_ = advance(uint64_t(p) + n);
  if (uint64_t(p) + n > kLimit || n > cap) return false;
  for (uint32_t i = 0; i < n; ++i) buf[i] = byte(p + i);
  return true;
}

bool IpcFrame::put_u8(uint8_t v) {
  if (wpos_ + 1 > kLimit) return false;
  set_byte(wpos_, v);
  wpos_ += 1;
  return true;
}

bool IpcFrame::put_u32(uint32_t v) {
  unsigned p = (wpos_ + 3) & ~3u;
  if (p + 4 > kLimit) return false;
  // Zeroes the alignment gap so that no old register bytes go out: from position 5 the word lands
  // at 8 and bytes 5 to 7 are cleared.
  for (unsigned i = wpos_; i < p; ++i) set_byte(i, 0);
  mr_[p / 4] = v;
  wpos_ = p + 4;
  return true;
}

bool IpcFrame::put_array(const uint8_t* data, uint32_t len) {
  unsigned p = (wpos_ + 3) & ~3u;
  // Checks length word and data together, so a length is not written without its bytes.
  if (uint64_t(p) + 4 + len > kLimit) return false;
  put_u32(len);
  for (uint32_t i = 0; i < len; ++i) set_byte(wpos_ + i, data[i]);
  wpos_ += len;
  return true;
}

bool IpcFrame::put_item(uint32_t base_word, uint32_t fpage) {
  unsigned p = (wpos_ + 3) & ~3u;
  if (p + 8 > kLimit) return false;
  for (unsigned i = wpos_; i < p; ++i) set_byte(i, 0);
  mr_[p / 4] = base_word;
  mr_[p / 4 + 1] = fpage;
  wpos_ = p + 8;
  ++items_;
  return true;
}

bool IpcFrame::put_cap(l4_cap_idx_t cap, unsigned rights) {
  return put_item(L4_ITEM_MAP, l4_obj_fpage(cap, 0, rights));
}

}  // namespace kx
