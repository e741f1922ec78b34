// kxsst-client: runs the storage server kXsst as a task in this process
// (with the card, the normal world's RPMB driver and the monitor model, as
// its host main sets them up) and, as a client task holding a partition's
// administration gate, runs one command on that partition.  It ends with 0
// only when the storage status is 0.
//
//   kxsst-client [--rpmb-fault KIND] info PART
//   kxsst-client [--rpmb-fault KIND] rpmb-write PART OFFSET FILE
//   kxsst-client [--rpmb-fault KIND] rpmb-read PART OFFSET COUNT FILE
//   kxsst-client put PART NAME FILE | get PART NAME FILE | rm PART NAME
//   kxsst-client ls PART [DIR] | mkdir PART NAME | rmdir PART NAME
//   kxsst-client mv PART OLD NEW | cp PART FROM TO
//
// KIND switches on one fault of the RPMB driver for the run: flip-mac,
// flip-data, replay, address, drop-write, stale-counter, fail-write,
// fail-read, fail-counter.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kxsst_host.h"
#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "sst_server.h"
#include "vexa_vfs.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kxsst-client [--rpmb-fault KIND] info PART\n"
               "       kxsst-client [--rpmb-fault KIND] rpmb-write PART OFFSET FILE\n"
               "       kxsst-client [--rpmb-fault KIND] rpmb-read PART OFFSET COUNT FILE\n"
               "       kxsst-client put|get PART NAME FILE, rm|mkdir|rmdir PART NAME,\n"
               "       kxsst-client ls PART [DIR], mv|cp PART FROM TO\n");
  return 2;
}

// Base 0 lets strtoull take decimal, 0x hex and octal with a leading 0, so 010 is 8. An empty
// string, trailing characters or a value above 32 bits is refused.
bool number(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (!*s || *end || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// Selects one fault and sets its count to 1. An unknown kind returns false, which main answers
// with the usage text before the server is started.
bool fault_of(const std::string& kind, sochost::RpmbDriverFaults* f) {
  if (kind == "flip-mac") {
    f->flip_count = 1;
    f->flip_offset = 200;  // the write answer's MAC
  } else if (kind == "flip-data") {
    f->flip_count = 1;
    f->flip_offset = 300;
    f->flip_mask = 0x80;
  } else if (kind == "replay") {
    f->replay_count = 1;
  } else if (kind == "address") {
    f->address_count = 1;
    f->address = 0xFFFF;
  } else if (kind == "drop-write") {
    f->drop_write_count = 1;
  } else if (kind == "stale-counter") {
    f->stale_counter_count = 1;
  } else if (kind == "fail-write" || kind == "fail-read" || kind == "fail-counter") {
    f->fail_request = kind == "fail-write" ? 5 : kind == "fail-read" ? 6 : 7;
    f->fail_count = 1;
  } else {
    return false;
  }
  return true;
}

struct Answer {
  long label = 0;
  unsigned words = 0, items = 0;
  std::vector<uint8_t> bytes;
};

class Client {
 public:
  Answer call(l4_cap_idx_t gate, const std::vector<uint8_t>& bytes, l4_cap_idx_t* rcv) {
    uint32_t* mr = l4_utcb_mr();
    // The bytes are ORed into the message registers, so old contents must be cleared first. 63
    // words hold the 252 bytes the loop stops at; the longest request built here is the 12 bytes
    // of rw. The bytes 1, 0, 2, 0x80 become the word 0x80020001.
    std::memset(mr, 0, 63 * 4);
    for (size_t i = 0; i < bytes.size() && i < 252; ++i) mr[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    *rcv = l4re_util_cap_alloc();
    br[1] = (*rcv & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
    br[2] = 0;
    l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(0, unsigned((bytes.size() + 3) / 4), 0, 0), L4_IPC_NEVER);
    Answer a;
    if (l4_msgtag_has_error(t)) {
      a.label = -2000 - long(l4_ipc_error_code());
      return a;
    }
    a.label = l4_msgtag_label(t);
    a.words = l4_msgtag_words(t);
    a.items = l4_msgtag_items(t);
    for (unsigned i = 0; i < a.words; ++i)
      for (int b = 0; b < 4; ++b) a.bytes.push_back(uint8_t(mr[i] >> (8 * b)));
    return a;
  }
  static int32_t status(const Answer& a) {
    // The status is a 32-bit value at bytes 3 to 6 of the reply, hence the minimum of 7 bytes and
    // the memcpy from an unaligned place. A non-zero label takes the place of the status, and a
    // reply that is too short counts as -2.
    if (a.label != 0 || a.bytes.size() < 7) return a.label != 0 ? int32_t(a.label) : -2;
    int32_t s;
    std::memcpy(&s, a.bytes.data() + 3, 4);
    return s;
  }
};

// A client's hold on one partition. open must come first, since it obtains the pipe that request
// and map use; map must succeed before anything touches ds, which is null until then; close goes
// over the administration gate and not the pipe.
struct Session {
  Client c;
  l4_cap_idx_t admin = L4_INVALID_CAP, pipe = L4_INVALID_CAP;
  uint8_t level = 0;
  uint8_t* ds = nullptr;
  uint32_t ds_size = 0;
  std::string part;

  bool open(const std::string& name, uint8_t lvl) {
    part = name;
    level = lvl;
    admin = l4re_env_get_cap(name.c_str());
    if (l4_is_invalid_cap(admin)) {
      std::fprintf(stderr, "kxsst-client: no partition %s\n", name.c_str());
      return false;
    }
    l4_cap_idx_t rcv;
    Answer a = c.call(admin, {0, 0, 0, 0}, &rcv);
    if (a.label != 0 || a.items != 1) {
      std::fprintf(stderr, "kxsst-client: cannot open %s (%d)\n", name.c_str(),
                   a.bytes.empty() ? -1 : a.bytes[0]);
      return false;
    }
    pipe = rcv;
    return true;
  }
  bool map() {
    l4_cap_idx_t rcv;
    Answer a = c.call(pipe, {1, 0, 2, level}, &rcv);
    if (Client::status(a) != 0 || a.items != 1) return false;
    // The size is not read from the reply but follows from the level, so level has to match the
    // partition's kind: 0x80 takes the RPMB size, and any other value the file-system size.
    ds_size = level == 0x80 ? SST_RPMB_DS_SIZE : SST_VFS_DS_SIZE;
    void* at = nullptr;
    if (l4re_rm_attach(&at, ds_size, L4RE_RM_SEARCH_ADDR, rcv, 0, 12) != 0) return false;
    ds = static_cast<uint8_t*>(at);
    return true;
  }
  void close() {
    if (l4_is_invalid_cap(admin)) return;
    l4_cap_idx_t rcv;
    c.call(admin, {2, 0, 0, 0}, &rcv);
  }
  int32_t request(const std::vector<uint8_t>& bytes, Answer* out = nullptr) {
    l4_cap_idx_t rcv;
    Answer a = c.call(pipe, bytes, &rcv);
    if (out) *out = a;
    return Client::status(a);
  }
};

// Builds a 12-byte RPMB request: a 4-byte head with the operation at byte 2, then offset and
// count, lowest byte first. An offset of 0x1200 is sent as 00 12 00 00.
std::vector<uint8_t> rw(uint8_t op, uint32_t offset, uint32_t count) {
  std::vector<uint8_t> b = {0, 0, op, 0x80};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(count >> (8 * i)));
  return b;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One file-system command; its result, or INT_MIN when the request failed.
int32_t fs_cmd(Session& s, char cmd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
               const std::string& names, int32_t* err) {
  // The header has the command in word 0 and the arguments in words 4 to 7; names or data follow
  // from byte 32. Words 1 to 3 are sent as zero. The result comes back in word 1 and the error in
  // word 2, so both must be read before the next command overwrites them.
  std::memset(s.ds, 0, 32);
  uint32_t w[8] = {uint32_t(cmd), 0, 0, 0, a1, a2, a3, a4};
  std::memcpy(s.ds, w, 32);
  std::memcpy(s.ds + 32, names.data(), names.size());
  int32_t st = s.request({0, 0, 64, 0x40});
  if (st != 0) {
    // A storage failure is printed here and leaves err unchanged; INT_MIN keeps it apart from a
    // command's own negative result.
    std::fprintf(stderr, "kxsst-client: storage status %d\n", st);
    return INT_MIN;
  }
  *err = int32_t(le32(s.ds + 8));
  return int32_t(le32(s.ds + 4));
}

int run_files(Session& s, const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  int32_t err = 0;
  auto failed = [&](const char* what, int32_t r) {
    std::fprintf(stderr, "kxsst-client: %s failed (%d, error %d)\n", what, r, err);
    return 1;
  };
  if (cmd == "put" || cmd == "get") {
    if (a.size() != 4) return usage();
    const std::string& name = a[2];
    uint32_t flags = cmd == "put" ? (VEXA_O_WRONLY | VEXA_O_CREAT | VEXA_O_TRUNC) : VEXA_O_RDONLY;
    int32_t fd = fs_cmd(s, 'A', flags, 0600, uint32_t(name.size()), 0, name, &err);
    if (fd == INT_MIN) return 1;
    if (fd < 0) return failed("open", fd);
    const uint32_t room = s.ds_size - 32;
    int rc = 0;
    if (cmd == "put") {
      std::ifstream in(a[3], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "kxsst-client: cannot read %s\n", a[3].c_str());
        // Only skips the copy: the file opened on the partition still has to be closed by the D
        // command below.
        rc = 1;
      }
      std::vector<char> buf(room);
      while (rc == 0 && in) {
        // The last piece may be shorter than the buffer, and gcount gives its length. A file that
        // fills its pieces exactly brings one more read of 0 bytes, which ends the loop.
        in.read(buf.data(), std::streamsize(buf.size()));
        uint32_t n = uint32_t(in.gcount());
        if (n == 0) break;
        std::string chunk(buf.data(), n);
        std::memset(s.ds, 0, 32);
        uint32_t w[8] = {'C', 0, 0, 0, uint32_t(fd), n, 0, 0};
        std::memcpy(s.ds, w, 32);
        std::memcpy(s.ds + 32, chunk.data(), n);
        if (s.request({0, 0, 64, 0x40}) != 0 || int32_t(le32(s.ds + 4)) != int32_t(n)) rc = failed("write", int32_t(le32(s.ds + 4)));
      }
    } else {
      std::ofstream out(a[3], std::ios::binary);
      for (;;) {
        int32_t r = fs_cmd(s, 'B', uint32_t(fd), room, 0, 0, "", &err);
        if (r == INT_MIN || r < 0) {
          rc = r == INT_MIN ? 1 : failed("read", r);
          break;
        }
        if (r == 0) break;
        out.write(reinterpret_cast<const char*>(s.ds + 32), r);
      }
    }
    int32_t r = fs_cmd(s, 'D', uint32_t(fd), 0, 0, 0, "", &err);
    // The close runs after a failed copy as well, but its own failure is reported only when
    // nothing failed before, so the first error stands.
    if (rc == 0 && r != 0) rc = failed("close", r);
    return rc;
  }
  if (cmd == "ls") {
    std::string dir = a.size() > 2 ? a[2] : "";
    std::memset(s.ds, 0, 32);
    uint32_t w[8] = {'O', 0, 0, 0, uint32_t(dir.size()), 0, 0, 0};
    std::memcpy(s.ds, w, 32);
    std::memcpy(s.ds + 32, dir.data(), dir.size());
    if (s.request({0, 0, 64, 0x40}) != 0) return 1;
    // Opening a directory yields a 64-bit handle at bytes 24 to 31, which fs_cmd does not return;
    // that is why this request is filled in by hand. A handle of 0 means failure.
    uint64_t h = uint64_t(le32(s.ds + 24)) | uint64_t(le32(s.ds + 28)) << 32;
    if (h == 0) {
      err = int32_t(le32(s.ds + 8));
      return failed("opendir", -1);
    }
    for (;;) {
      // The handle goes back as two words, low half first. Each successful call leaves one entry
      // name at byte 32, printed as a zero-terminated string, and a result of 0 ends the listing.
      int32_t r = fs_cmd(s, 'P', uint32_t(h), uint32_t(h >> 32), 256, 0, "", &err);
      if (r == INT_MIN) return 1;
      if (r < 0) return failed("readdir", r);
      if (r == 0) break;
      std::printf("%s\n", reinterpret_cast<const char*>(s.ds + 32));
    }
    fs_cmd(s, 'Q', uint32_t(h), uint32_t(h >> 32), 0, 0, "", &err);
    return 0;
  }
  if ((cmd == "rm" || cmd == "mkdir" || cmd == "rmdir") && a.size() == 3) {
    const std::string& n = a[2];
    int32_t r = cmd == "rm"    ? fs_cmd(s, 'F', uint32_t(n.size()), 0, 0, 0, n, &err)
                : cmd == "mkdir" ? fs_cmd(s, 'M', 0700, uint32_t(n.size()), 0, 0, n, &err)
                                 : fs_cmd(s, 'N', uint32_t(n.size()), 0, 0, 0, n, &err);
    if (r == INT_MIN) return 1;
    return r == 0 ? 0 : failed(cmd.c_str(), r);
  }
  if ((cmd == "mv" || cmd == "cp") && a.size() == 4) {
    // Both names are stored back to back without a separator, and the two lengths tell where to
    // split: ab and cde go as abcde with 2 and 3.
    int32_t r = fs_cmd(s, cmd == "mv" ? 'H' : 'I', uint32_t(a[2].size()), uint32_t(a[3].size()), 0, 0,
                       a[2] + a[3], &err);
    if (r == INT_MIN) return 1;
    return r == 0 ? 0 : failed(cmd.c_str(), r);
  }
  return usage();
}

// rc starts as 1 and only a success sets it to 0, so a branch that just prints its message ends as
// a failure. Once open has succeeded, each way out passes through close.
int run(const std::vector<std::string>& a, uint8_t level) {
  Session s;
  if (!s.open(a[1], level)) return 1;
  int rc = 1;
  const std::string& cmd = a[0];
  if (cmd == "info") {
    Answer ans;
    int32_t st = s.request({0, 0, 1, level}, &ans);
    // The last field printed is the 32-bit value at byte 17, so 21 bytes are needed. No dataspace
    // is mapped for info, as the answer lies in the message itself.
    if (st == 0 && ans.bytes.size() >= 21) {
      const uint8_t* b = ans.bytes.data();
      std::printf("partition %s: level 0x%02x, %u bytes, flag 0x%02x, %u blocks, max write size %u\n",
                  a[1].c_str(), b[7], le32(b + 8), b[12], le32(b + 13), le32(b + 17));
      rc = 0;
    } else {
      std::fprintf(stderr, "kxsst-client: storage status %d\n", st);
    }
  } else if (cmd == "rpmb-write" || cmd == "rpmb-read") {
    uint32_t offset = 0, count = 0;
    bool ok = number(a[2].c_str(), &offset) && (cmd == "rpmb-write" || number(a[3].c_str(), &count));
    if (!ok) {
      s.close();
      return usage();
    }
    if (!s.map()) {
      std::fprintf(stderr, "kxsst-client: no dataspace for %s\n", a[1].c_str());
    } else if (cmd == "rpmb-write") {
      std::ifstream in(a[3], std::ios::binary);
      std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "kxsst-client: cannot read %s\n", a[3].c_str());
      } else if (data.size() > s.ds_size) {
        std::fprintf(stderr, "kxsst-client: at most %u bytes\n", s.ds_size);
      } else {
        std::memcpy(s.ds, data.data(), data.size());
        int32_t st = s.request(rw(6, offset, uint32_t(data.size())));
        if (st != 0) std::fprintf(stderr, "kxsst-client: storage status %d\n", st);
        rc = st == 0 ? 0 : 1;
      }
    } else {
      if (count > s.ds_size) count = s.ds_size + 1;  // the server refuses it
      int32_t st = s.request(rw(7, offset, count));
      if (st != 0) {
        std::fprintf(stderr, "kxsst-client: storage status %d\n", st);
      } else {
        std::ofstream out(a[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.ds), count);
        rc = out.good() ? 0 : 1;
      }
    }
  } else {
    if (level != 0x40) {
      std::fprintf(stderr, "kxsst-client: %s is no file-system partition\n", a[1].c_str());
    } else if (!s.map()) {
      std::fprintf(stderr, "kxsst-client: no dataspace for %s\n", a[1].c_str());
    } else {
      rc = run_files(s, a);
    }
  }
  s.close();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string fault;
  if (args.size() >= 2 && args[0] == "--rpmb-fault") {
    fault = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  const std::string& cmd = args[0];
  // Word counts include the command and the partition, which lets run index its arguments up to
  // a[4] without checking the size again. The 0 of ls stands for 2 or 3, as its directory is
  // optional.
  static const std::vector<std::pair<std::string, size_t>> arity = {
      {"info", 2}, {"rpmb-write", 4}, {"rpmb-read", 5}, {"put", 4}, {"get", 4}, {"rm", 3},
      {"ls", 0},   {"mkdir", 3},      {"rmdir", 3},     {"mv", 4},  {"cp", 4}};
  bool known = false;
  for (auto& [name, n] : arity)
    if (name == cmd) known = n == 0 ? (args.size() == 2 || args.size() == 3) : args.size() == n;
  if (!known) return usage();
  sochost::RpmbDriverFaults faults;
  if (!fault.empty() && !fault_of(fault, &faults)) return usage();

  // The server's console lines go to standard error.
  l4host::set_console_fd(2);
  nwmon::Monitor monitor(kxsst::storage_monitor_config());
  monitor.install();
  kxsst::World world = kxsst::prepare_world();
  kxsst::Running server = kxsst::start();
  if (!server.serving) {
    std::fprintf(stderr, "kxsst-client: kXsst did not start (%d)\n", server.exit_code->load());
    return 1;
  }
  uint8_t level = 0;
  // A partition that is not in the records keeps level 0 and one of another kind gets 0xFF;
  // neither passes the file-system check in run.
  for (auto& [name, kind] : kxsst::partition_records())
    if (name == args[1]) level = kind == "rpmb" ? 0x80 : kind == "vfs" ? 0x40 : 0xFF;
  // Set only after the server is serving, so its start-up does not meet the chosen fault.
  world.driver->set_faults(faults);
  l4host::Task* client = l4host::task_create("kxsst-client");
  kxsst::connect(server, client);
  l4host::ThreadScope scope(client);
  int rc = run(args, level);
  // _exit runs no destructors and flushes no streams, so buffered output has to be written out
  // first.
  std::fflush(nullptr);
  _exit(rc);
}
