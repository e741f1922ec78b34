// Global state of the matching engine and the set-up of the algorithm's
// memory pool.
//
// The engine keeps its state in globals: fixed blocks allocated zeroed in the
// memory pool whenever the pool is set up (`finger_meminit`), and a handful of
// size and mode values. The image pipeline shares some of them: it sets the
// size values before extraction, keeps the calibration-learning block and
// owns the lazily allocated calibration factors and background frame.
#ifndef FP_MATCH_FP_ENGINE_STATE_H
#define FP_MATCH_FP_ENGINE_STATE_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_image.h"
#include "fp_unaligned.h"

constexpr int FP_SLOT_COUNT = 15;    // finger slots 1..15
constexpr int FP_HISTORY_LEN = 30;   // identification outcomes kept per slot
constexpr int FP_SLOT_LEVELS = 25;   // capture levels kept per slot

// `alltemps`: 481 words.
struct fpAllTemps {
  uint32_t obj_count;                                 // live template objects
  uint32_t history[FP_SLOT_COUNT * FP_HISTORY_LEN];   // slot s at 30(s-1), oldest first
  uint32_t slot_used[FP_SLOT_COUNT];                  // [s-1] holds s while bound
  uint32_t score_avg[FP_SLOT_COUNT];                  // [s-1] running average score
};
static_assert(sizeof(fpAllTemps) == 1924);

// `fingermaters`: 377 words; the per-slot level list is also the 100-byte
// trailer of a saved template.
struct fpFingerMaters {
  int32_t threshold;                                // last finger-presence threshold
  uint32_t current_level;                           // level last handed in by the framework
  uint32_t levels[FP_SLOT_COUNT][FP_SLOT_LEVELS];   // [s-1] for slot s
};
static_assert(sizeof(fpFingerMaters) == 1508);

// `pcalinfo`: the calibration-learning ring. 32 bytes on the target; on the
// host the three ring pointers are 8 bytes wide.
struct fpCalInfo {
  fp_ptr<uint32_t> param_ring;  // 16 entries of 7 gain words; entry 15 is the current capture
  fp_ptr<uint16_t> raw_ring;    // 16 frames of rows x cols raw pixels
  fp_ptr<float> cal_ring;       // 16 frames of rows x cols calibrated pixels
  int32_t ring_pos;
  int32_t cols;
  int32_t rows;
  int32_t cal_state;            // 0 learning, 1 uncalibrated, 2 calibrated, 3 input was 8-bit
  uint32_t module_id;
};
static_assert(alignof(fpCalInfo) <= 4);

// `tmi`: the last template modification, written by identification. Its
// image record and stored feature record hold host-sized pointers, so the
// block is larger on the host than the target's 11,548 bytes.
struct fpTempModInfo {
  fpImage image;            // image of a removed or rejected sub-template
  fpStoredFeature feature;  // and its stored feature record
  uint32_t update_kind;     // 0 nothing, 1 update attempted, 2 matched without update
  uint32_t copied;          // 1 when the two fields above were filled
  uint32_t index;           // always 0
  uint32_t spare;
};
static_assert(alignof(fpTempModInfo) <= 4);

// `fb`: the recent-feature buffer of the second matching path. 20 bytes on
// the target; each entry's stored feature record is 11,516 bytes on the host
// (11,512 on the target).
struct fpFeatureBuffer {
  fp_ptr<fpStoredFeature> features;  // `capacity` stored feature records
  int32_t count;                     // valid entries 0 .. count-1, oldest first
  int32_t capacity;
  fp_ptr<uint32_t> marks;            // one mark per entry
  fp_ptr<uint32_t> ids;              // one finger id per entry
};
static_assert(alignof(fpFeatureBuffer) <= 4);

// Blocks in the pool, (re)allocated by finger_meminit.
extern fpAllTemps* alltemps;
extern fpFingerMaters* fingermaters;
extern fpCalInfo* pcalinfo;
extern fpTempModInfo* tmi;
extern fpFeatureBuffer* fb;  // null unless g_max_buffer was set beforehand

// Mode and size values.
extern uint32_t g_recognition_status;  // non-zero: identification always updates
extern int32_t g_max_buffer;           // capacity of the recent-feature buffer
extern int32_t g_quan_num;             // descriptor quantisation groups (1 or 2)
extern float ANISOTROPICZOOM;          // size-dependent zoom factor of the pipeline
extern int32_t is64_64;                // small-sensor flag of the pipeline
extern int32_t g_imgh;                 // rows of the feature image
extern int32_t g_imgw;                 // columns of the feature image
extern int32_t covertype;              // 1 plain quantiser, otherwise the CC quantiser
extern int32_t g_bin_num;              // readout channels of the sensor (8 until a chip sets it)

// The image pipeline's lazily allocated per-pixel blocks in the pool: the
// calibration factors (rows x cols f32) and the learned background frame
// (rows x cols bytes). Cleared whenever the pool is set up again.
extern float* kvalue;
extern uint8_t* presurfinfo;

// Sets up the memory pool over the region (forgetting any earlier pool and
// every block in it) and allocates the engine's blocks in it. Returns the
// pool's result: 0 success, 1 null region, 2 region too small. The blocks are
// attempted whatever the result (they stay null without a pool).
int finger_meminit(void* region, int size);

// Puts every global of this module back to its start value (for tests).
void engine_state_reset();

#endif  // FP_MATCH_FP_ENGINE_STATE_H
