// The second TA as its server loop sees it, in process: every module back
// at its start-up state, a private storage root and device folder, a chip of
// its family on the bus with a finger placed from a window of a print, the
// clock on virtual time, and requests through the exported entry point.
// Used by the road tests, the entry point's fuzz target and the benchmarks.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "sensorhost/chip96.h"
#include "sensorhost/scene.h"
#include "teehost/tee_host.h"
#include "tessmark_sensor.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_entry.h"
#include "tfp_feature_table.h"
#include "tfp_index_list.h"
#include "tfp_log.h"
#include "tfp_spi.h"
#include "tfp_template_store.h"
#include "tfp_trigger.h"

namespace fp_server_test {

// Every module of the second TA back to its start-up state (the process
// ends the TA and starts it again); stored files stay.
inline void reset_ta_modules() {
  tfp_commands_reset();
  tfp_template_store_reset();
  tfp_feature_table_reset();
  tfp_index_list_reset();
  tfp_device_reset();
  tfp_trigger_reset();
  tessmark_sensor_reset();
  tfp_spi_reset();
  tfp_log_reset();
  quillonResetPreProcessState();
  quillonResetPresenceState();
}

// The device key the host's keymaster signs with in these runs.
inline std::vector<uint8_t> ta_host_key() {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x5A ^ (i * 11));
  return k;
}

// A reply of the entry point: the descriptor as the TA left it and the
// message buffer.
struct TaAnswer {
  tarnwick_param_t desc{};
  std::vector<uint8_t> buf;
  uint32_t word(size_t n) const {
    const uint8_t* p = buf.data() + 4 * n;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  int32_t sword(size_t n) const { return int32_t(word(n)); }
  std::string log_text() const {
    std::string s;
    for (size_t i = 1024; i < 2048 && i < buf.size() && buf[i]; ++i) s += char(buf[i]);
    return s;
  }
};

class TaHost {
 public:
  // `folder`: a mkdtemp template under /tmp.
  explicit TaHost(const char* folder = "/tmp/tfp-ta-XXXXXX") {
    std::string t = folder;
    if (!mkdtemp(t.data())) abort();
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/storage");
    std::filesystem::create_directories(dir_ + "/device");
    l4host::clock::set_virtual(true, 1'000'000'000ull);
    teehost::set_storage_root(dir_ + "/storage");
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    teehost::set_device_folder(dir_ + "/device");
    teehost::set_hmac_key(ta_host_key());
    teehost::spi_reset();
    teehost::spi_set_transcript(false);
    // The console of the last request is kept here instead of printed.
    teehost::set_console_capture([this](const std::string& line) { console_ += line; });
    reset_ta_modules();
    new_chip();
  }
  ~TaHost() {
    if (up_) kx_pf_fp_reset();
    reset_ta_modules();
    sensorhost::attach(nullptr);
    chip_.reset();
    teehost::spi_reset();
    teehost::keymaster_reset();
    teehost::set_console_capture(nullptr);
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    l4host::clock::set_virtual(false);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TaHost(const TaHost&) = delete;
  TaHost& operator=(const TaHost&) = delete;

  const std::string& dir() const { return dir_; }
  std::string storage() const { return dir_ + "/storage"; }
  sensorhost::Chip96& chip() { return *chip_; }
  // The console lines of the last request.
  const std::string& console() const { return console_; }
  // A chip fresh from the factory in place of the old one.
  void new_chip() {
    chip_ = std::make_shared<sensorhost::Chip96>(0x96, sensorhost::Scene{});
    chip_->transcript().set_enabled(false);
    sensorhost::attach(chip_);
  }
  // Trusted storage empty again.
  void wipe_storage() {
    std::error_code ec;
    std::filesystem::remove_all(storage(), ec);
    std::filesystem::create_directories(storage(), ec);
    teehost::storage_reset();
  }

  // The platform's start: kx_pf_fp_init before the first request.
  void boot() {
    kx_pf_fp_init();
    up_ = true;
  }
  // The TA ended and started again: its memory is gone, its files stay.
  void reboot() {
    if (up_) kx_pf_fp_reset();
    up_ = false;
    reset_ta_modules();
    boot();
  }

  // One request of class 0 in a message buffer of `room` bytes.
  TaAnswer request(uint32_t code, const std::vector<uint32_t>& words = {},
                   uint32_t data_length = TFP_REQ_BYTES) {
    std::vector<uint8_t> bytes(TFP_REQ_BYTES, 0);
    put(bytes.data(), code);
    for (size_t i = 0; i < words.size(); ++i) put(bytes.data() + 4 + 4 * i, words[i]);
    return invoke(0, 0, bytes, data_length);
  }
  // Any request: the descriptor's class and sub-command, the message bytes
  // at the start of a zeroed buffer of 0x8000 bytes, and its data_length.
  TaAnswer invoke(uint32_t head1, uint32_t head2, const std::vector<uint8_t>& bytes,
                  uint32_t data_length) {
    console_.clear();
    TaAnswer a;
    a.desc.head1 = head1;
    a.desc.head2 = head2;
    a.buf.assign(0x8000, 0);
    if (!bytes.empty()) memcpy(a.buf.data(), bytes.data(), std::min(bytes.size(), a.buf.size()));
    kx_pf_fp_invoke_command(&a.desc, a.buf.data(), data_length);
    return a;
  }

  // The finger: a window of `print` with its top-left corner at (x, y), or
  // off.
  void place(std::shared_ptr<const sensorhost::Picture> print, int x, int y) {
    sensorhost::Finger f;
    f.on = true;
    f.print = std::move(print);
    f.x = x;
    f.y = y;
    chip_->scene().timeline.push_back({chip_->since_start_ns(), f});
  }
  void lift() { chip_->scene().timeline.push_back({chip_->since_start_ns(), sensorhost::Finger{}}); }

  static void put(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
  }

 private:
  std::string dir_;
  std::string console_;
  std::shared_ptr<sensorhost::Chip96> chip_;
  bool up_ = false;
};

// A print as the scene takes it; null when the file cannot be read.
inline std::shared_ptr<const sensorhost::Picture> scene_print(const std::string& path) {
  std::optional<sensorhost::Picture> p = sensorhost::read_pgm(path);
  if (!p) return nullptr;
  return std::make_shared<const sensorhost::Picture>(std::move(*p));
}

}  // namespace fp_server_test
