// Core helpers of the crypto library.

#include "kxcrypto/corelib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_pf_cp_hwc.h"
#include "kx_pf_time.h"

namespace {

// The core's configuration buffer; its first character 'Y' marks the core
// open.  Start-up and shut-down own it, so it is not guarded.
char g_core_config[32];

}  // namespace

extern "C" void psAssertFailed(const char* file, int line, const char* condition) {
  std::printf("psAssert %s", file);
  std::printf(":%d ", line);
  std::printf("%s\n", condition);
}

// The platform hooks have nothing to set up here. The open hooks report success, so the failure
// branches in psCoreOpen stay untaken unless a hook is given a body.
extern "C" int32_t psPlatTimeOpen(void) { return PS_SUCCESS; }
extern "C" void psPlatTimeClose(void) {}
extern "C" int32_t psPlatEntropyOpen(void) { return PS_SUCCESS; }
extern "C" void psPlatEntropyClose(void) {}
extern "C" int32_t psPlatOpen(void) { return PS_SUCCESS; }
extern "C" void psPlatClose(void) {}

extern "C" int32_t psCoreOpen(const char* config) {
  // Opens are not counted: a repeated open returns 1 without running the hooks again, and a single
  // psCoreClose closes the core whatever the number of opens.
  if (g_core_config[0] == 'Y') return 1;
  std::strncpy(g_core_config, PS_CORE_CONFIG, sizeof g_core_config - 1);
  // strncmp also compares the terminator, so a shorter string such as "YNN" is a mismatch and not
  // a matching prefix of "YNNN".
  if (config == nullptr || std::strncmp(g_core_config, config, sizeof g_core_config - 1) != 0) {
    std::printf("psError %s", __FILE__);
    std::printf(":%d ", __LINE__);
    std::printf("Core config mismatch.\nLibrary: " PS_CORE_CONFIG "\nCurrent: %s\n",
                config != nullptr ? config : "(null)");
    return PS_FAILURE;
  }
  if (psPlatTimeOpen() < 0) return PS_FAILURE;
  if (psPlatEntropyOpen() < 0) {
    // The time hook has already been opened at this point, so it is closed again before the
    // failure is returned.
    psPlatTimeClose();
    return PS_FAILURE;
  }
  return PS_SUCCESS;
}

extern "C" void psCoreClose(void) {
  // Closing a core that is not open does nothing, so the close hooks run once per successful open.
  if (g_core_config[0] != 'Y') return;
  // Changing the first character is enough to mark the core closed; the next psCoreOpen copies the
  // whole configuration string in again.
  g_core_config[0] = 'N';
  psPlatEntropyClose();
  psPlatTimeClose();
}

// Unlike psCoreClose, this runs no platform hooks; it only returns the buffer to its all-zero
// starting state.
extern "C" void psCoreReset(void) { std::memset(g_core_config, 0, sizeof g_core_config); }

extern "C" int32_t psCtCompare(const void* a, const void* b, uint32_t n) {
  // Reading through volatile pointers keeps each load in place, so the loop cannot be shortened to
  // stop at the first difference.
  const volatile unsigned char* x = static_cast<const unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  while (n > 0) {
    --n;
    // Differences are collected with OR and never cancel out: 0x12 against 0x13 leaves 0x01 set
    // whatever the other bytes hold. The result tells equal from unequal, not which buffer is
    // greater.
    diff |= x[n] ^ y[n];
  }
  return diff;
}

namespace {

// Takes at most 16 bytes, because line holds 16 characters and the terminator. Bytes outside 0x20
// to 0x7E are shown as a dot.
void print_chars(const unsigned char* p, int n) {
  char line[17];
  for (int i = 0; i < n; ++i) line[i] = (p[i] >= 0x20 && p[i] <= 0x7E) ? char(p[i]) : '.';
  line[n] = '\0';
  std::printf("  %s", line);
}

}  // namespace

// Each line of the tagged listing starts with the offset of its first byte
// within the dump; the buffer's address is not printed.
extern "C" void psTraceBytes(const char* tag, const unsigned char* p, int n) {
  // A negative count, or a null pointer with a positive count, is turned into an empty dump, so
  // the loops below never read through p.
  if (n < 0 || (p == nullptr && n > 0)) n = 0;
  if (tag != nullptr) {
    std::printf("psTraceBytes(%s, ", tag);
    std::printf("%d);", n);
    for (int i = 0; i < n; ++i) {
      if (i % 16 == 0) {
        // The characters of a full row are printed when the next row starts. With n = 20, i = 16
        // prints the characters of bytes 0-15.
        if (i > 0) print_chars(p + i - 16, 16);
        std::printf("\n0x%04x:", unsigned(i));
      }
      std::printf("%02x ", p[i]);
    }
    if (n > 0) {
      // The last row is still waiting for its characters here. n = 20 leaves 4 bytes and n = 32
      // leaves a full 16, which is why a remainder of 0 counts as 16.
      int last = n % 16 == 0 ? 16 : n % 16;
      print_chars(p + n - last, last);
    }
  } else {
    std::printf("\"");
    for (int i = 0; i < n; ++i) {
      if (i > 0 && i % 16 == 0) std::printf("\"\n\"");
      std::printf("\\x%02x", p[i]);
    }
    std::printf("\"");
  }
}

extern "C" void psFreeList(psList_t* list) {
  while (list != nullptr) {
    // next has to be read before the node is freed. A null list is simply an empty one.
    psList_t* next = list->next;
    std::free(list->item);
    std::free(list);
    list = next;
  }
}

extern "C" int32_t psParseList(const char* text, char sep, psList_t** list) {
  if (text == nullptr || list == nullptr || text[0] == '\0') return PS_ARG_FAIL;
  psList_t* head = nullptr;
  // tail points at the link to fill next, first head and then the last node's next, so items keep
  // their text order without a special case for the first.
  psList_t** tail = &head;
  const char* pos = text;
  while (*pos != '\0') {
    const char* end = pos;
    while (*end != '\0' && *end != sep) ++end;
    size_t len = size_t(end - pos);
    psList_t* node = static_cast<psList_t*>(std::calloc(1, sizeof(psList_t)));
    // The extra zeroed byte terminates the item, and an empty item still gets its own allocation.
    unsigned char* item = static_cast<unsigned char*>(std::calloc(len + 1, 1));
    // The new node is not linked yet, so it and its item are freed here, apart from the finished
    // nodes that psFreeList takes.
    if (node == nullptr || item == nullptr) {
      std::free(node);
      std::free(item);
      psFreeList(head);
      return PS_MEM_FAIL;
    }
    std::memcpy(item, pos, len);
    node->item = item;
    node->len = uint32_t(len);
    *tail = node;
    tail = &node->next;
    // Stepping over one separator makes "a,,b" give "a", an empty item and "b", while "a," gives
    // only "a" because the loop ends at the terminator.
    pos = *end == sep ? end + 1 : end;
  }
  *list = head;
  return PS_SUCCESS;
}

extern "C" void psBoundedFill(void* dst, size_t dst_size, int value, size_t n) {
  if (dst == nullptr) return;
  volatile unsigned char* p = static_cast<unsigned char*>(dst);
  size_t count = n < dst_size ? n : dst_size;
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(value);
}

// The frame is cleared after the deeper call returns, so the call cannot be
// turned into a loop that reuses one frame.
extern "C" void psBurnStack(uint32_t len) {
  unsigned char buf[32];
  // Each level takes 32 bytes off: len 100 goes 100, 68, 36, 4, so four frames are cleared.
  if (len > sizeof buf) psBurnStack(len - uint32_t(sizeof buf));
  psBoundedFill(buf, sizeof buf, 0, sizeof buf);
}

extern "C" int32_t psGetTime(psTime_t* t) {
  // The zeros stay in place when the clock call fails, so the time then reads as 0.
  uint32_t now[2] = {0, 0};
  GetSystemTime(now);
  if (t != nullptr) {
    t->sec = now[0];
    // The clock delivers milliseconds, so usec moves in steps of 1000.
    t->usec = now[1] * 1000;
  }
  return int32_t(now[0]);
}

extern "C" int32_t psDiffMsecs(psTime_t then, psTime_t now) {
  // Borrows a second when the microseconds would go negative. From 10 s 900000 us to 12 s 100000
  // us, now becomes 11 s 1100000 us and the result is 1000 + 200 = 1200. The structs are copies,
  // so the caller's times do not change.
  if (now.usec < then.usec) {
    now.sec -= 1;
    now.usec += 1000000;
  }
  return int32_t((now.sec - then.sec) * 1000 + (now.usec - then.usec) / 1000);
}

extern "C" int32_t psGetEntropy(unsigned char* buf, uint32_t len) {
  kx_pf_cp_hwc_context* ctx = nullptr;
  if (kx_pf_cp_hwc_open(&ctx, KX_HWC_CLASS_RANDOM, KX_HWC_ACT_RANDOM) != 0) return PS_FAILURE;
  int r = kx_pf_cp_hwc_rd_random(ctx, buf, len);
  // The close comes first in the condition, so the context is closed even when the read failed; an
  // error from either one fails the call.
  if (kx_pf_cp_hwc_close(ctx) != 0 || r != 0) return PS_FAILURE;
  return int32_t(len);
}
