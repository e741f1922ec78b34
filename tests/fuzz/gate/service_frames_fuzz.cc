// Request frames of the gate's message service TZ_msg, log service TZ_log,
// interrupt-routing service TZ_drm_int and file bridge TZ_vfs: any bytes
// into their dispatch, the log service also over hostile words of the log
// area.
//
// Input: byte 0 selects the service (below 0x80: even TZ_msg, odd TZ_log;
// from 0x80: even TZ_drm_int, odd TZ_vfs, whose backward calls the monitor
// refuses at once); for TZ_log
// bytes 1..8 are the area's size and offset words; the rest is the request
// frame as it stands in the message registers (at most 252 bytes, the rest
// zero).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kxgate.h"
#include "l4host/host.h"
#include "ree_vm.h"

namespace {

constexpr uint32_t kArea = 0x40000;

struct Setup {
  l4host::Task* task;
  std::unique_ptr<l4host::ThreadScope> scope;
  std::vector<uint8_t> area;
  std::vector<uint8_t> bwd;
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup();
    st->task = l4host::task_create("kXgate");
    l4host::task_set_console_sink(st->task, [](std::string_view) {});
    // Backward calls are refused (no normal world answers here); every
    // other call succeeds.
    l4host::vm_set_monitor_handler(
        [](uint32_t* mr, unsigned) { return mr[2] == T_INVOKE_N_DRV ? -1L : 0L; });
    st->scope = std::make_unique<l4host::ThreadScope>(st->task);
    ree_vm_create(&kxgate::ree_vm);
    // No receiver of load statuses: their sends fail at once.
    kxgate::g_main_thread = L4_INVALID_CAP;
    kxgate::g_tee_status_receiver = L4_INVALID_CAP;
    st->area.assign(kArea, 0);
    kxgate::g_log_area = reinterpret_cast<uintptr_t>(st->area.data());
    kxgate::g_log_area_size = kArea;
    st->bwd.assign(4096, 0);
    kxgate::g_bwd_virt_addr_s = reinterpret_cast<uintptr_t>(st->bwd.data());
    auto sem = [](unsigned v) {
      l4_cap_idx_t c = l4re_util_cap_alloc();
      if (l4_factory_create_semaphore(l4re_env()->factory, c, v) != 0) std::abort();
      return c;
    };
    kxgate::g_drv_call_sem = sem(1);
    for (auto& s : kxgate::g_service_sem) s = sem(0);
    return st;
  }();
  return *s;
}

uint32_t word_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#define check(ok)                                                        \
  do {                                                                   \
    if (!(ok)) {                                                         \
      std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #ok); \
      std::abort();                                                      \
    }                                                                    \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& st = setup();
  if (size == 0) return 0;
  const bool other = data[0] >= 0x80;
  bool log = !other && (data[0] & 1);
  const bool vfs = other && (data[0] & 1);
  ++data;
  --size;
  uint32_t size_word = 0, offset_word = 0;
  if (log) {
    uint8_t words[8] = {};
    std::memcpy(words, data, size < 8 ? size : 8);
    size_word = word_at(words);
    offset_word = word_at(words + 4);
    size_t skip = size < 8 ? size : 8;
    data += skip;
    size -= skip;
  }
  uint32_t* mr = l4_utcb_mr();
  std::memset(mr, 0, 252);
  size_t n = size < 252 ? size : 252;
  if (n) std::memcpy(mr, data, n);
  kx::IpcFrame frame(mr, l4_msgtag(0, unsigned((n + 3) / 4), 0, 0));

  if (other && !vfs) {
    kxgate::TZ_drm_server server;
    long label = server.dispatch(0, frame);
    check(label == 0 || label == -38);
    if (label == 0) check(frame.write_pos() == 8 && (mr[0] & 0xFFFFu) == 0x0004u && mr[1] == 0);
    check(frame.items() == 0);
    return 0;
  }
  if (vfs) {
    kxgate::TZ_vfs_server server;
    long label = server.dispatch(0, frame);
    check(label == 0 || label == -38);
    if (label == 0) check(frame.words() == 1 || frame.words() == 3);
    if (label == 0 && frame.words() == 1) check(int32_t(mr[0]) < 0);  // refused by the monitor
    check(kxgate::g_bwd_in_flight.load() == -1);
    // The driver-call semaphore is free again.
    check(l4_sem_wait(kxgate::g_drv_call_sem, 0) == 0);
    l4_sem_post(kxgate::g_drv_call_sem);
    return 0;
  }
  if (!log) {
    kxgate::TZ_xxxx_server server;
    long label = server.dispatch(0, frame);
    check(label == 0 || label == -38);
    check(frame.words() <= 1 && frame.items() == 0);
    return 0;
  }

  uint8_t* area = st.area.data();
  std::memcpy(area + 4, &size_word, 4);
  std::memcpy(area + 8, &offset_word, 4);
  // Guard bytes: the header words the service never writes and the end of
  // the area past the text.
  uint32_t used = size_word < kArea ? size_word : kArea;
  uint8_t head0[4], head3[4];
  std::memcpy(head0, area, 4);
  std::memcpy(head3, area + 12, 4);
  std::vector<uint8_t> tail;
  if (used > 16) tail.assign(area + used, area + kArea);

  kxgate::TZ_log_server server;
  long label = server.dispatch(0, frame);
  check(label == 0 || label == -38);
  check(std::memcmp(head0, area, 4) == 0 && std::memcmp(head3, area + 12, 4) == 0);
  if (!tail.empty()) check(std::memcmp(tail.data(), area + used, tail.size()) == 0);
  uint32_t off = word_at(area + 8);
  if (label == 0 && used > 16)
    check(off <= used - 16);  // an append leaves the offset inside the text
  else
    check(off == offset_word);  // a refused request or an area without text
  if (label == 0) check(frame.write_pos() == 2 && (mr[0] & 0xFFFFu) == 0x0051u);
  return 0;
}
