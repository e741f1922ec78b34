// Host start path of kXCrypto: one host process holds the kernel, the
// SoC's crypto engine, random generator and power window on the io bus, the
// server's task with its gate "TZ_crypto" and the message service's stand-in;
// the server's main runs as the task's first thread and serves until the
// process is ended (or returns its start-up failure).
#include <climits>
#include <thread>

#include "kxcrypto_host.h"
#include "sochost/crypto_devices.h"

int main() {
  sochost::add_crypto_devices(/*seeded=*/false);
  kxcrypto::Running r = kxcrypto::start();
  for (;;) {
    int code = r.exit_code->load();
    if (code != INT_MIN) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
