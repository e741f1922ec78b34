// Test support of the storage server: folders of its own for the rom, the
// normal world and the device, the monitor model, an in-memory card with
// its driver, the server as a task, and a client task that opens partitions
// and sends storage requests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kxsst_host.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"
#include "nwmon/monitor.h"
#include "sst_key.h"
#include "sst_server.h"
#include "vexa_vfs.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace ssttest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The secret every test derives its keys from (32 bytes of 0x11).
inline std::string test_secret() { return std::string(32, '\x11'); }

// Three file-system partitions, then two RPMB partitions.
constexpr const char kDefaultTable[] =
    "# name level pipe blocksize start size flag\n"
    "sys vfs 0 100 0 100 rw\n"
    "tee1 vfs 1 100 0 100 rw\n"
    "tee2 vfs 2 100 0 100 ro\n"
    "keys rpmb 3 100 0 90 rw\n"
    "certs rpmb 4 100 9000 40 ro\n";

struct Reply {
  long label = 0;
  unsigned words = 0, items = 0;
  Bytes bytes;  // the reply's words as bytes
  uint32_t mr[64] = {};
};

class SstTest : public testing::Test {
 public:
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    char tmpl[] = "/tmp/kxsst-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/rom");
    teehost::set_rom_folder(root_ + "/rom");
    teehost::set_nw_root(root_ + "/nw");
    teehost::set_device_folder(root_ + "/dev");
    teehost::set_sst_secret(test_secret());
    teehost::vfs_reset();
    image_ = sochost::memory_rpmb_image();
    nwmon::MonitorConfig c;
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned w = 0; w < 4; ++w) {
        uint32_t v = 0;
        for (unsigned b = 0; b < 4; ++b) v |= uint32_t(i * 16 + w * 4 + b) << (8 * b);
        c.root_of_trust[i][w] = v;
      }
    monitor_ = std::make_unique<nwmon::Monitor>(c);
    monitor_->install();
  }
  void TearDown() override {
    scope_.reset();
    l4host::clear_faults();
    teehost::vfs_reset();
    teehost::set_sst_key_failure(0, 0);
    teehost::set_sst_key_failure(1, 0);
    teehost::cp_reset();
    sochost::RpmbDriver::detach();
    l4host::vm_set_monitor_handler(nullptr);
    l4host::clock::set_virtual(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void WriteTable(const std::string& text) {
    std::ofstream(root_ + "/rom/sst.partition") << text;
  }

  // Sets up the world and the server; a client task then holds the gates.
  void Start(const std::string& table = kDefaultTable, uint32_t mode = 0,
             const std::vector<std::string>& omit = {}, bool wait = true) {
    WriteTable(table);
    nwmon::MonitorConfig c = monitor_->config();
    c.rpmb_mode = mode;
    monitor_->set_config(c);
    world_ = kxsst::prepare_world(image_, program_card_);
    server_ = kxsst::create(omit);
    if (before_run_) before_run_();
    if (wait) kxsst::run(server_, extra_hooks_);
    client_ = l4host::task_create("client");
    kxsst::connect(server_, client_);
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
  }

  // Ends this server's world and starts a new one on the same card image
  // (what a fresh start after a power cut sees).
  void Restart(const std::string& table = kDefaultTable, uint32_t mode = 0) {
    scope_.reset();
    sochost::RpmbDriver::detach();
    teehost::vfs_reset();
    l4host::kernel_reset();
    monitor_->install();
    Start(table, mode);
  }

  int ExitCode() {
    for (int i = 0; i < 400 && server_.exit_code->load() == INT_MIN; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server_.exit_code->load();
  }

  std::string Console() { return l4host::task_console_text(server_.task); }

  Reply Call(l4_cap_idx_t gate, const uint32_t* words, unsigned n, bool receive = true) {
    uint32_t* mr = l4_utcb_mr();
    for (unsigned i = 0; i < n; ++i) mr[i] = words[i];
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    if (receive) {
      rcv_ = l4re_util_cap_alloc();
      br[1] = (rcv_ & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
      br[2] = 0;
    } else {
      br[1] = 0;
    }
    l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(0, n, 0, 0), L4_IPC_NEVER);
    Reply r;
    if (l4_msgtag_has_error(t)) {
      r.label = -2000 - long(l4_ipc_error_code());
      return r;
    }
    r.label = l4_msgtag_label(t);
    r.words = l4_msgtag_words(t);
    r.items = l4_msgtag_items(t);
    std::memcpy(r.mr, mr, sizeof r.mr);
    for (unsigned i = 0; i < r.words; ++i)
      for (unsigned b = 0; b < 4; ++b) r.bytes.push_back(uint8_t(mr[i] >> (8 * b)));
    return r;
  }

  Reply Admin(const std::string& partition, uint32_t op) {
    uint32_t w = op;
    return Call(l4re_env_get_cap(partition.c_str()), &w, 1);
  }

  // Opens a partition; the pipe's gate, or the invalid capability.
  l4_cap_idx_t Open(const std::string& partition) {
    Reply r = Admin(partition, 0);
    if (r.label != 0 || r.items != 1) return L4_INVALID_CAP;
    return rcv_;
  }

  Reply Sst(l4_cap_idx_t pipe, const Bytes& req) {
    uint32_t w[63] = {};
    for (size_t i = 0; i < req.size(); ++i) w[i / 4] |= uint32_t(req[i]) << (8 * (i % 4));
    return Call(pipe, w, unsigned((req.size() + 3) / 4));
  }

  // Maps the pipe's dataspace (operation 2 with byte 0 = 1).
  uint8_t* MapDs(l4_cap_idx_t pipe, uint8_t level, uint32_t size) {
    Reply r = Sst(pipe, {1, 0, 2, level});
    if (r.label != 0 || r.items != 1) return nullptr;
    void* at = nullptr;
    if (l4re_rm_attach(&at, size, L4RE_RM_SEARCH_ADDR, rcv_, 0, 12) != 0) return nullptr;
    return static_cast<uint8_t*>(at);
  }

  static Bytes Rw(uint8_t op, uint32_t offset, uint32_t count, uint8_t level = 0x80) {
    Bytes b = {0, 0, op, level};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(offset >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(count >> (8 * i)));
    return b;
  }
  static int32_t Status(const Reply& r) {
    if (r.bytes.size() < 7) return INT32_MIN;
    int32_t s;
    std::memcpy(&s, r.bytes.data() + 3, 4);
    return s;
  }

  std::string NwPath(const std::string& p) { return root_ + "/nw" + p; }

  std::string root_;
  std::shared_ptr<sochost::RpmbImage> image_;
  std::unique_ptr<nwmon::Monitor> monitor_;
  kxsst::World world_;
  kxsst::Running server_;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  l4_cap_idx_t rcv_ = L4_INVALID_CAP;
  std::function<void()> before_run_;
  std::vector<void (*)()> extra_hooks_;
  bool program_card_ = true;
};

}  // namespace ssttest
