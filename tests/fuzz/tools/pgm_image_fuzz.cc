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
    fp_tools::ImageWindowArg where;
    const std::string text = "f" + std::string(reinterpret_cast<const char*>(data), end);
    if (fp_tools::parseImageWindow(text, &where)) {
      check(where.window && where.rows >= 1 && where.cols >= 1 && where.top >= 0 && where.left >= 0);
      fp_tools::GreyImage window;
      if (ok && fp_tools::cutWindow(image, where.top, where.left, where.rows, where.cols, &window)) {
        check(window.pixels.size() == static_cast<size_t>(where.rows) * where.cols);
        check(window.pixels.front() ==
              image.pixels[static_cast<size_t>(where.top) * image.cols + where.left]);
      }
    }
  }
  return 0;
}
