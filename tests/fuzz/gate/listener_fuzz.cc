// The gate's listener chain on normal-world requests: a few command records
// in a row, each with its side buffers (name, session block, status and
// result words) in normal-world memory, on one gate set up once per process
// whose applications are reached through a loader-library pipe that answers
// at once.
//
// Input: requests of 68 record bytes followed by 64 side-buffer bytes and
// one flag byte.  Flag bit 0 clear: the record's side-buffer words (6, 11,
// 12, 14) are pointed into the side page (their low bits choose the offset);
// set: they stay as the input has them (any address, any size).  The name
// "pipe-app" is put into the side page when flag bit 1 is set.
//
// Whatever the input: no crash or sanitizer report, the chain answers 0 or
// 1, only words 8 and 16 of a record change (none for a type no listener
// takes), nothing outside the side page and the record's first 68 bytes is
// written, and every session handle given out is neither 0 nor 0xFFFFFFFF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kxgate.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "teehost/pipes.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr unsigned kRecord = 68, kSide = 64;

struct Setup {
  std::unique_ptr<l4host::PhysMemServer> memory;
  l4host::Task* task = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope;
  uint32_t record = 0, side = 0, guard = 0;
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup();
    st->memory = std::make_unique<l4host::PhysMemServer>();
    st->task = l4host::task_create("kXgate");
    l4host::task_set_console_sink(st->task, [](std::string_view) {});
    st->memory->connect_normal_world(st->task);
    st->scope = std::make_unique<l4host::ThreadScope>(st->task);
    st->record = l4host::phys_alloc_normal(kPage);
    st->side = l4host::phys_alloc_normal(kPage);
    st->guard = l4host::phys_alloc_normal(kPage);
    teehost::pipes::set_host("pipe-app", 1);
    teehost::pipes::serve(1, [](uint8_t* buf, uint32_t, uint32_t) {
      static uint32_t next = 1;
      uint32_t a = 0, b = next++, c = 3;
      std::memcpy(buf + 1024, &a, 4);
      std::memcpy(buf + 1028, &b, 4);
      std::memcpy(buf + 1032, &c, 4);
    });
    return st;
  }();
  return *s;
}

#define check(ok)                                                                   \
  do {                                                                              \
    if (!(ok)) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #ok); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

uint32_t word(const uint8_t* p, unsigned w) {
  uint32_t v;
  std::memcpy(&v, p + 4 * w, 4);
  return v;
}
void set(uint8_t* p, unsigned w, uint32_t v) { std::memcpy(p + 4 * w, &v, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& st = setup();
  kxgate::listeners_reset();
  kxgate::smc_listener_list_build();
  uint8_t* rec = l4host::phys_view(st.record, kPage);
  uint8_t* side = l4host::phys_view(st.side, kPage);
  uint8_t* guard = l4host::phys_view(st.guard, kPage);
  std::memset(guard, 0x5C, kPage);
  const std::vector<uint8_t> guard_copy(guard, guard + kPage);

  constexpr size_t kStep = kRecord + kSide + 1;
  for (size_t pos = 0; pos + kStep <= size && pos < 8 * kStep; pos += kStep) {
    const uint8_t* in = data + pos;
    uint8_t flag = in[kRecord + kSide];
    std::memset(rec, 0xA7, kPage);
    std::memcpy(rec, in, kRecord);
    std::memset(side, 0, kPage);
    std::memcpy(side + 256, in + kRecord, kSide);
    if (flag & 2) std::memcpy(side, "pipe-app", 9);
    if (!(flag & 1)) {
      // Side buffers inside the side page, at offsets the input picks.
      for (unsigned w : {11u, 12u, 14u}) set(rec, w, st.side + (word(rec, w) & 0xF00));
      set(rec, 6, word(rec, 6) % 300);
    }
    const std::vector<uint8_t> before(rec, rec + kPage);
    int r = kxgate::smc_listener_list_chain(rec, kPage);
    check(r == 0 || r == 1);
    for (unsigned i = 0; i < kPage; ++i) {
      bool may = r == 1 && ((i >= 32 && i < 36) || (i >= 64 && i < 68));
      if (!may) check(rec[i] == before[i]);
    }
    uint32_t type = word(before.data(), 0);
    if (r == 1 && type == 4 && !(flag & 1)) {
      uint32_t h = word(side + (word(rec, 14) - st.side), 0);
      uint32_t result = word(rec, 16);
      if (result == 0) check(h != 0 && h != 0xFFFFFFFFu);
    }
  }
  check(std::memcmp(guard, guard_copy.data(), kPage) == 0);
  return 0;
}
