// The IPC frame and the packed device message, against bytes written out by
// hand.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "ipc_frame.h"
#include "vexa_tvm.h"

namespace {

// Byte view of message registers as the target lays them out (little-endian).
std::vector<uint8_t> bytes_of(const uint32_t* mr, unsigned n) {
  // Byte i comes from word i / 4, shifted right by 8 * (i % 4), so the result does not depend on
  // the host's byte order: 0x11223344 gives 44 33 22 11.
  std::vector<uint8_t> b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = uint8_t(mr[i / 4] >> (8 * (i % 4)));
  return b;
}

// A map item takes 8 bytes but is counted apart from the words, so a u32 and an item end at 12
// with one word and one item. A partly filled word counts as a whole one: three single bytes make
// one word.
TEST(IpcFrame, WriterAlignsAndDropsPastByte252) {
  struct Case {
    const char* what;
    std::vector<int> ops;  // 8 = u8, 32 = u32, 64 = map item
    unsigned pos, words, items;
    bool last_ok;
  } cases[] = {
      {"u8 then u32 aligns to 4", {8, 32}, 8, 2, 0, true},
      {"u8 u8 u8", {8, 8, 8}, 3, 1, 0, true},
      {"u32 then item", {32, 64}, 12, 1, 1, true},
      {"u8 then item aligns", {8, 64}, 12, 1, 1, true},
      {"62 words then u32 ends at 252", std::vector<int>(63, 32), 252, 63, 0, true},
      {"63 words then u8 passes 252", [] {
         std::vector<int> v(63, 32);
         v.push_back(8);
         return v;
       }(), 252, 63, 0, false},
      {"251 bytes then u32 is dropped", [] {
         std::vector<int> v(251, 8);
         v.push_back(32);
         return v;
       }(), 251, 63, 0, false},
      {"item that would end at 256", [] {
         std::vector<int> v(62, 32);
         v.push_back(64);
         return v;
       }(), 248, 62, 0, false},
  };
  for (auto& c : cases) {
    uint32_t mr[63] = {};
    kx::IpcFrame f(mr);
    bool ok = true;
    for (int op : c.ops) {
      // Each operation overwrites ok, so only the last one's result reaches the check.
      if (op == 8) ok = f.put_u8(0xAB);
      if (op == 32) ok = f.put_u32(0x11223344);
      if (op == 64) ok = f.put_item(L4_ITEM_MAP, 0x5000 | 0x3F);
    }
    EXPECT_EQ(ok, c.last_ok) << c.what;
    EXPECT_EQ(f.write_pos(), c.pos) << c.what;
    EXPECT_EQ(f.words(), c.words) << c.what;
    EXPECT_EQ(f.items(), c.items) << c.what;
  }
}

TEST(IpcFrame, ReaderAlignsAndLeavesDestinationPastByte252) {
  uint32_t mr[63] = {};
  // Bytes: 07 | pad pad pad | 44 33 22 11 | 03 00 00 00 'a' 'b' 'c'
  mr[0] = 0x07;
  mr[1] = 0x11223344;
  mr[2] = 3;
  mr[3] = 'a' | ('b' << 8) | ('c' << 16);
  mr[62] = 0xCAFEBABE;
  kx::IpcFrame f(mr);
  uint8_t b = 0;
  uint32_t w = 0, len = 0;
  uint8_t arr[4] = {};
  EXPECT_TRUE(f.get_u8(&b));
  EXPECT_EQ(b, 7);
  EXPECT_TRUE(f.get_u32(&w));
  EXPECT_EQ(w, 0x11223344u);
  EXPECT_TRUE(f.get_array(&len, arr, sizeof arr));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(memcmp(arr, "abc", 3), 0);
  // The last word ends exactly at 252; one more read passes it.
  f.skip(248 - f.read_pos());
  // The skip is computed from read_pos, so it lands on 248 wherever the array left the position;
  // mr[62] holds bytes 248 to 251.
  EXPECT_TRUE(f.get_u32(&w));
  EXPECT_EQ(w, 0xCAFEBABEu);
  uint32_t untouched = 0;
  EXPECT_FALSE(f.get_u32(&untouched));
  EXPECT_EQ(untouched, 0u);
}

TEST(IpcFrame, ArrayLongerThanRoomOrFrameIsNotCopied) {
  uint32_t mr[63] = {};
  mr[0] = 8;  // 8 bytes claimed
  mr[1] = 0x64636261;
  mr[2] = 0x68676665;
  kx::IpcFrame f(mr);
  uint8_t small[4] = {1, 2, 3, 4};
  uint32_t len = 0;
  // Eight bytes do not fit the 4 bytes of room, and nothing is copied, not even the part that
  // would fit.
  EXPECT_FALSE(f.get_array(&len, small, sizeof small));
  EXPECT_EQ(small[0], 1);
  mr[0] = 300;  // passes byte 252
  kx::IpcFrame g(mr);
  // The destination has room for all 300 bytes, so only the frame limit can refuse: the data
  // starts at 4 and would end at 304.
  uint8_t big[300] = {};
  EXPECT_FALSE(g.get_array(&len, big, sizeof big));
  EXPECT_EQ(big[0], 0);
  // Writer: an array and its bytes.
  uint32_t out[63] = {};
  kx::IpcFrame h(out);
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(h.put_array(id, 8));
  EXPECT_EQ(bytes_of(out, 12), (std::vector<uint8_t>{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The 4 length bytes and 8 data bytes make 3 words, with no items.
  EXPECT_EQ(h.reply_tag(0), l4_msgtag(0, 3, 0, 0));
}

// A claimed array length that would carry the read position past its
// largest value leaves it there: every later read stays refused instead of
// reading from the start of the frame again, or outside it.
TEST(IpcFrame, HugeArrayLengthKeepsLaterReadsRefused) {
  struct Case {
    uint32_t claimed;
    const char* what;
  } cases[] = {{0xFFFFFFF7u, "position ends at the largest value"},
               {0xFFFFFFF4u, "aligned position wraps to 0"},
               {0xFFFFFFFFu, "position wraps to 3"}};
  for (const Case& c : cases) {
    uint32_t mr[63] = {};
    // The array data starts at byte 8, so a claim of 0xFFFFFFF7 gives 8 + 0xFFFFFFF7 = 0xFFFFFFFF,
    // the largest position.
    mr[1] = c.claimed;  // array length at byte 4, after one u8
    mr[2] = 0x11111111;
    kx::IpcFrame f(mr);
    uint8_t b = 0;
    uint32_t len = 0;
    uint8_t buf[4] = {};
    ASSERT_TRUE(f.get_u8(&b)) << c.what;
    EXPECT_FALSE(f.get_array(&len, buf, sizeof buf)) << c.what;
    // The claimed length is handed out even though the array is refused, so a caller must look at
    // the return value before using it.
    EXPECT_EQ(len, c.claimed) << c.what;
    uint8_t v8 = 0x77;
    uint32_t v32 = 0x77777777;
    EXPECT_FALSE(f.get_u8(&v8)) << c.what;
    EXPECT_FALSE(f.get_u32(&v32)) << c.what;
    EXPECT_FALSE(f.get_array(&len, buf, sizeof buf)) << c.what;
    // Skipping must stop at the largest value too: a wrapping add of 16 to 0xFFFFFFFF would give
    // 15, back inside the frame.
    f.skip(16);
    EXPECT_FALSE(f.get_u32(&v32)) << c.what;
    EXPECT_EQ(v8, 0x77) << c.what;
    EXPECT_EQ(v32, 0x77777777u) << c.what;
    EXPECT_EQ(f.read_pos(), 0xFFFFFFFFu) << c.what;
  }
}

TEST(DevMsg, PackedFormAtZeroAndFifteenWords) {
  // The packed form is one header byte (type in the high four bits, word count in the low four),
  // the words in little-endian order, one length byte and the data. Here that is 1 + 0 + 1 + 2 = 4
  // bytes.
  dev_msg m{};
  m.type = 0x35;  // only the high four bits are carried
  m.count = 0;
  m.payload.len = 2;
  m.payload.data[0] = 0xAA;
  m.payload.data[1] = 0xBB;
  uint8_t p[200] = {};
  ASSERT_EQ(assemble_dev_msg(m, p), 0);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0x30, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(tvm_packed_size(p), 4u);

  dev_msg w{};
  w.type = 0x10;
  // Fifteen is the largest count the low four bits of the header can hold. The length byte then
  // sits at 1 + 15 * 4 = 61 and the data starts at 62.
  w.count = 15;
  for (unsigned i = 0; i < 15; ++i) w.words[i] = 0x01020300u + i;
  w.payload.len = 1;
  w.payload.data[0] = 0x5A;
  ASSERT_EQ(assemble_dev_msg(w, p), 0);
  EXPECT_EQ(p[0], 0x1F);
  EXPECT_EQ(std::vector<uint8_t>(p + 1, p + 9), (std::vector<uint8_t>{0x00, 0x03, 0x02, 0x01, 0x01,
                                                                      0x03, 0x02, 0x01}));
  EXPECT_EQ(p[61], 1);
  EXPECT_EQ(p[62], 0x5A);
  dev_msg back{};
  dev_payload pl{};
  ASSERT_EQ(disassemble_dev_msg(&back, &pl, p), 0);
  EXPECT_EQ(back.type, 0x10);
  EXPECT_EQ(back.count, 15);
  EXPECT_EQ(back.words[14], 0x0102030Eu);
  EXPECT_EQ(pl.len, 1);
  EXPECT_EQ(pl.data[0], 0x5A);
}

TEST(DevMsg, TwoHundredBytesPassTwoHundredOneFail) {
  uint8_t p[200] = {};
  dev_msg m{};
  m.count = 2;
  m.payload.len = 190;  // 2 + 8 + 190 = 200
  EXPECT_EQ(assemble_dev_msg(m, p), 0);
  m.payload.len = 191;
  EXPECT_EQ(assemble_dev_msg(m, p), -4);
  // The payload length is still 191 here, so the result 1 instead of -4 shows that a null buffer
  // is noticed before the size is judged.
  EXPECT_EQ(assemble_dev_msg(m, nullptr), 1);
  // A packed message that claims more than 200 bytes is not unpacked.
  p[0] = 0x02;
  // Two words put the length byte at 1 + 8 = 9, and 2 + 8 + 191 = 201.
  p[9] = 191;
  dev_msg out{};
  dev_payload pl{};
  EXPECT_EQ(disassemble_dev_msg(&out, &pl, p), -4);
}

TEST(DevMsg, RawRecordRoundTrip) {
  dev_msg_raw r{};
  // The raw record keeps the header byte as it is packed: the low four bits, 2, say that 8 bytes
  // of words come before the length byte at offset 9.
  r.header = 0x12;
  r.len = 3;
  memcpy(r.words, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  memcpy(r.data, "xyz", 3);
  uint8_t p[200] = {};
  ASSERT_EQ(assemble_dev_msg_raw(&r, p), 0);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 13),
            (std::vector<uint8_t>{0x12, 1, 2, 3, 4, 5, 6, 7, 8, 3, 'x', 'y', 'z'}));
  dev_msg_raw back{};
  ASSERT_EQ(disassemble_dev_msg_raw(&back, p), 0);
  EXPECT_EQ(back.len, 3);
  EXPECT_EQ(memcmp(back.data, "xyz", 3), 0);
}

}  // namespace
