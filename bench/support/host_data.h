// Whole print sets for benchmarks and reports: the folder named by the host
// setting FP_HOST_DATA (the sets are not part of the project, so there is no
// default).  A missing setting, or a missing or unreadable file, is said
// plainly on stderr and comes back empty, so the caller skips its case
// instead of measuring nothing.
#ifndef BENCH_SUPPORT_HOST_DATA_H
#define BENCH_SUPPORT_HOST_DATA_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace fp_bench {

// The message a benchmark skips its case with when a file of the sets is not
// there (the line on stderr names the file).
inline constexpr const char* kMissingData = "print set file missing (see stderr; set FP_HOST_DATA)";

// The folder of the sets, or "" when FP_HOST_DATA is not set.
inline std::string host_data_dir() {
  const char* env = std::getenv("FP_HOST_DATA");
  return env && *env ? env : "";
}

// Full path of a file of the sets, or "" (with a line on stderr saying so)
// when it is not there.
inline std::string host_data_file(std::string_view rel) {
  if (host_data_dir().empty()) {
    std::fprintf(stderr, "print set file %.*s: FP_HOST_DATA is not set\n", static_cast<int>(rel.size()),
                 rel.data());
    return {};
  }
  const std::string path = host_data_dir() + "/" + std::string(rel);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "print set file missing: %s (set FP_HOST_DATA)\n", path.c_str());
    return {};
  }
  return path;
}

// A whole 8-bit grey picture of the sets (binary PGM, maxval 255), row-major.
struct Pgm {
  int rows = 0;
  int cols = 0;
  std::vector<uint8_t> pixels;
  bool empty() const { return pixels.empty(); }
};

// Reads a picture of the sets; empty (with a line on stderr) when it is
// missing or not a binary PGM.
inline Pgm load_pgm(std::string_view rel) {
  Pgm p;
  const std::string path = host_data_file(rel);
  if (path.empty()) return p;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    int w = 0, h = 0, maxv = 0;
    if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 && w > 0 && h > 0 &&
        w <= 1 << 14 && h <= 1 << 14 && std::fgetc(f) != EOF) {
      std::vector<uint8_t> img(static_cast<size_t>(w) * h);
      if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
        p.rows = h;
        p.cols = w;
        p.pixels = std::move(img);
      }
    }
    std::fclose(f);
  }
  if (p.empty()) std::fprintf(stderr, "print set file unreadable (binary PGM expected): %s\n", path.c_str());
  return p;
}

// The rows x cols window at (top, left) of a picture of the sets; empty (with
// a line on stderr) when the picture is missing or too small for it.
inline std::vector<uint8_t> load_window(std::string_view rel, int top, int left, int rows, int cols) {
  const Pgm p = load_pgm(rel);
  std::vector<uint8_t> out;
  if (p.empty()) return out;
  if (top < 0 || left < 0 || rows <= 0 || cols <= 0 || top + rows > p.rows || left + cols > p.cols) {
    std::fprintf(stderr, "window %dx%d@%d,%d outside print %.*s\n", rows, cols, top, left,
                 static_cast<int>(rel.size()), rel.data());
    return out;
  }
  out.resize(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      out[static_cast<size_t>(y) * cols + x] = p.pixels[static_cast<size_t>(top + y) * p.cols + left + x];
  return out;
}

}  // namespace fp_bench

#endif
