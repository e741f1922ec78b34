// The daemon's process pieces: its stop for unrecoverable errors, the signal
// path, the lock over the policy lists and the short block-I/O throttle cycle.
#define LOG_TAG "qosmgr"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"
#include "qosmgr.h"

policy_state* g_policy_state = nullptr;

namespace {
thread_local bool t_policy_lock_held = false;
}

std::mutex& policy_lock() {
  static std::mutex* mu = new std::mutex;  // kept to the end: the stop path holds it at exit
  return *mu;
}

bool policy_lock_held() { return t_policy_lock_held; }

void policy_lock_note_held(bool held) { t_policy_lock_held = held; }

void do_exit() {
  ALOGE("!!!");
  // The calling thread does nothing more; what it was building is linked
  // whole, so the lists can be released by a stop.
  if (t_policy_lock_held) {
    t_policy_lock_held = false;
    policy_lock().unlock();
  }
  for (;;) sleep(10);
}

void policy_state_init(policy_state* ps) {
  memset(ps, 0, offsetof(policy_state, throttle_lock));
  for (int& fd : ps->cg_fds) fd = -1;
  pthread_mutex_init(&ps->throttle_lock, nullptr);
  pthread_cond_init(&ps->throttle_signal, nullptr);
  ps->throttle_pending = 0;
}

void make_ioctl(policy_state* ps, int on) {
  if (ps->data_major < 0) return;  // no "/data" device: nothing to limit
  char path[256];
  char text[64];
  snprintf(path, sizeof path, "%s/qosmgr_bg/%s", "/dev/blkio", "blkio.throttle.read_bps_device");
  int n = snprintf(text, sizeof text, "%d:%d %d", ps->data_major, 0, on ? DEFAULT_BLKIO_LIMIT : 0);
  write_file(path, text, size_t(n));
}

void ioctl_cycle(policy_state* ps) {
  pthread_mutex_lock(&ps->throttle_lock);
  // A wake-up without a request starts no period.
  while (!ps->throttle_pending) pthread_cond_wait(&ps->throttle_signal, &ps->throttle_lock);
  ps->throttle_pending = 0;
  make_ioctl(ps, 1);
  sleep(2);
  make_ioctl(ps, 0);
  pthread_mutex_unlock(&ps->throttle_lock);
}

void throttle_signal(policy_state* ps) {
  // The throttle thread holds the lock through a whole period: a request
  // made meanwhile is not remembered, as a signal nobody waits for.
  if (pthread_mutex_trylock(&ps->throttle_lock) != 0) return;
  ps->throttle_pending = 1;
  pthread_cond_signal(&ps->throttle_signal);
  pthread_mutex_unlock(&ps->throttle_lock);
}

void* do_ioctl(void* arg) {
  auto* ps = static_cast<policy_state*>(arg);
  for (;;) ioctl_cycle(ps);
  return nullptr;
}
