// Fixtures of the test suite: the few real prints the tests need, kept in
// tests/data/ of the project, and the one reader every test uses for them.
// A missing or unreadable fixture fails the calling test with a message that
// names the file; the caller gets an empty picture and must not use it.
#ifndef TESTS_SUPPORT_TEST_DATA_H
#define TESTS_SUPPORT_TEST_DATA_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace fp_test {

// Full path of a file under tests/data/ (e.g. "fvc2002/DB3_B/101_1.pgm").
inline std::string data_path(std::string_view rel) {
  return std::string(FP_SOURCE_ROOT) + "/tests/data/" + std::string(rel);
}

// A whole 8-bit grey picture (binary PGM, maxval 255), row-major.
struct Pgm {
  int rows = 0;
  int cols = 0;
  std::vector<uint8_t> pixels;
  bool empty() const { return pixels.empty(); }
  uint8_t at(int y, int x) const { return pixels[static_cast<size_t>(y) * cols + x]; }
};

// Reads a fixture; on failure adds a test failure naming it and returns an
// empty picture.
inline Pgm load_pgm(std::string_view rel) {
  Pgm p;
  const std::string path = data_path(rel);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "test fixture missing: " << path;
    return p;
  }
  int w = 0, h = 0, maxv = 0;
  bool ok = false;
  if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 && w > 0 && h > 0 &&
      std::fgetc(f) != EOF) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h);
    if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
      p.rows = h;
      p.cols = w;
      p.pixels = std::move(img);
      ok = true;
    }
  }
  std::fclose(f);
  if (!ok) ADD_FAILURE() << "test fixture unreadable (binary PGM, maxval 255 expected): " << path;
  return p;
}

// A rows x cols window at (top, left) of a fixture; empty (and a test failure)
// when the fixture is missing or the window does not lie inside it.
inline std::vector<uint8_t> load_window(std::string_view rel, int top, int left, int rows,
                                        int cols) {
  const Pgm p = load_pgm(rel);
  std::vector<uint8_t> out;
  if (p.empty()) return out;
  if (top < 0 || left < 0 || rows <= 0 || cols <= 0 || top + rows > p.rows ||
      left + cols > p.cols) {
    ADD_FAILURE() << "window " << rows << "x" << cols << "@" << top << "," << left
                  << " outside fixture " << rel;
    return out;
  }
  out.resize(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) out[static_cast<size_t>(y) * cols + x] = p.at(top + y, left + x);
  return out;
}

}  // namespace fp_test

#endif
