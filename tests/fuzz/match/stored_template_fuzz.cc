// Fuzz target of stored templates in the current form: the input goes
// through the engine's template load (a whole blob with version word and
// trailer, as the template files hand it over) when it carries the current
// version, with the slot's level list unchanged after a refusal, and
// its bytes after the first word through the body decoder with both keypoint
// layouts. The older forms and the resizing load, which rebuild templates by
// extracting their images, have a target of their own.
#include "stored_template_fuzz.h"

#include "fp_engine.h"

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
    run([&](fpObject* o) {
      uint32_t levels[FP_SLOT_LEVELS];
      for (int i = 0; i < FP_SLOT_LEVELS; ++i) fingermaters->levels[o->slot - 1][i] = 0xC0DE0000u + i;
      std::memcpy(levels, fingermaters->levels[o->slot - 1], sizeof levels);
      const int r = cv_template_load(blob, 0, len, o);
      if (r != 1) check(std::memcmp(levels, fingermaters->levels[o->slot - 1], sizeof levels) == 0);
      return r;
    });
  }
  if (len > 4) {
    run([&](fpObject* o) { return decodeTemplateInfo(blob + 4, len - 4, o, 0); });
    run([&](fpObject* o) { return decodeTemplateInfo(blob + 4, len - 4, o, 1); });
  }
  end();
  return 0;
}
