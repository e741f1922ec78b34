// Interrupt library of the runtime: binds an interrupt number at the
// program's interrupt controller and runs a handler on a thread of its own
// each time the interrupt triggers.
#pragma once

#include "l4host/l4.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct l4irq l4irq_t;

// Creates an IRQ object, binds it to `irqnum` at the program's ICU and
// starts a handler thread (run by the scheduler at `prio` when nonzero) that
// calls `handler(data)` for every trigger.  Returns once the thread waits
// for the interrupt; null when the object, the binding or the thread cannot
// be made.
l4irq_t* l4irq_request(unsigned irqnum, void (*handler)(void*), void* data, unsigned prio);
// The handler thread's capability.
l4_cap_idx_t l4irq_thread(const l4irq_t* irq);

#ifdef __cplusplus
}
#endif
