// A scripted stand-in for the engine's interface as the TA's algorithm
// adapter and capture code call it: feature extraction, template objects,
// enrolment, verification, the stored template form, and the fake-finger
// and finger-movement judges.
//
// A program that links `scripted_engine` has every reference to those
// functions bound to the stand-ins here (the link wraps them); the rest of
// the algorithm (memory pool, descrambling, navigation) stays the real one.
// Each stand-in answers what the test chose and records what it was asked.
//
// Captures are told apart by a marker: the first 16-bit word of the frame
// the TA hands to feature extraction.  The 8-bit image extraction writes is
// filled with the marker's low byte, so the image judges can tell which
// capture they were given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

struct fpObject;

namespace scripted_engine {

// What feature extraction answers for a capture.
struct Capture {
  int32_t result = 1;     // 1, or -1 (extraction failed)
  int32_t area = -1;      // finger pixels; -1: the whole frame
  uint32_t quality = 80;  // what the feature's quality reads
};

// What verification answers for a capture's feature.
struct Match {
  int32_t score = 0;
  int32_t update = 0;
  const fpObject* only = nullptr;  // the template it matches (null: any)
};

struct EnrolCall {
  const fpObject* object;
  uint16_t marker;
  float ratio;
  int32_t mode;
};
struct VerifyCall {
  const fpObject* object;
  uint16_t marker;
};
struct FakeCall {
  uint8_t pixel;  // first pixel of the judged image
  int width, height;
  float t1, t2, t3;
};
struct MoveCall {
  uint8_t first, second;  // first pixels of the two images
  int cols, rows, win;
  float shift;
};

struct State {
  std::map<uint16_t, Capture> captures;  // by marker; others get Capture{}
  std::map<uint16_t, Match> matches;     // by marker; others score 0
  // Code each cv_enroll_feature call writes, in call order (once empty,
  // the code is left as the caller set it); result of every call.
  std::vector<int32_t> enrol_codes;
  int enrol_result = 1;
  int (*enrol_result_of)() = nullptr;  // when set, the result of each call
  int fake_answer = 1;      // cv_judge_fakefinger: 1 live, -1 fake
  uint32_t move_answer = 0;  // cv_detect_finger_move: 1 moved

  std::vector<uint16_t> extracted;  // marker of every extraction
  std::vector<EnrolCall> enrols;
  std::vector<VerifyCall> verifies;
  std::vector<FakeCall> fakes;
  std::vector<MoveCall> moves;
  size_t enrol_cursor = 0;
};

State& state();
// Forgets the script, the records and every template object.
void reset();

// Template objects made and not deleted.
int live_templates();
// Markers of the samples enrolled into a template object so far.
std::vector<uint16_t> samples(const fpObject* object);

}  // namespace scripted_engine
