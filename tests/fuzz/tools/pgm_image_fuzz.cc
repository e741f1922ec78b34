// Fuzz target of the tools' image reader: the input is a PGM file, or a
// first line starting with '@' (the window part of an image argument) and a
// PGM file after it, out of which the window is cut.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fp_pgm.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t end = 0;
  while (end < size && end < 64 && data[end] != '\n') ++end;
  const bool windowed = end > 0 && end < size && data[0] == '@';
  const size_t skip = windowed ? end + 1 : 0;
  fp_tools::GreyImage image;
  const bool ok = fp_tools::parsePgm(data + skip, size - skip, &image);
  if (ok) {
    check(image.rows >= 1 && image.cols >= 1 && image.rows <= fp_tools::kPgmMaxSide &&
          image.cols <= fp_tools::kPgmMaxSide);
    check(image.pixels.size() == static_cast<size_t>(image.rows) * image.cols);
    check(image.pixels.size() <= size);
  }
  if (windowed) {
    fp_tools::ImageSpec spec;
    const std::string text = "f" + std::string(reinterpret_cast<const char*>(data), end);
    if (fp_tools::parseImageSpec(text, &spec)) {
      check(spec.window && spec.rows >= 1 && spec.cols >= 1 && spec.top >= 0 && spec.left >= 0);
      fp_tools::GreyImage window;
      if (ok && fp_tools::cutWindow(image, spec.top, spec.left, spec.rows, spec.cols, &window)) {
        check(window.pixels.size() == static_cast<size_t>(spec.rows) * spec.cols);
        check(window.pixels.front() ==
              image.pixels[static_cast<size_t>(spec.top) * image.cols + spec.left]);
      }
    }
  }
  return 0;
}
