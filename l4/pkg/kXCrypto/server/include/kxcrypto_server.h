// The crypto server program: serves hashing and random numbers on the gate
// "TZ_crypto" and announces itself on "TZ_msg".
#pragma once

#include <string>

#include "l4host/host.h"

extern "C" int kxcrypto_main(int argc, char** argv);

namespace kxcrypto {

// The registered image: entry kxcrypto_main, capabilities "TZ_crypto" and
// "TZ_msg".
l4host::ProgramImage image();

// Number of open sessions of the calling task's server (for tests).
unsigned open_sessions();

}  // namespace kxcrypto
