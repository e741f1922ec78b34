// Fake-finger and material judgement of an 8-bit fingerprint image: grey-
// level profiles across the ridges sampled along the ridge skeleton, their
// contrast and the coherence of the ridge orientation along them.
#ifndef FP_PIPELINE_FP_FAKEFINGER_H
#define FP_PIPELINE_FP_FAKEFINGER_H

#include <cstdint>

// Ridge orientation of every pixel in whole degrees 0 .. 179 (0 ridges along
// a row, 90 down a column) from 3 x 3 sums of the Sobel tensor.
void getOrientMap_BOX2(const uint8_t* image, int width, int height, uint8_t* map);

// Thins the object pixels (0) of a bilevel plane (0 / 255) by the table
// rule; deleted pixels become 255 in both planes.  The outermost rows and
// columns never change.  Always 0.
int imageThin(uint8_t* bilevel, uint8_t* skeleton, int width, int height);

// 1 live, -1 fake: contrast of the profiles above `contrast` and more than
// 5 % of the samples coherent.  The other two thresholds are not read.
// -1 also when the pool cannot supply a work plane.
int cv_judge_fakefinger(const uint8_t* image, int width, int height, float coherence,
                        float contrast, float texture);

// The same family with all three thresholds and a ring-filter texture
// response.
int cv_detect_fakefinger(const uint8_t* image, int width, int height, float coherence,
                         float contrast, float texture);

// Grey-level variation along against across the ridges, and the entropy of
// local gradient directions: 1 when both are below their thresholds.
int cv_differentiate_material(const uint8_t* image, int width, int height, float ratio,
                              float entropy);

// The profile offsets of the tests: for angle a (0 .. 179) and distance k
// (1 .. 8) the rounded k cos a and k sin a, and cos 2a, sin 2a.
struct FakeFingerTables {
  int8_t dr[180][9];
  int8_t dc[180][9];
  float cos2[180];
  float sin2[180];
};
void fakefinger_tables(FakeFingerTables* t);

#endif  // FP_PIPELINE_FP_FAKEFINGER_H
