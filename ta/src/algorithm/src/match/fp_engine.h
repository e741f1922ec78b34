// Public interface of the matching engine, for the framework's algorithm
// adapter: template objects bound to finger slots, feature records of 8-bit
// images, enrolment with the calibration-learning ring, identification, the
// recent-feature buffer of the second matching path, the stored template form
// and the stitched finger image.
//
// Results are 1 for success and -1 for a bad argument; 0 from
// cv_vertify_feature means the object cannot be matched. Out-parameters are
// written only where a function says so.
//
// Slot 0 (an object left unbound because all 15 slots were taken) owns no
// per-slot tables: enrolment, saving and loading refuse it, verification
// answers 0. Every entry point that works on the store refuses an object that
// has none.
#ifndef FP_MATCH_FP_ENGINE_H
#define FP_MATCH_FP_ENGINE_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_object.h"

// Version of the engine, also the low 24 bits of every saved template's
// version word.
constexpr int32_t FP_ENGINE_VERSION = 0x1F3C7F;  // 2047103

// Bytes one entry of the recent-feature buffer is counted with when sizing it.
constexpr int32_t FP_BUFFER_ENTRY_BYTES = 11520;

// Template objects.

// Makes a zeroed, valid object (obj_count + 1) into *object. 1, or -1 when
// the pool has no room.
int cv_new_template(fpObject** object);
// Binds the object to the lowest free slot when it has none (fresh history,
// average 50, levels 0, learn_count 0; slot 0 when all are taken), frees an
// existing store and gives the object a fresh, empty one. 1, or -1 for a
// null or invalid object or when the pool cannot supply the store.
int cv_init_template(fpObject* object);
// Frees the object's slot tables, its store and the object; then removes the
// finger's entries from the recent-feature buffer (finger_id not 0). 1, or -1
// for a null or invalid object.
int cv_del_template(fpObject* object, uint32_t finger_id);

// Feature records.

// The low byte of the feature's quality into *quality. 1, or -1 (null).
int cv_get_fingerquality(const fpFeature* feature, uint32_t* quality);
// Releases *feature with its images and clears the pointer. 1.
int cv_del_feature(fpFeature** feature);
// The older single-frame front end: one raw capture frame of cols x rows
// 16-bit words as the chip sent it (scrambled; packed 10-bit pixels for the
// 5741) becomes the 8-bit image (rows x cols bytes into image8) and the
// feature record *feature (made when null). Sets the size globals and the
// chip's readout channels, makes the pipeline's per-pixel blocks and rings
// for the size, keeps the capture as the rings' current entry, then either
// calibrates with the device's factors `kfactors` (cal_state 2) or quantises
// uncalibrated (cal_state 1). agc: the seven AGC settings. Writes the
// foreground pixel count into *valid_area. 1, or -1 for a null frame, image,
// feature pointer or AGC list, an AGC setting out of range, a pool shortage
// or a failed extraction; the blocks of the call are freed on every path.
int cv_get_feature(const uint16_t* frame, int32_t cols, int32_t rows, uint16_t module_id,
                   uint8_t* image8, fpFeature** feature, uint32_t* valid_area,
                   const float* kfactors, const uint32_t* agc);
// Extracts the feature of a rows x cols 8-bit image into *feature (made when
// null): sets the size globals, makes the pipeline's per-pixel blocks and the
// calibration rings for the size (those of another pixel count anew), marks
// the input as 8-bit (cal_state 3) and stores the quality. Writes the foreground pixel count into *valid_area.
// 1, or -1 for a null argument, when the pool has no room or when the
// extraction fails.
int cv_get_bmp_feature(const uint8_t* image, int32_t cols, int32_t rows, uint32_t* valid_area,
                       fpFeature** feature);

// Enrolment and identification.

// Enrols the feature (overlap ratio 0..1, mode of the redundancy check),
// appending the framework's current level to the slot's level list and
// feeding the calibration-learning ring; writes 1001 or 1002 into *code when
// enrolment reports them. 1; -1 for a null argument, a feature without
// keypoints, a ratio outside 0..1, an unbound object or one without store, a
// feature of another size than the store's, or when enrolment refuses the
// capture.
int cv_enroll_feature(fpObject* object, fpFeature* feature, int32_t* code, float ratio,
                      int32_t mode);
// Identifies the feature against the object: *score 0..100 (0 no match),
// *update 0 unchanged, 1 probe added, 2 sub-template replaced. 1; 0 for an
// unbound object or one without store (*update 0); -1 for a null argument or
// a feature without keypoints.
int cv_vertify_feature(fpObject* object, fpFeature* feature, int32_t* score, int32_t* update);
// Sets the recognition status; 0 also empties the recent-feature buffer. 1.
int cv_set_recognition_status(uint32_t flag);

// The recent-feature buffer.

// Sets the buffer capacity used when the pool is next set up (n outside
// 0..99 counts as 100) and answers the bytes it will take; n = 0 frees the
// buffer and answers 0.
int32_t cv_set_feature_num_for_verify2(int32_t n);
// Empties the buffer. 1, or -1 when there is none.
int cv_clear_feature_buffer();
// Matches the feature against the buffer: *score, *finger_id in and out. 1,
// or -1 (score 0) without a feature or buffer, -1 for a feature without
// keypoints.
int cv_vertify_feature2(fpFeature* feature, int32_t* score, int32_t* finger_id);

// Stored template form.

// Bytes cv_template_save writes for the object: the body and 104. 1, or -1.
int cv_get_template_size(uint32_t* size, const fpObject* object);
// Writes the version word, the body and the slot's levels (the last 100 bytes
// of the length). 1, or -1 (nothing written) for a null or unbound object, a
// length below cv_get_template_size's, or a store without sub-templates.
int cv_template_save(uint8_t* buffer, int32_t length, const fpObject* object);
// Loads a stored template of any form into the bound, empty object (covertype
// = variant). 1, or -1 with the object empty and the slot's levels unchanged.
int cv_template_load(const uint8_t* blob, int32_t variant, int32_t length, fpObject* object);

// Stitched finger image.

// Stitches the object's largest group: a new pool block of *height rows of
// *width (a multiple of 4) pixels into *pixels, owned by the caller. The
// outputs stay as they are when no image results.
void cv_get_stitch_finger(fpObject* object, uint8_t** pixels, int32_t* width, int32_t* height);
// Frees a block of cv_get_stitch_finger and clears the pointer.
void cv_del_stitch_finger(uint8_t** pixels);

// 2047103.
int32_t cv_get_version();

#endif  // FP_MATCH_FP_ENGINE_H
