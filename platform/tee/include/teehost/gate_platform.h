// Host-side controls of the gate's platform calls (kx_pf_drv.h): every call
// is recorded with its arguments and answered with a scripted result (0 when
// nothing is scripted).  System code never includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace teehost::gate_platform {

struct Call {
  std::string function;       // "kx_seckey_init", "kx_pf_drv_init", ...
  std::vector<uint32_t> args; // the numeric arguments in order
  std::string text;           // arm_gic_probe's name
};
std::vector<Call> calls();

// The next `count` calls of `function` answer `result` (later ones 0 again).
void script(const std::string& function, int result, unsigned count = 1);

// Forgets the calls and the scripts.
void reset();

}  // namespace teehost::gate_platform
