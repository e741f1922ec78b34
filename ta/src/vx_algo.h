// The algorithm adapter: the one place where the framework talks to the
// fingerprint algorithm.
//
// It owns the algorithm's 6 MiB memory block, the table of enrolled
// templates by slot with the per-slot matching order and save bookkeeping,
// the capture input record of the frame pipeline, the template being
// enrolled (`g_curr_tplt`) and the feature record of the last capture
// (`g_curr_fea`).  It turns a raw capture into a feature record behind the
// coverage and quality gates, feeds enrolment with its overlap tuning,
// matches a feature against every slot in most-recently-matched order and
// moves serialised templates between template objects and the template
// files' record buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fp_frame_pipeline.h"
#include "vx_image.h"

struct fpObject;
struct fpFeature;

constexpr int32_t VX_ALGO_SLOTS = 10;
constexpr size_t VX_ALGO_POOL_SIZE = 0x600000;
// Room of a record's data area for one serialised template.
constexpr int32_t VX_TEMPLATE_DATA_SIZE = 0xAF000;
// A serialised template's frame count must lie in 1..50.
constexpr int32_t VX_TEMPLATE_MIN_FRAMES = 1;
constexpr int32_t VX_TEMPLATE_MAX_FRAMES = 50;
// The enrolment results the adapter adds to the algorithm's.
constexpr int32_t VX_ALGO_LOW_COVERAGE = 1003;
constexpr int32_t VX_ALGO_LOW_QUALITY = 1004;
// "Nothing is due to be saved" of the serialisers.
constexpr int32_t VX_ALGO_NOT_DUE = -202;

struct vx_tplt_entry {
  uint32_t fid;     // 0: the slot is free
  fpObject* tplt;
};

extern void* p_algo;
extern fpObject* g_curr_tplt;
extern fpFeature* g_curr_fea;
extern vx_tplt_entry tplt_array[VX_ALGO_SLOTS];
extern int32_t g_last_auth_index[VX_ALGO_SLOTS];
extern int32_t g_learning_cnt_arr[VX_ALGO_SLOTS];
extern uint32_t g_save_finger_template_begin_time[VX_ALGO_SLOTS];
extern cv_inputdata_t g_inputdata;
extern uint16_t ic_type;
extern int32_t g_area_percent;
extern float g_overlay_area;
extern int32_t g_overlay_area_report_cnt;
extern int32_t g_too_fast_count;
extern int32_t g_overlay_area_cnt;
extern uint8_t open_opt_frr;

// A serialiser of the template files: (fid, the record's data area of
// VX_TEMPLATE_DATA_SIZE bytes, address of the length, force flag) -> the
// template's slot index, or a negative code (-202: nothing is due).
using vx_buffer_method = int (*)(uint32_t fid, uint8_t* buf, int32_t* len, int force);

// 0; -100 without a synced configuration or when the 6 MiB block cannot be
// had; a navigation setter's refusal.
int algo_init(void);
// Frees the algorithm's block.  0.
int algo_deinit(void);
int algo_create_template(void);
int algo_cancel(uint32_t fid);
int algo_find_tplt_with_fid(uint32_t fid);
// image: a capture image record of the raw record's size, followed by its
// pixels; ktable: the calibration object's decoded table or null; warn: the
// coverage-warning byte or null.  0, 1003, 1004, -1, -22 (an image record of
// another size), -100.
int algo_get_feature(vx_sensor_data_t* raw, vx_image_t* image, float* ktable, int enrol,
                     uint8_t charging, uint8_t* warn);
int algo_update_template(uint32_t fid, vx_sensor_data_t* raw, vx_image_t* image, float* ktable,
                         uint8_t slide);
int algo_auth_feature(vx_sensor_data_t* raw, vx_image_t* image, float* ktable, uint32_t* fid,
                      int32_t* score, int32_t* update, uint8_t second_pass);
int algo_convert_tmplate(uint32_t fid, uint8_t* buf, int32_t* len, int force);
int algo_get_template_buffer_by_fid(uint32_t fid, uint8_t* buf, int32_t* len, int force);
int algo_get_template_buffer_with_tplt(uint32_t fid, uint8_t* buf, int32_t* len, int force);
// 0; -22 for a slot above 9; -12 when no template object can be made or
// the pool ran out while the template was decoded (the stored template is
// not at fault); -1 for a template the engine cannot decode.
int algo_load_tmplate(uint32_t slot, uint32_t fid, const uint8_t* data, int32_t len, uint8_t cols,
                      uint8_t rows, uint8_t* upgraded);
int algo_remove_tmplate(uint32_t fid);
int algo_remove_all_tmplates(void);
int algo_find_empty_slot(void);

// Number of slots the configuration asks for (0 without one).
int32_t vx_algo_slot_count(void);

// Frees the block and returns every adapter global to its start value.
void vx_algo_reset(void);
