// The policy daemon's process entry: boot wait and policy file, the worker
// threads, the binder service; SIGTERM ends it after the scenarios were
// unregistered.
#define LOG_TAG "qosmgr"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log/log.h"
#include "qosmgr.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

// The handler only records the signal; this thread acts on it outside the
// handler: it logs it, waits until no worker is inside the policy lists,
// releases the state once and ends the process.
void* signal_thread(void*) {
  for (;;) {
    unsigned char sig = 0;
    ssize_t n = read(g_signal_pipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return nullptr;
    ALOGD("Signal NO:%d\n", sig);
    policy_lock().lock();
    policy_lock_note_held(true);
    if (g_policy_state) free_ps(g_policy_state);
    g_policy_state = nullptr;
    _exit(0);
  }
}

}  // namespace

void signal_handler(int sig) {
  if (sig == SIGSEGV) {
    // Nothing can be trusted any more: the default action ends the process.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return;
  }
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t w = write(g_signal_pipe[1], &b, 1);
  (void)w;
  errno = saved;
}

int main() {
  static policy_state state;
  policy_state* ps = &state;
  ALOGD("qosmgr(%s) start", QOSMGR_VERSION);
  policy_state_init(ps);
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    ALOGE("signal pipe error, errno:%d", errno);
    do_exit();
  }
  pthread_t sig_thread;
  pthread_create(&sig_thread, nullptr, signal_thread, nullptr);
  g_policy_state = ps;
  struct sigaction sa = {};
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (parser_config(QOSMGR_CONFIG, ps) == -1) do_exit();

  pthread_t monitor, packages, ioctl_thread;
  pthread_create(&monitor, nullptr, do_monitor, ps);
  pthread_create(&packages, nullptr, do_packages_notify, ps);
  pthread_create(&ioctl_thread, nullptr, do_ioctl, ps);

  QosMgrInit();

  pthread_join(monitor, nullptr);
  pthread_join(packages, nullptr);
  pthread_join(ioctl_thread, nullptr);
  // The workers never end; should they, the state is released once, unless
  // the stop path already did.
  PolicyGuard guard;
  if (g_policy_state) free_ps(g_policy_state);
  g_policy_state = nullptr;
  return 0;
}
