// The policy file's XML, stored as the writing tool stores it, so that every
// element and attribute is reached.
#include "policy_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(reinterpret_cast<const char*>(data), size);
  policy_fuzz::run_stored(qosmgr_db::encode(xml, QOSMGR_DB_SCRAMBLE));
  return 0;
}
