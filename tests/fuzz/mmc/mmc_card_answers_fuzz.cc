// The card's answers (OCR, CID, CSD, switch status and EXT_CSD images) taken
// through identification, get info and a block transfer at both ends of the
// reported capacity.  Whatever the input: no sanitizer report, no hang (the
// waits are bounded and time is virtual), a capacity that fits its 64 bits
// (blocks of 512 bytes at most 2^32) and no transfer past it.
//
// Input: flags (bit 0 an SD card, bit 1 high speed refused, bit 2 the model
// addresses bytes, bit 3 SEND_IF_COND echoes the next byte), the echo byte,
// the OCR (little-endian), CID and CSD (16 bytes each, most significant
// first), 64 bytes of switch status and 512 bytes of EXT_CSD; missing bytes
// are zero.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "mmc_core.h"
#include "mmc_drv.h"
#include "msdc.h"
#include "sochost/msdc_model.h"

namespace {

constexpr size_t kSize = 2 + 4 + 16 + 16 + 64 + 512;

sochost::CardConfig config(const uint8_t* d, size_t n) {
  uint8_t in[kSize] = {};
  if (n) memcpy(in, d, n < kSize ? n : kSize);
  sochost::CardConfig c;
  c.sd = in[0] & 1;
  c.sd_grant_hs = !(in[0] & 2);
  c.block_addressing = !(in[0] & 4);
  if (in[0] & 8) c.if_cond_echo = in[1];
  const uint8_t* p = in + 2;
  c.ocr = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  p += 4;
  for (unsigned w = 0; w < 4; ++w, p += 4)
    c.cid[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  for (unsigned w = 0; w < 4; ++w, p += 4)
    c.csd[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  memcpy(c.switch_status.data(), p, 64);
  p += 64;
  memcpy(c.ext_csd.data(), p, 512);
  c.user_blocks = 1u << 20;
  c.op_cond_busy = 1;
  return c;
}

// One kernel, task and set of devices for every run; each run puts a new
// card behind controller 0 and initialises the layer afresh on the windows
// mapped once.
struct World {
  l4host::Task* task;
  l4host::ThreadScope* scope;
  std::shared_ptr<sochost::MsdcModel> ctl;
  uintptr_t base, gpio;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    w->task = l4host::task_create("kXsst");
    l4host::task_set_console_sink(w->task, [](std::string_view) {});
    w->scope = new l4host::ThreadScope(w->task);
    w->ctl = sochost::add_mmc_devices({nullptr, nullptr, nullptr, nullptr}).msdc[0];
    mmc_drv_static_init();
    mmc_enable();  // maps the windows; no card answers
    w->base = g_msdc_host[0].base;
    w->gpio = g_msdc_gpio_base;
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FUZZ_CHECK(w.base != 0 && w.gpio != 0);
  w.ctl->set_card(std::make_shared<sochost::CardModel>(config(data, size)));
  l4host::task_clear_console(w.task);
  mmc_drv_static_init();
  g_msdc_host[0].base = w.base;
  g_msdc_gpio_base = w.gpio;
  int r = mmc_init(0);
  mmc_info info;
  FUZZ_CHECK(get_mmc_info(&info) == 0);
  const mmc_card* c = &g_mmc_card[0];
  FUZZ_CHECK(c->nblks <= (uint64_t(1) << 32));
  FUZZ_CHECK(info.capacity / 512 == c->nblks * (c->blklen / 512));
  if (r == 0 && c->nblks) {
    uint8_t buf[512];
    int e = mmc_block_read(0, c->nblks - 1, 1, buf);
    FUZZ_CHECK(e >= 0 && e <= MMC_ERR_ACMD_RETRY);
    FUZZ_CHECK(mmc_block_read(0, c->nblks, 1, buf) == MMC_ERR_INVALID);
    FUZZ_CHECK(mmc_block_write(0, c->nblks - 1, 2, buf) == MMC_ERR_INVALID);
  }
  return 0;
}
