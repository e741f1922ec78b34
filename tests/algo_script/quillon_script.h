// A scripted stand-in of the second algorithm's public operations.
//
// Linking tessmark_fp_server_script instead of tessmark_fp_server gives the
// host code these operations in place of the real ones.  Sessions and
// templates are real records (templates pack and unpack as usual); what an
// enrolment step, a duplicate check, a recognition or a learning pass
// answers comes from queues the test fills, one entry per call, with a
// default once a queue is empty.  The operations count their calls and keep
// what they were given, so that a test can see what the host asked.
//
// Every enrolment session's template carries a finger tag (the tag set when
// the session began) in its opaque finger information, so that it survives
// a store and a reload; a scripted match can name its candidate by that tag.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "quillon_calib_record.h"
#include "quillon_interface.h"

namespace quillon_script {

// One enrolment step (registerImage): its answer and the quality it reports.
struct Step {
  GR_UNUSUAL_U result = GR_SUCCESS;
  uint32_t quality = 60;
};

// One matching (quillonRecognition, or the duplicate check of an enrolment
// step): score 0 or less is no match.  The candidate is the one whose
// template carries `tag` when tag is not 0 (no such candidate: no match),
// else entry `which` of the candidates handed in.
struct Match {
  int32_t score = 0;
  int32_t tag = 0;
  int32_t which = 0;
  int32_t patch = 0;
  int32_t isupdate = -1;
};

// One learning pass (quillonLearn): its answer; a successful pass counts a
// learning in the candidate template (fingerDetails.recognize_freq), which
// changes its packed bytes.
struct Learn {
  GR_UNUSUAL_U result = GR_SUCCESS;
};

struct Script {
  std::deque<Step> steps;          // default: success at quality 60
  std::deque<Match> duplicates;    // default: no duplicate
  std::deque<Match> recognitions;  // default: no match
  std::deque<Learn> learns;        // default: success
  // Presence tests and preprocessing the host calls: scripted answers while
  // their queue has entries, the real code afterwards.
  std::deque<GR_UNUSUAL_U> cross_strip;  // isHandleCrossStrip
  std::deque<GR_MOVE_FLAG> finger_down;  // isFingerDown
  // Off: once their queues are empty the presence tests answer "no cross
  // strip" (GR_SUCCESS) and "a finger" (GR_IS_FINGER) instead.
  bool real_presence = true;
  // When set, preProcess calls this instead of the real preprocessing and
  // answers GR_SUCCESS.
  std::function<void(uint16_t* frame, calibrationPara* cali)> preprocess;
  int32_t next_tag = 1;  // tag of the next enrolment session's template
};

// What the operations were asked.
struct Calls {
  int begin_register = 0;
  int end_register = 0;
  int reg_compute = 0;      // quillon_Reg_ComputeFtr
  int duplicate = 0;        // rec_registerImage
  int register_image = 0;   // registerImage
  int begin_recognition = 0;
  int end_recognition = 0;
  int rec_compute = 0;      // quillon_Rec_ComputeFtr
  int recognition = 0;      // quillonRecognition
  int learn = 0;            // quillonLearn
  int cross_strip = 0;      // isHandleCrossStrip, scripted or not
  int finger_down = 0;      // isFingerDown, scripted or not
  int preprocess = 0;       // preProcess, scripted or not
  // The arguments of the last call of each kind.
  const uint8_t* register_image_buffer = nullptr;
  const uint8_t* register_diff = nullptr;
  int32_t register_not_mes_frames = -1;
  int32_t register_overlap = -1;
  uint8_t first_pixel = 0;  // of the image the last registerImage got
  uint32_t recognition_candidates = 0;
  std::vector<int32_t> recognition_tags;  // tags of the candidates, in order
  int32_t learn_which = -1, learn_patch = -1, learn_isupdate = -1;
  const uint8_t* learn_buffer = nullptr;
};

Script& script();
Calls& calls();
// Empty queues, zero counters, tag 1.  Sessions still open are left to
// their owner.
void reset();

// The tag of a template (0 for none).
int32_t tag_of(const GR_Template* tpl);
// The learning passes counted in a template (-1 for none).
int32_t learned(const GR_Template* tpl);

}  // namespace quillon_script
