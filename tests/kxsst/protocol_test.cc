// Storage requests on a pipe and the administration service.
#include <errno.h>

#include <atomic>
#include <set>
#include <thread>

#include "sst_fixture.h"

namespace ssttest {
namespace {

class Protocol : public SstTest {};

// Cuts at the reply's real size, so a reply that is too short fails the comparison instead of
// being read past its end.
Bytes Head(const Reply& r, size_t n) {
  return Bytes(r.bytes.begin(), r.bytes.begin() + std::min(n, r.bytes.size()));
}

TEST_F(Protocol, GoldenReplies) {
  Start();
  l4_cap_idx_t sys = Open("sys"), keys = Open("keys");
  ASSERT_TRUE(l4_is_valid_cap(sys));
  ASSERT_TRUE(l4_is_valid_cap(keys));
  // Partition information of "keys": 0x80, byte size 0x100 x 0x90, rw,
  // 0x90 blocks, the card's maximum write size (32).
  Reply info = Sst(keys, {0x5A, 0x99, 1, 0x80});
  EXPECT_EQ(info.label, 0);
  // Byte 0 echoes the request's first byte. Byte 1 is the number of bytes after it, 21 - 2 = 19,
  // and not the 0x99 that was sent. Then come the opcode, a 4-byte little-endian status, the level
  // and the data.
  EXPECT_EQ(Head(info, 21), (Bytes{0x5A, 19, 1, 0, 0, 0, 0, 0x80, 0x00, 0x90, 0, 0, 5, 0x90, 0, 0,
                                   0, 32, 0, 0, 0}));
  // The level byte of the request is echoed, whatever the partition's kind.
  Reply info40 = Sst(sys, {0, 0, 1, 0x40});
  // The size bytes 00 00 01 00 are 0x10000, which is 0x100 blocks of 0x100 bytes.
  EXPECT_EQ(Head(info40, 21), (Bytes{0, 19, 1, 0, 0, 0, 0, 0x40, 0x00, 0x00, 0x01, 0, 5, 0x00, 0x01,
                                     0, 0, 32, 0, 0, 0}));

  // Requests are laid out as echo byte, length byte, opcode, level, arguments. A reply with a
  // status alone has length 5, one byte of opcode and four of status. For the directory it is 1 +
  // 4 + 1 + 1 + 13 = 20, the 13 being the characters of the path.
  struct Case {
    const char* what;
    Bytes req;
    long label;
    Bytes reply;  // leading bytes
  } cases[] = {
      {"mode", {0, 0, 36}, 0, {0, 6, 36, 0xFE, 0xFF, 0xFF, 0xFF, 0}},
      {"info with a wrong level", {7, 0, 1, 0x41}, 0, {0, 5, 1, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"open with a wrong level", {1, 0, 2, 0x00}, 0, {1, 5, 2, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"open without the flag", {0, 0, 2, 0x40}, 0, {0, 5, 2, 0, 0, 0, 0}},
      {"a short request reads zeros", {0, 0, 1}, 0, {0, 5, 1, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"directory", {0, 0, 32, 0x40}, 0,
       {0, 20, 32, 0, 0, 0, 0, 0x40, 13, '/', 'd', 'a', 't', 'a', '/', 'q', 'v', 'r', '/', 's', 'y', 's'}},
      {"root of trust too long", {0, 0, 37, 0x40, 49}, 0, {0, 5, 37, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"root of trust, wrong level", {0, 0, 37, 0x80, 4}, 0, {0, 5, 37, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"root of trust, 4 bytes", {0, 0, 37, 0x40, 4}, 0, {0, 11, 37, 0, 0, 0, 0, 0x40, 4, 0, 1, 2, 3}},
      {"unknown opcode", {0, 0, 99, 0x40}, -38, {}},
      {"file command with RPMB level", {0, 0, 64, 0x80}, 0, {0, 5, 64, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"own key too long", {0, 0, 33, 0x40, 129}, 0, {0, 5, 33, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"own key of pipe 0", {0, 0, 33, 0x40, 16}, 0, {0, 5, 33, 0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Reply r = Sst(sys, c.req);
    EXPECT_EQ(r.label, c.label) << c.what;
    // An empty expectation stands for a refusal by label alone, which must carry no words at all.
    if (c.reply.empty()) {
      EXPECT_EQ(r.words, 0u) << c.what;
    } else {
      EXPECT_EQ(Head(r, c.reply.size()), c.reply) << c.what;
    }
  }
  // The mode byte follows the monitor's answer.
  EXPECT_EQ(Sst(keys, {0, 0, 36}).bytes[7], 0);
}

TEST_F(Protocol, KeysByPipeId) {
  Start();
  l4_cap_idx_t sys = Open("sys"), tee1 = Open("tee1"), tee2 = Open("tee2");
  // The expected bytes come from the key library itself, so the test checks which key id and
  // length a request leads to, not fixed key material.
  auto key = [](uint32_t id, uint32_t n) {
    Bytes b(n);
    EXPECT_EQ(sst_get_key(id, b.data(), n), 0);
    return b;
  };
  // The key's length is in byte 8 and its bytes start at 9. A failed request gives an empty
  // result, which cannot equal a key.
  auto payload = [](const Reply& r) {
    if (r.bytes.size() < 9 || Status(r) != 0) return Bytes{};
    return Bytes(r.bytes.begin() + 9, r.bytes.begin() + 9 + r.bytes[8]);
  };
  // Own key: key id pipe + 1, pipes 1 .. below the first RPMB pipe.
  EXPECT_EQ(payload(Sst(tee1, {0, 0, 33, 0x40, 32})), key(2, 32));
  // tee2 is pipe 2 and so gets key id 3. 128 bytes is the longest length accepted; GoldenReplies
  // has 129 refused.
  EXPECT_EQ(payload(Sst(tee2, {0, 0, 33, 0x40, 128})), key(3, 128));
  // Pipe 0 has no key of its own, although the length is fine.
  EXPECT_EQ(Status(Sst(sys, {0, 0, 33, 0x40, 32})), -2);
  // Hardware id: key id 11, at most 8 bytes.
  EXPECT_EQ(payload(Sst(sys, {0, 0, 34, 0x40, 8})), key(11, 8));
  EXPECT_EQ(Status(Sst(sys, {0, 0, 34, 0x40, 9})), -2);
  // Key of a partition: only pipe 1 asks; t = 0 gives key id 1, t up to the
  // last file-system pipe.
  EXPECT_EQ(payload(Sst(tee1, {0, 0, 35, 0x40, 32, 0})), key(1, 32));
  // The last byte is t: 2 gives key id 3, and 3 is already past the last file-system pipe.
  EXPECT_EQ(payload(Sst(tee1, {0, 0, 35, 0x40, 16, 2})), key(3, 16));
  EXPECT_EQ(Status(Sst(tee1, {0, 0, 35, 0x40, 16, 3})), -2);
  EXPECT_EQ(Status(Sst(tee2, {0, 0, 35, 0x40, 16, 0})), -2);
  EXPECT_EQ(Status(Sst(sys, {0, 0, 35, 0x40, 16, 0})), -2);
  // A failing key library's result is the status.
  teehost::set_sst_key_failure(2, -5);
  EXPECT_EQ(Status(Sst(tee1, {0, 0, 33, 0x40, 32})), -5);
}

TEST_F(Protocol, OpenMapsTheDataspaceWithoutTheDeleteRight) {
  Start();
  l4_cap_idx_t keys = Open("keys");
  // The leading 1 is the flag that asks for the dataspace. The reply bytes hold only the status,
  // as the capability travels as a separate item and lands in rcv_.
  Reply r = Sst(keys, {1, 0, 2, 0x80});
  ASSERT_EQ(r.label, 0);
  EXPECT_EQ(Head(r, 7), (Bytes{1, 5, 2, 0, 0, 0, 0}));
  ASSERT_EQ(r.items, 1u);
  EXPECT_EQ(l4host::task_cap_rights(client_, rcv_), L4_CAP_RIGHT_R | L4_CAP_RIGHT_W);
  void* at = nullptr;
  EXPECT_EQ(l4re_rm_attach(&at, SST_RPMB_DS_SIZE, L4RE_RM_SEARCH_ADDR, rcv_, 0, 12), 0);
  // The pipe's gate itself: read, write and special rights.
  EXPECT_EQ(l4host::task_cap_rights(client_, keys), 0x7u);
}

// Admin's second argument is the operation: 0 opens, 2 closes, and 1 serves here as an unknown
// one.
class Administration : public SstTest {};

TEST_F(Administration, OpenTwiceKeepsTheFirstPipe) {
  Start();
  l4_cap_idx_t pipe = Open("tee1");
  ASSERT_TRUE(l4_is_valid_cap(pipe));
  Reply again = Admin("tee1", 0);
  EXPECT_EQ(again.label, -38);
  // The label is -38 for a failed set-up too. The first byte tells them apart: 0xFF for a
  // partition that is already open, 1 for a set-up that failed.
  EXPECT_EQ(Head(again, 1), Bytes{0xFF});
  EXPECT_EQ(Status(Sst(pipe, {0, 0, 1, 0x40})), 0);
}

TEST_F(Administration, OpenCloseOpenMakesANewGate) {
  Start();
  l4_cap_idx_t first = Open("tee1");
  ASSERT_TRUE(l4_is_valid_cap(first));
  Reply c = Admin("tee1", 2);
  EXPECT_EQ(c.label, 0);
  EXPECT_EQ(Head(c, 4), (Bytes{0, 0, 0, 0}));
  l4_cap_idx_t second = Open("tee1");
  ASSERT_TRUE(l4_is_valid_cap(second));
  // A label this low is a failed IPC, not an answer from the server such as -38.
  EXPECT_LT(Sst(first, {0, 0, 1, 0x40}).label, -1000);  // the old gate is gone
  EXPECT_EQ(Status(Sst(second, {0, 0, 1, 0x40})), 0);
  // Closing a partition never opened, and an unknown operation.
  EXPECT_EQ(Admin("sys", 2).label, 0);
  Reply other = Admin("sys", 1);
  EXPECT_EQ(other.label, -38);
  EXPECT_EQ(other.words, 0u);
}

TEST_F(Administration, FailingDataspaceLeavesAnOpenRpmbPartitionUsable) {
  Start();
  l4_cap_idx_t keys = Open("keys");
  uint8_t* ds = MapDs(keys, 0x80, SST_RPMB_DS_SIZE);
  ASSERT_NE(ds, nullptr);
  // The fault is set only after keys has its dataspace, so the one failing allocation falls on
  // tee1.
  l4host::inject_fault(l4host::Fault::MemAlloc, 1);
  Reply r = Admin("tee1", 0);
  EXPECT_EQ(r.label, -38);
  EXPECT_EQ(Head(r, 1), Bytes{1});
  std::memset(ds, 0x3C, 512);
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0, 512))), 0);
  // A successful write clears the dataspace, so the 0x3C found after this read has come back from
  // the card.
  EXPECT_EQ(Status(Sst(keys, Rw(7, 0, 512))), 0);
  EXPECT_EQ(ds[0], 0x3C);
  EXPECT_EQ(ds[511], 0x3C);
  // tee1 opens once memory is there again.
  EXPECT_TRUE(l4_is_valid_cap(Open("tee1")));
}

TEST_F(Administration, RpmbSetUpFailsThenSucceeds) {
  Start();
  sochost::RpmbDriverFaults f;
  f.fail_request = 7;
  // The fault covers one request, so the first attempt uses it up and the next one can fail only
  // on the key.
  f.fail_count = 1;
  world_.driver->set_faults(f);
  Reply r = Admin("keys", 0);
  EXPECT_EQ(Head(r, 1), Bytes{1});
  EXPECT_NE(Console().find("Call cmd RPMB_IOCTL_PELLAN_GET_CNT fail"), std::string::npos);
  EXPECT_EQ(teehost::vfs_open_count(), 0u);  // the device was closed again
  teehost::set_sst_key_failure(1, -1);
  EXPECT_EQ(Head(Admin("keys", 0), 1), Bytes{1});
  EXPECT_NE(Console().find("get rpmb key error!!!"), std::string::npos);
  teehost::set_sst_key_failure(1, 0);
  l4_cap_idx_t keys = Open("keys");
  ASSERT_TRUE(l4_is_valid_cap(keys));
  // A write needs both the key and the counter, so this shows that the two failed attempts left
  // nothing stale behind.
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0, 1))), 0);
}

// ---- file commands ----------------------------------------------------------------

struct Record {
  // Start of the mapped dataspace, not owned here. A record has a 32-byte head with the command
  // letter at 0, the result at 4, the error number at 8 and four arguments from 16. Names and file
  // data follow at 32.
  uint8_t* ds;
  // Rewrites the whole head, so a result left by the previous command cannot be taken for the new
  // one. Bytes from 32 on stay as they were.
  void Set(char cmd, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0) {
    std::memset(ds, 0, 32);
    uint32_t w[8] = {uint32_t(cmd), 0, 0, 0, a1, a2, a3, a4};
    std::memcpy(ds, w, 32);
  }
  // Two names stand back to back with no terminator or separator. Their lengths go in the
  // arguments: 5 and 5 split "f.bing.bin" into "f.bin" and "g.bin".
  void Name(const std::string& a, const std::string& b = "") {
    std::memcpy(ds + 32, a.data(), a.size());
    std::memcpy(ds + 32 + a.size(), b.data(), b.size());
  }
  int32_t Result() const {
    int32_t v;
    std::memcpy(&v, ds + 4, 4);
    return v;
  }
  int32_t Errno() const {
    int32_t v;
    std::memcpy(&v, ds + 8, 4);
    return v;
  }
  // The 64-bit handle comes back in the place of the third and fourth arguments, so it must be
  // read before the next Set.
  uint64_t Handle() const {
    uint64_t v;
    std::memcpy(&v, ds + 24, 8);
    return v;
  }
};

class Files : public SstTest {
 protected:
  // Opens tee1, which is pipe 1, and maps the dataspace that carries the records. The tests
  // therefore look for their files below /data/qvr/tee1/.
  void OpenSys() {
    Start();
    pipe_ = Open("tee1");
    ASSERT_TRUE(l4_is_valid_cap(pipe_));
    rec_.ds = MapDs(pipe_, 0x40, SST_VFS_DS_SIZE);
    ASSERT_NE(rec_.ds, nullptr);
  }
  // Returns the status of the request, not of the file operation. A file command that fails still
  // has status 0, with -1 in Result and the reason in Errno.
  int32_t Run() { return Status(Sst(pipe_, {0, 0, 64, 0x40})); }
  // Returns the descriptor, or -1 when the open is refused.
  int OpenFile(const std::string& name, uint32_t flags) {
    rec_.Set('A', flags, 0600, uint32_t(name.size()));
    rec_.Name(name);
    EXPECT_EQ(Run(), 0);
    return rec_.Result();
  }
  l4_cap_idx_t pipe_ = L4_INVALID_CAP;
  Record rec_;
};

TEST_F(Files, CommandsRoundTrip) {
  OpenSys();
  const std::string dir = NwPath("/data/qvr/tee1/");
  int fd = OpenFile("f.bin", VEXA_O_RDWR | VEXA_O_CREAT);
  ASSERT_GT(fd, 0);
  std::memcpy(rec_.ds + 32, "hello world", 11);
  rec_.Set('C', uint32_t(fd), 11);
  std::memcpy(rec_.ds + 32, "hello world", 11);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(rec_.Result(), 11);
  rec_.Set('J', uint32_t(fd));
  Run();
  EXPECT_EQ(rec_.Result(), 11);
  rec_.Set('K', uint32_t(fd));
  Run();
  EXPECT_EQ(rec_.Result(), 11);
  rec_.Set('L', uint32_t(fd));
  Run();
  // The low two bits are the access mode, and 2 is read and write, as the file was opened.
  EXPECT_EQ(rec_.Result() & 3, 2);
  // Moves to offset 6 of 11, so the read of 100 bytes below gets only the 5 that remain, "world".
  rec_.Set('G', uint32_t(fd), 6, 0);
  Run();
  EXPECT_EQ(rec_.Result(), 6);
  rec_.Set('B', uint32_t(fd), 100);
  Run();
  EXPECT_EQ(rec_.Result(), 5);
  EXPECT_EQ(std::memcmp(rec_.ds + 32, "world", 5), 0);
  // Cuts the file to 5 bytes, which the size check after the close confirms.
  rec_.Set('E', uint32_t(fd), 5);
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  rec_.Set('D', uint32_t(fd));
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  EXPECT_EQ(fs::file_size(dir + "f.bin"), 5u);

  rec_.Set('I', 5, 5);
  rec_.Name("f.bin", "g.bin");
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  rec_.Set('H', 5, 5);
  rec_.Name("g.bin", "h.bin");
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  EXPECT_TRUE(fs::exists(dir + "h.bin"));
  EXPECT_FALSE(fs::exists(dir + "g.bin"));
  rec_.Set('M', 0700, 3);
  rec_.Name("sub");
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  EXPECT_TRUE(fs::is_directory(dir + "sub"));

  // A name of length 0 means the partition's own directory.
  rec_.Set('O', 0);
  Run();
  uint64_t h = rec_.Handle();
  ASSERT_NE(h, 0u);
  std::set<std::string> names;
  // The bound keeps a listing that never ends from hanging the test. The handle is passed as its
  // low half, then its high half, and a result of 0 or less ends the loop.
  for (int i = 0; i < 10; ++i) {
    rec_.Set('P', uint32_t(h), uint32_t(h >> 32), 256);
    Run();
    if (rec_.Result() <= 0) break;
    names.insert(std::string(reinterpret_cast<char*>(rec_.ds + 32)));
  }
  // The exact match also shows that "." and ".." are not listed.
  EXPECT_EQ(names, (std::set<std::string>{"f.bin", "h.bin", "sub"}));
  rec_.Set('Q', uint32_t(h), uint32_t(h >> 32));
  Run();
  EXPECT_EQ(rec_.Result(), 0);

  rec_.Set('N', 3);
  rec_.Name("sub");
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  rec_.Set('F', 5);
  rec_.Name("h.bin");
  Run();
  EXPECT_EQ(rec_.Result(), 0);
  EXPECT_FALSE(fs::exists(dir + "h.bin"));

  // A missing directory: handle 0 and an error number, status 0.
  rec_.Set('O', 4);
  rec_.Name("nope");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(rec_.Handle(), 0u);
  EXPECT_EQ(rec_.Errno(), ENOENT);
  // An unknown letter.
  rec_.Set('Z');
  EXPECT_EQ(Run(), -2);
}

TEST_F(Files, NamesStayInsideThePartitionsDirectory) {
  OpenSys();
  // The prefix "/data/qvr/tee1/" has 15 characters, so a name of 256 - 15 + 1 = 242 joins to 257,
  // one too many, although it is below 256 itself.
  struct Case {
    const char* what;
    std::string name;
    std::string second;  // for a rename
    int err;
  } cases[] = {
      {"dot dot", "..", "", EINVAL},
      {"dot dot inside", "a/../../b", "", EINVAL},
      {"absolute", "/etc/x", "", EINVAL},
      {"257 characters", std::string(257, 'a'), "", ENAMETOOLONG},
      {"joined past 256", std::string(256 - 15 + 1, 'b'), "", ENAMETOOLONG},
      {"escaping second name", "ok", "../../tee2/x", EINVAL},
  };
  for (const Case& c : cases) {
    if (c.second.empty()) {
      rec_.Set('A', VEXA_O_RDWR | VEXA_O_CREAT, 0600, uint32_t(c.name.size()));
      rec_.Name(c.name);
    } else {
      // The source file must exist, so that the rename can be refused only for its second name.
      OpenFile("ok", VEXA_O_RDWR | VEXA_O_CREAT);
      rec_.Set('H', uint32_t(c.name.size()), uint32_t(c.second.size()));
      rec_.Name(c.name, c.second);
    }
    EXPECT_EQ(Run(), 0) << c.what;
    EXPECT_EQ(rec_.Result(), -1) << c.what;
    EXPECT_EQ(rec_.Errno(), c.err) << c.what;
  }
  // 241 characters join to exactly 256 and are fine.
  EXPECT_GE(OpenFile(std::string(256 - 15, 'c'), VEXA_O_RDWR | VEXA_O_CREAT), 1);
  // Nothing was made outside the partition's directory.
  for (auto& e : fs::recursive_directory_iterator(NwPath("/"))) {
    // Only regular files count, since the directories above and beside the partition's own are
    // expected. Finding the prefix at position 0 means that the path starts with it.
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().string().rfind(NwPath("/data/qvr/tee1/"), 0), 0u) << e.path();
    }
  }
}

TEST_F(Files, DescriptorsBelongToTheirPartition) {
  OpenSys();
  int fd = OpenFile("mine", VEXA_O_RDWR | VEXA_O_CREAT);
  ASSERT_GT(fd, 0);
  l4_cap_idx_t other = Open("sys");
  Record o{MapDs(other, 0x40, SST_VFS_DS_SIZE)};
  ASSERT_NE(o.ds, nullptr);
  // These are the commands that take a descriptor. The number is valid on tee1, yet each of them
  // must answer EBADF when it arrives on the pipe of sys.
  for (char cmd : {'B', 'C', 'D', 'E', 'G', 'J', 'K', 'L'}) {
    o.Set(cmd, uint32_t(fd), 1);
    EXPECT_EQ(Status(Sst(other, {0, 0, 64, 0x40})), 0);
    EXPECT_EQ(o.Result(), -1) << cmd;
    EXPECT_EQ(o.Errno(), EBADF) << cmd;
  }
  // Closing the partition closes what its client left open.
  EXPECT_EQ(teehost::vfs_open_count(), 1u);
  Admin("tee1", 2);
  EXPECT_EQ(teehost::vfs_open_count(), 0u);
}

TEST_F(Files, KindsAndRightsOfPartitions) {
  Start();
  l4_cap_idx_t tee1 = Open("tee1"), certs = Open("certs"), keys = Open("keys");
  // RPMB transfers on a file-system partition, file commands on an RPMB one.
  EXPECT_EQ(Status(Sst(tee1, Rw(6, 0, 256))), -2);
  // Opcode 7 reads and opcode 6 writes; both are refused on a file-system partition.
  EXPECT_EQ(Status(Sst(tee1, Rw(7, 0, 256))), -2);
  EXPECT_EQ(Status(Sst(keys, {0, 0, 64, 0x40})), -2);
  // A read-only RPMB partition refuses writes, reads are fine.
  EXPECT_EQ(Status(Sst(certs, Rw(6, 0, 256))), -13);
  EXPECT_EQ(Status(Sst(certs, Rw(7, 0, 256))), 0);
  // Bounds: the partition's blocks, the dataspace, RPMB address 65,536.
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0x8F, 256))), 0);
  // Block 0x8F is the last of 0x90. 256 bytes fill it, and byte 257 would need block 0x90, which
  // is outside.
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0x8F, 257))), -2);
  // Adding one block to this offset wraps to 0 in 32 bits, so a plain check of the sum would let
  // it through.
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0xFFFFFFFF, 256))), -2);
  EXPECT_EQ(Status(Sst(keys, Rw(6, 0, SST_RPMB_DS_SIZE + 1))), -2);
}

TEST_F(Files, TransfersStayBelowTheRpmbLimit) {
  // The table's numbers are hexadecimal: blocks of 0x100 bytes, start 0xFFFF00, 0x100 blocks. Two
  // blocks lie well within the partition, which leaves the address limit as the only reason to
  // refuse them.
  Start("far rpmb 0 100 FFFF00 100 rw\n");
  l4_cap_idx_t far = Open("far");
  ASSERT_TRUE(l4_is_valid_cap(far));
  // start / 256 = 65535: one block fits, two pass address 65,536.
  EXPECT_EQ(Status(Sst(far, Rw(6, 0, 256))), 0);
  EXPECT_EQ(Status(Sst(far, Rw(6, 0, 512))), -2);
  EXPECT_EQ(world_.card->block(65535)[0], 0);
}

TEST_F(Files, NamesRewrittenMidCommandCannotEscape) {
  OpenSys();
  std::atomic<bool> stop{false};
  uint8_t* name = rec_.ds + 32;
  // Swaps the name between one that leaves the directory and a harmless one of the same 7
  // characters while commands run. A name checked in one state and used in the other would get
  // out.
  std::thread scribbler([&] {
    const char* evil = "../../x";
    const char* fine = "abcdefg";
    while (!stop.load()) {
      // Volatile makes the compiler carry out each byte store, so half-changed names can be seen
      // as well.
      for (int i = 0; i < 7; ++i) reinterpret_cast<volatile uint8_t*>(name)[i] = uint8_t(evil[i]);
      for (int i = 0; i < 7; ++i) reinterpret_cast<volatile uint8_t*>(name)[i] = uint8_t(fine[i]);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Only the 32-byte head is written here, as the name behind it belongs to the other thread.
    // The length stays 7.
    uint32_t w[8] = {'A', 0, 0, 0, VEXA_O_RDWR | VEXA_O_CREAT, 0600, 7, 0};
    std::memcpy(rec_.ds, w, 32);
    Run();
    // Whether an open succeeds depends on timing, so the result is not checked. Files that did
    // open are closed again to keep descriptors from piling up over 200 rounds.
    if (rec_.Result() > 0) {
      uint32_t c[8] = {'D', 0, 0, 0, uint32_t(rec_.Result()), 0, 0, 0};
      std::memcpy(rec_.ds, c, 32);
      Run();
    }
  }
  stop = true;
  // The thread uses stop and the mapped name, so it has to end before either goes away.
  scribbler.join();
  EXPECT_FALSE(fs::exists(NwPath("/data/qvr/x")));
  // From /data/qvr/tee1/, "../../x" leads to /data/x.
  EXPECT_FALSE(fs::exists(NwPath("/data/x")));
}

}  // namespace
}  // namespace ssttest
