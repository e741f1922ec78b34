// Running the crypto server as a task of the host kernel, for the host main,
// the client tool and the tests.
#pragma once

#include <atomic>
#include <memory>

#include "l4host/host.h"

namespace kxcrypto {

struct Running {
  l4host::Task* task = nullptr;    // the server's task
  l4host::Task* msg = nullptr;     // the TZ_msg stand-in's task
  l4host::ObjectRef gate;          // its "TZ_crypto"
  std::shared_ptr<std::atomic<int>> exit_code;  // INT_MIN while it runs
  bool serving = false;            // it waits for requests
};

// Starts the server (its devices must be on the io bus already) with a
// "TZ_crypto" gate and the TZ_msg stand-in, and returns once it serves or its
// main has ended.  Without `with_gate` its table lacks "TZ_crypto".
Running start(bool with_gate = true);

// Gives a client task the server's gate as "TZ_crypto".
void connect(const Running& r, l4host::Task* client);

}  // namespace kxcrypto
