// The fake-finger judgement of an arbitrary 8-bit image of any size: no read
// or write outside the image and the pool, a result of 1 or -1, and the
// pool holding exactly what it held before.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../pipeline/fuzz_pool.h"
#include "fp_fakefinger.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int before = fp_fuzz::pool_used();
  if (size < 3) return 0;
  const int width = data[0] % 130, height = data[1] % 130;
  float t2 = static_cast<float>(data[2]) / 255.0f;
  std::vector<uint8_t> img(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < img.size(); ++i) img[i] = size > 3 ? data[3 + i % (size - 3)] : 0;
  const int r = cv_judge_fakefinger(img.empty() ? nullptr : img.data(), width, height, 0.1f, t2, 0.1f);
  FUZZ_CHECK(r == 1 || r == -1);
  FUZZ_CHECK(fp_fuzz::pool_used() == before);
  return 0;
}
