// The second TA reached through its exports, as the platform's server calls
// them: a private trusted-storage folder, virtual time, the console captured,
// and helpers that send one fingerprint request and read the reply.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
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

namespace fp_server_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The reply of one fingerprint request.
struct Reply {
  Bytes bytes;       // the data buffer after the call
  uint32_t len = 0;  // the descriptor's len
  uint32_t word(int n) const { return le32(bytes.data() + 4 * n); }
  // The log area (bytes 1024 to 2047) up to its first zero.
  std::string log() const {
    const char* p = reinterpret_cast<const char*>(bytes.data() + 1024);
    return std::string(p, strnlen(p, 1024));
  }
};

// The packed bytes of the empty template of a fresh enrolment session: a
// valid item file content.
inline Bytes packed_template() {
  REGISTER_STANDARD* s = beginRegister();
  EXPECT_NE(s, nullptr);
  GR_Template* t = nullptr;
  registerGainTemplate(s, &t);
  Bytes b(GainReduceTemplateDataedLen(t));
  EXPECT_EQ(ReduceTemplateData(t, b.data()), GR_SUCCESS);
  EndRegister(&s, &t);
  return b;
}

// Feature ids with the random source fixed to zeros: the seed, then upwards.
constexpr int32_t kFirstId = FEATURE_ID_FALLBACK_SEED;

class TaTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string t = "/tmp/fp-ta-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    l4host::clock::set_virtual(true, 1'000'000'000'000ull);
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    teehost::cp_reset();
    teehost::cp_fix_random({0});
    teehost::spi_reset();
    teehost::set_console_capture([this](const std::string& s) { console += s; });
    reset_ta();
    kx_pf_fp_init();
    console.clear();
  }
  void TearDown() override {
    kx_pf_fp_reset();
    reset_ta();
    teehost::set_console_capture(nullptr);
    teehost::set_malloc_failure(nullptr);
    teehost::spi_reset();
    teehost::cp_reset();
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    l4host::clock::set_virtual(false);
    std::filesystem::remove_all(root);
  }
  static void reset_ta() {
    tfp_commands_reset();
    tfp_template_store_reset();
    tfp_feature_table_reset();
    tfp_index_list_reset();
    tessmark_sensor_reset();
    tfp_spi_reset();
    tfp_log_reset();
  }

  // One class-0 request with the given argument bytes.
  Reply request(uint32_t code, const Bytes& args = {}) {
    Bytes buf(TFP_REQ_BYTES, 0);
    buf[0] = uint8_t(code);
    buf[1] = uint8_t(code >> 8);
    buf[2] = uint8_t(code >> 16);
    buf[3] = uint8_t(code >> 24);
    EXPECT_LE(args.size(), TFP_REQ_DATA_BYTES);
    std::copy(args.begin(), args.end(), buf.begin() + 4);
    tarnwick_param_t p{0, 0, 0, 0xDEAD};
    EXPECT_EQ(kx_pf_fp_invoke_command(&p, buf.data(), uint32_t(buf.size())), 0);
    return Reply{buf, p.len};
  }
  static Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    return b;
  }
  Reply request_words(uint32_t code, std::initializer_list<uint32_t> ws) {
    return request(code, words(ws));
  }
  // FP_REQUEST_SET_ACTIVE_USER with the user in bits 4 to 19.
  Reply switch_user(int32_t user, uint32_t flags = 0) {
    return request_words(FP_REQUEST_SET_ACTIVE_USER, {uint32_t(user) << 4 | flags});
  }

  // Stores fingers of `user` in the given items (0 to 4) as enrolments
  // store them, outside any request; the TA starts afresh afterwards.  The
  // item stored n-th gets feature id kFirstId + n.
  void store_fingers(int32_t user, std::initializer_list<int> items,
                     uint64_t suid_base = 100) {
    const Bytes p = packed_template();
    ASSERT_EQ(init_fp_file(user, ""), 0);
    for (int i : items)
      ASSERT_EQ(save_FeatureItem(user, i, g_feature_table.cur_max_id, suid_base + uint64_t(i),
                                 "tessmark", p.data(), uint32_t(p.size())),
                int32_t(p.size()));
    teehost::storage_reset();
    tfp_template_store_reset();
    tfp_feature_table_reset();
    tfp_index_list_reset();
  }
  // What recognition leaves after a match of `slot`, now.
  static void matched(int32_t slot) {
    gLastIndex = slot;
    gLastRecognizeTimetamp = fp_get_uptime();
  }
  static void advance_ms(uint64_t ms) { l4host::clock::advance_ns(ms * 1'000'000ull); }

  bool exists(const std::string& rel) const { return std::filesystem::exists(root + "/" + rel); }
  std::string file(const std::string& rel) const {
    std::ifstream f(root + "/" + rel, std::ios::binary);
    if (!f) return "<none>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string root;
  std::string console;
};

}  // namespace fp_server_test
