// The policy file as stored bytes: unscrambling, base64, XML, records, the
// loader's steps.
#include "policy_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  policy_fuzz::run_stored(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
