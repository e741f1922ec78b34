// The second TA's file wrappers on trusted storage.
#include <gtest/gtest.h>

#include "fixture.h"
#include "kx_pf_ts.h"
#include "tfp_file.h"

namespace {

using Files = fp_server_test::StorageAndLog;

// A file made here is probed through tfp_file_exist, which answers with a positive descriptor
// number when the file can be opened and exactly -1 otherwise.
TEST_F(Files, ExistClosesAtOnceAndFoldsFailuresToMinusOne) {
  ASSERT_EQ(tfp_file_mkdir("tessmark"), 0);
  const int w = tfp_file_open("tessmark/f", TFP_O_RDWR_CREAT);
  ASSERT_GT(w, 0);
  EXPECT_EQ(tfp_file_write(w, "abc", 3), 3);
  EXPECT_EQ(tfp_file_close(w), 0);

  // The number returned has already been closed, so a caller may only test its sign and must not
  // read, write or close it.
  const int fd = tfp_file_exist("tessmark/f");
  EXPECT_GT(fd, 0);
  // Nothing is left open: the next open gets the same descriptor.
  const int again = tfp_file_open("tessmark/f", TFP_O_RDONLY);
  EXPECT_EQ(again, fd);
  EXPECT_EQ(tfp_file_close(again), 0);

  // "tessmark" is the directory made above, so a directory does not count as an existing file.
  for (const char* missing : {"tessmark/none", "tessmark", "tessmark/../x", ""})
    EXPECT_EQ(tfp_file_exist(missing), -1) << missing;
  teehost::StorageFaults f;
  // The file is still there, so -1 also stands for a failed open and does not prove absence.
  f.fail_open = 1;
  teehost::set_storage_faults(f);
  EXPECT_EQ(tfp_file_exist("tessmark/f"), -1);
}

TEST_F(Files, FlagsKeepTheirMeanings) {
  ASSERT_EQ(tfp_file_mkdir("d", 0700), 0);
  EXPECT_LE(tfp_file_open("d/f", TFP_O_RDWR), 0);  // an existing file only
  EXPECT_LE(tfp_file_open("d/f", TFP_O_RDONLY), 0);
  int fd = tfp_file_open("d/f", TFP_O_RDWR_CREAT);  // made when missing
  ASSERT_GT(fd, 0);
  EXPECT_EQ(tfp_file_write(fd, "0123456789", 10), 10);
  EXPECT_EQ(tfp_file_getLength(fd), 10);
  // Seek answers the new position, 4, so reading three bytes gives "456"; the fourth byte of buf
  // stays zero and ends the string.
  EXPECT_EQ(tfp_file_seek(fd, 4, KX_TS_SEEK_SET), 4);
  char buf[4] = {};
  EXPECT_EQ(tfp_file_read(fd, buf, 3), 3);
  EXPECT_STREQ(buf, "456");
  EXPECT_EQ(tfp_file_close(fd), 0);
  // 66 without truncation writes over the start and keeps the rest.
  fd = tfp_file_open("d/f", TFP_O_RDWR_CREAT);
  EXPECT_EQ(tfp_file_write(fd, "ab", 2), 2);
  EXPECT_EQ(tfp_file_close(fd), 0);
  EXPECT_EQ(file("d/f"), "ab23456789");
  fd = tfp_file_open("d/f", TFP_O_RDONLY);
  EXPECT_LT(tfp_file_write(fd, "x", 1), 0);
  EXPECT_EQ(tfp_file_close(fd), 0);

  // The directory still holds f, so it can go only after the file is removed.
  EXPECT_LT(tfp_file_rmdir("d"), 0);
  EXPECT_EQ(tfp_file_remove("d/f"), 0);
  EXPECT_LT(tfp_file_remove("d/f"), 0);  // a missing file only fails
  EXPECT_EQ(tfp_file_rmdir("d"), 0);
  EXPECT_EQ(file("d/f"), "<none>");
}

TEST(MemoryWrappers, ForwardToTheHeapAndTheStringFunctions) {
  auto* p = static_cast<uint8_t*>(tfp_calloc(4, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[15], 0);
  tfp_memset(p, 0x5A, 16);
  p = static_cast<uint8_t*>(tfp_realloc(p, 64));
  ASSERT_NE(p, nullptr);
  uint8_t q[16];
  tfp_memcpy(q, p, 16);
  EXPECT_EQ(tfp_memcmp(q, p, 16), 0);
  q[3] = 0;
  // p[3] is 0x5A and q[3] is 0, so the first difference makes p the greater; swapped arguments
  // would turn the sign.
  EXPECT_GT(tfp_memcmp(p, q, 16), 0);
  tfp_free(p);
  void* m = tfp_malloc(8);
  EXPECT_NE(m, nullptr);
  tfp_free(m);
}

}  // namespace
