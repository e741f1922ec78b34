// The second TA's link unit beside the first TA's core library in one
// program: each TA serves a request through its own server loop, and the
// unit's entry hands out the three exports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kx_pf_fp.h"
#include "kx_pf_fp_exports.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"
#include "teehost/tfpta.h"
#include "vx_bytes.h"
#include "vx_ta.h"
#include "vx_tables.h"

namespace {

int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("unit-stream", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}
std::vector<uint8_t> contents(int fd) {
  std::vector<uint8_t> out(size_t(lseek(fd, 0, SEEK_END)));
  if (!out.empty()) {
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
  }
  return out;
}

std::vector<uint8_t> frame(uint32_t h1, uint32_t h2, uint32_t h3, uint32_t len,
                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(20 + body.size());
  vx_wr_le32(&f[0], h1);
  vx_wr_le32(&f[4], h2);
  vx_wr_le32(&f[8], h3);
  vx_wr_le32(&f[12], len);
  vx_wr_le32(&f[16], uint32_t(body.size()));
  std::copy(body.begin(), body.end(), f.begin() + 20);
  return f;
}

TEST(LinkUnit, EntryHandsOutTheThreeExports) {
  const kx_pf_fp_exports_t* ta = tessmark_fpta_entry();
  ASSERT_NE(ta, nullptr);
  EXPECT_NE(ta->init, nullptr);
  EXPECT_NE(ta->reset, nullptr);
  EXPECT_NE(ta->invoke_command, nullptr);
  EXPECT_EQ(tessmark_fpta_entry(), ta);
  // Neither is the first TA's export of the same name.
  EXPECT_NE(reinterpret_cast<void*>(ta->init), reinterpret_cast<void*>(&kx_pf_fp_init));
  EXPECT_NE(reinterpret_cast<void*>(ta->invoke_command),
            reinterpret_cast<void*>(&kx_pf_fp_invoke_command));
}

TEST(LinkUnit, BothTasServeARequestInOneProgram) {
  const std::string dir = testing::TempDir() + "/tfp-unit";
  teehost::set_storage_root(dir + "/storage");
  teehost::set_device_folder(dir + "/device");

  // The first TA: a whole message of a command no handler serves gets its
  // refusal.
  kx_pf_fp_init();
  std::vector<uint8_t> msg(24, 0);
  vx_wr_le32(&msg[0], VX_CMD_TA_POST_ENROLL);
  vx_wr_le32s(&msg[4], 8);
  vx_wr_le32s(&msg[8], 8);
  int in = memory_file(frame(0, 0, 0, 0, msg)), out = memory_file({});
  ASSERT_EQ(teehost::serve_stream(in, out), 0);
  std::vector<uint8_t> reply = contents(out);
  close(in);
  close(out);
  ASSERT_EQ(reply.size(), 20u + 16u);
  EXPECT_EQ(vx_rd_le32(&reply[20]), VX_CMD_TA_POST_ENROLL | VX_MSG_REPLY_BIT);
  EXPECT_EQ(vx_rd_le32s(&reply[20 + 12]), VX_ERROR_PROTOCOL);

  // The second TA, through its own loop and the entry's table: a request of
  // a class it does not serve comes back untouched.
  const std::vector<uint8_t> unserved = frame(9, 9, 0, 4, {1, 2, 3, 4});
  in = memory_file(unserved);
  out = memory_file({});
  ASSERT_EQ(teehost::tfpta_serve_stream(in, out, tessmark_fpta_entry()), 0);
  reply = contents(out);
  close(in);
  close(out);
  EXPECT_EQ(reply, unserved);
}

}  // namespace
