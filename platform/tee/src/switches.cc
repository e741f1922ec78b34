// Switches a program sets in the trusted platform layer.  They live with the
// program's task (both TAs may run in one process); host threads outside every
// task share one set, which is what tests that call the layer directly use.
#include "l4host/host.h"
#include "l4host/l4.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

// Plain bytes, read and written atomically, so that zero-filled storage is a
// valid record.
struct Switches {
  uint8_t directories;
  uint8_t transcript;  // 0: as outside every task, 1: on, 2: off
};

Switches g_outside{0, 1};

// The calling task's switches: zero-filled per-task storage reads as the
// defaults (no directory names, transcript on).
Switches& current() {
  if (!l4host::current_task()) return g_outside;
  return *static_cast<Switches*>(l4host_task_local("teehost.switches", sizeof(Switches)));
}

}  // namespace

void storage_use_directories(bool on) {
  __atomic_store_n(&current().directories, uint8_t(on), __ATOMIC_RELAXED);
}
bool storage_directories_on() { return __atomic_load_n(&current().directories, __ATOMIC_RELAXED); }
void spi_set_transcript(bool on) {
  __atomic_store_n(&current().transcript, uint8_t(on ? 1 : 2), __ATOMIC_RELAXED);
}
bool spi_transcript_on() {
  uint8_t v = __atomic_load_n(&current().transcript, __ATOMIC_RELAXED);
  if (v == 0) v = __atomic_load_n(&g_outside.transcript, __ATOMIC_RELAXED);
  return v != 2;
}
void spi_reset_transcript_switch() {
  __atomic_store_n(&g_outside.transcript, uint8_t(1), __ATOMIC_RELAXED);
  Switches& s = current();
  if (&s != &g_outside) __atomic_store_n(&s.transcript, uint8_t(0), __ATOMIC_RELAXED);
}

}  // namespace teehost
