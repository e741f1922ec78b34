// Fuzz target of stored templates in the current form: the input goes
// through the version-word dispatch when it carries the current version, and
// its bytes after the first word through the body decoder with both keypoint
// layouts. The older forms and the resizing load, which rebuild templates by
// extracting their images, have a target of their own.
#include "stored_template_fuzz.h"

using namespace stored_template_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x100000) return 0;
  const int32_t len = static_cast<int32_t>(size);
  // A copy of exactly the input's size, also for an empty input.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* blob = copy.empty() ? nullptr : copy.data();
  begin();
  uint32_t word = 0;
  if (size >= 4) {
    word = static_cast<uint32_t>(blob[0]) | static_cast<uint32_t>(blob[1]) << 8 |
           static_cast<uint32_t>(blob[2]) << 16 | static_cast<uint32_t>(blob[3]) << 24;
  }
  if ((word & 0xFFFFFF) == FP_TEMPLATE_VERSION || size < 4) {
    run([&](fpObject* o) { return decodeTemplateBlob(blob, len, o, false); });
  }
  if (len > 4) {
    run([&](fpObject* o) { return decodeTemplateInfo(blob + 4, len - 4, o, 0); });
    run([&](fpObject* o) { return decodeTemplateInfo(blob + 4, len - 4, o, 1); });
  }
  end();
  return 0;
}
