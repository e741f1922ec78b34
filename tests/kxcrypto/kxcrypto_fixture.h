// Test support of the crypto server: the SoC's devices on the bus, the
// server as a task, a client task acting through the crypto client, and
// raw TZ_crypto requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kxcrypto_host.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"
#include "sochost/crypto_devices.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeed = 0x5EED5EEDull;

inline void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t get_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Answer of one raw request on TZ_crypto.
struct Reply {
  long label = 0;       // reply label, or -2000 - IPC error
  unsigned words = 0;
  unsigned items = 0;
  uint32_t mr[8] = {};
};

class CryptoServer : public testing::Test {
 protected:
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    l4host::cache_ops_clear();
  }
  void TearDown() override {
    scope_.reset();
    l4host::clear_faults();
    l4host::clock::set_virtual(false);
  }

  // Devices and the server; a client task "client" in whose name the test
  // thread then acts.
  void Start(bool engine = true, bool trng = true, bool power = true, bool gate = true) {
    dev_ = sochost::add_crypto_devices(true, kSeed, engine, trng, power);
    server_ = kxcrypto::start(gate);
    client_ = l4host::task_create("client");
    kxcrypto::connect(server_, client_);
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
  }

  // The stand-in's messages once the announcement has arrived (the server
  // may still be in its call on TZ_msg when it is first seen receiving).
  std::vector<l4host::standins::Stats::Message> Announced() {
    for (int i = 0; i < 400; ++i) {
      auto m = l4host::standins::stats(server_.msg).messages;
      if (!m.empty()) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  l4_cap_idx_t Gate() const { return l4re_env_get_cap("TZ_crypto"); }

  // One request; the reply's capability lands in a new slot (or in the last
  // one when `new_slot` is false).
  Reply Call(std::initializer_list<uint32_t> words, bool new_slot = true) {
    uint32_t* mr = l4_utcb_mr();
    unsigned n = 0;
    for (uint32_t w : words) mr[n++] = w;
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    if (new_slot || l4_is_invalid_cap(rcv_)) rcv_ = l4re_util_cap_alloc();
    br[1] = (rcv_ & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
    br[2] = 0;
    l4_msgtag_t t = l4_ipc_call(Gate(), l4_msgtag(0, n, 0, 0), L4_IPC_NEVER);
    Reply r;
    if (l4_msgtag_has_error(t)) {
      r.label = -2000 - long(l4_ipc_error_code());
      return r;
    }
    r.label = l4_msgtag_label(t);
    r.words = l4_msgtag_words(t);
    r.items = l4_msgtag_items(t);
    std::memcpy(r.mr, mr, sizeof r.mr);
    return r;
  }

  // OPEN through a raw request; the shared buffer is attached for the test.
  uint32_t Open(uint32_t cls, uint32_t act, uint8_t** buffer = nullptr) {
    Reply r = Call({1, cls, act});
    EXPECT_EQ(r.label, 0);
    if (r.items != 1) return r.mr[0];
    if (buffer) {
      void* at = nullptr;
      EXPECT_EQ(l4re_rm_attach(&at, 0x8000, L4RE_RM_SEARCH_ADDR, rcv_, 0, 12), 0);
      *buffer = static_cast<uint8_t*>(at);
    }
    return r.mr[0];
  }

  sochost::CryptoDevices dev_;
  kxcrypto::Running server_;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  l4_cap_idx_t rcv_ = L4_INVALID_CAP;
};

}  // namespace kxtest
