// Per-process state of the platform client library.
//
// What the library keeps "per process" lives in the calling task's storage
// (every secure-world program is a task of the one host kernel), made on
// first use by whichever thread of the task comes first.
#pragma once

#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "l4host/l4.h"

namespace kx {

template <class T>
T& task_state(const char* key) {
  struct Slot {
    uint32_t once;  // 0 not made, 1 being made, 2 ready
    alignas(T) unsigned char obj[sizeof(T)];
  };
  auto* s = static_cast<Slot*>(l4host_task_local(key, sizeof(Slot)));
  if (__atomic_load_n(&s->once, __ATOMIC_ACQUIRE) != 2) {
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&s->once, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      new (s->obj) T();
      __atomic_store_n(&s->once, 2u, __ATOMIC_RELEASE);
    } else {
      while (__atomic_load_n(&s->once, __ATOMIC_ACQUIRE) != 2) sched_yield();
    }
  }
  return *reinterpret_cast<T*>(s->obj);
}

// A print on the program's standard output (its console).
__attribute__((format(printf, 1, 2))) inline void std_printf(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  l4re_console_write(buf, strlen(buf));
}

}  // namespace kx
