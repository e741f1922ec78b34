// Fuzz target of stored templates in the older forms and of the resizing
// load: the input goes through the version-word dispatch when it does not
// carry the current version (a plain or headed image list, the 30038 form),
// through the older-form dispatcher, and through the resizing load at
// 48 x 48. Both rebuild templates by extracting and enrolling their images,
// so a run costs a few extractions.
#include "stored_template_fuzz.h"

using namespace stored_template_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  const int32_t len = static_cast<int32_t>(size);
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* blob = copy.empty() ? nullptr : copy.data();
  begin();
  uint32_t word = 0;
  if (size >= 4) {
    word = static_cast<uint32_t>(blob[0]) | static_cast<uint32_t>(blob[1]) << 8 |
           static_cast<uint32_t>(blob[2]) << 16 | static_cast<uint32_t>(blob[3]) << 24;
  }
  if ((word & 0xFFFFFF) != FP_TEMPLATE_VERSION) {
    run([&](fpObject* o) { return decodeTemplateBlob(blob, len, o, false); });
    run([&](fpObject* o) { return decodeTemplateInfoEx(blob, len, o); });
  }
  run([&](fpObject* o) { return cv_resize_template(blob, 1, len, 48, 48, o); });
  end();
  return 0;
}
