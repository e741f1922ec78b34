// Golden patch records of a few fixed windows.  Integer code: the values
// hold bit for bit under every compiler and sanitizer.  Each record is
// hashed field by field (never as struct bytes), with a readable summary
// beside the digests so that a change shows where it lies.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quillon_patch_support.h"
#include "quillon_test_support.h"

namespace {

struct PatchSummary {
  int32_t keyPointNum, zeroIdx;
  int16_t firstDx, firstDy, firstOri;
  int32_t firstWord0;
  uint64_t keypoints;  // FNV-1a over flag, dx, dy, ori and the six words of each keypoint
  uint64_t binary;     // FNV-1a over the binary image's bytes
  bool operator==(const PatchSummary&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PatchSummary& s) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "{%d, %d, %d, %d, %d, %d, 0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull}",
                s.keyPointNum, s.zeroIdx, s.firstDx, s.firstDy, s.firstOri, s.firstWord0,
                s.keypoints, s.binary);
  return os << buf;
}

template <typename T>
uint64_t Mix(uint64_t h, T v) {
  uint8_t b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(uint64_t(v) >> (8 * i));
  return qtest::Fnv1a(b, sizeof b, h);
}

PatchSummary Summarise(const gTemplate& p) {
  PatchSummary s{p.keyPointNum, p.zeroIdx, 0, 0, 0, 0, 0xcbf29ce484222325ull, 0};
  if (p.keyPointNum > 0) {
    s.firstDx = p.keyPoint[0].dx;
    s.firstDy = p.keyPoint[0].dy;
    s.firstOri = p.keyPoint[0].ori;
    s.firstWord0 = p.keyPoint[0].quillonCast_des[0];
  }
  for (int k = 0; k < p.keyPointNum; ++k) {
    const gCruxPoint& kp = p.keyPoint[k];
    s.keypoints = Mix(Mix(Mix(Mix(s.keypoints, kp.flag), kp.dx), kp.dy), kp.ori);
    for (int w = 0; w < 6; ++w) s.keypoints = Mix(s.keypoints, kp.quillonCast_des[w]);
  }
  s.binary = qtest::Fnv1a(p.bw_ims->data, size_t(p.bw_ims->dataSize));
  return s;
}

TEST(PatchGolden, RecordsOfFixedWindows) {
  struct Case {
    const char* print;
    int top, left;
    PatchSummary want;
  };
  const Case cases[] = {
      {"fvc2002/DB3_B/101_1.pgm", 102, 102,
       {151, 99, 16232, 1732, -6037, 10485774, 0xb840fdb1c0d9761full, 0x91a33caadd88dee4ull}},
      {"fvc2002/DB3_B/108_2.pgm", 100, 100,
       {117, 93, 7741, 1067, -8567, -261095298, 0x7221463628d8afecull, 0x35806b1fc61b383full}},
      {"fvc2002/DB1_B/102_2.pgm", 140, 100,
       {180, 115, 14892, 14753, -2188, 15729054, 0x58dfb7d714b86736ull, 0x11c2f41e68c1566full}},
  };
  for (const Case& c : cases) {
    const qtest::Patch patch = qtest::PatchOf(qtest::PrintWindow(c.print, c.top, c.left));
    ASSERT_NE(patch, nullptr) << c.print;
    EXPECT_EQ(Summarise(*patch), c.want) << c.print << " at " << c.top << ", " << c.left;
  }
}

}  // namespace
