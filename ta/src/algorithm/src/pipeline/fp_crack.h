// Surface crack detection on a raw capture: the difference of its first two
// frames, candidates far above the typical difference, and a per-pixel
// history of candidates that a crack must persist in.
#ifndef FP_PIPELINE_FP_CRACK_H
#define FP_PIPELINE_FP_CRACK_H

#include <cstdint>

// capture: `frames` frames of cols x rows 16-bit samples as the sensor sent
// them (scrambled; 10-bit packed for 0x5741).  Samples below `threshold` in
// any frame leave their pixel out.  -1 for a null capture, fewer than two
// frames, a zero side or a pool shortage (history untouched); 1 no crack;
// -2 crack (more than 200 candidates, more than 50 of them candidates at the
// previous evaluated call).  The capture itself is not changed.
int32_t cv_detect_crack(const uint16_t* capture, int32_t frames, int32_t cols, int32_t rows,
                        uint16_t module_id, int32_t threshold);

#endif  // FP_PIPELINE_FP_CRACK_H
