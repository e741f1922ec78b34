// The packed form of a finger template: the flat little-endian byte string
// the host keeps in its template item files, and the readers and writers of
// its pieces.
//
// Whole template: uint32 patch count, uint32 transform count, the packed
// patches, the packed pair transforms, the packed mosaic record and the
// 1232 bytes of finger information, with no gaps, header, magic or
// checksum.  A packed matrix is uint32 dataSize (0xFFFFFFFF alone for an
// absent matrix), int32 cols, rows, step, dataType, then dataSize bytes of
// data.  A packed patch is its binary image's matrix, int32 keyPointNum,
// that many 32-byte keypoint records and eleven int32 words (is_stitch,
// originImgQuality, originImgValidArea, zeroIdx, idx, GainQualityTotal,
// type, add_pixels, relative_id, replace_freq, recognize_freq).  A packed
// pair transform is int32 inlinersnum and its matrix.  The packed mosaic
// record is the mosaic's matrix and int32 start_id, is_start, xoff, yoff.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillon_interface.h"
#include "quillon_result.h"
#include "quillon_template.h"

// The size of the packed form; 0 without a handle or finger template.
uint32_t GainReduceTemplateDataedLen(const GR_Template* pTemplateData);
// Writes the packed form at dst, which holds at least
// GainReduceTemplateDataedLen bytes.  GR_BAD_PARAM without a handle, dst or
// finger template.
GR_UNUSUAL_U ReduceTemplateData(const GR_Template* pTemplateData, uint8_t* dst);
// Reads a packed template of `length` bytes into a new handle stored
// through pTemplateData (the caller frees it with FreeTemplate).
// GR_BAD_PARAM for a missing argument, length 0, or bytes that are not a
// template this system could have written: the reader never reads past
// length and checks every count, size and index that later code relies on
// (the out-pointer is then untouched and nothing is kept).  GR_NO_MEMORY
// when memory runs out.  Bytes after the template are not read.
GR_UNUSUAL_U IncreaseTemplateData(const uint8_t* Source, uint32_t length,
                                  GR_Template** pTemplateData);

// The pieces.  Each writer returns the bytes written, each reader the bytes
// consumed; both return 0 and do nothing for a missing record or buffer.
// The piece readers trust their source (IncreaseTemplateData checks).
uint32_t packMat(const gIpImage* matrix, uint8_t* dst);
uint32_t unpackMat(gIpImage** matrix, const uint8_t* src);
uint32_t packFpTemplate(const gTemplate* patch, uint8_t* dst);
uint32_t unpackFpTemplate(gTemplate** patch, const uint8_t* src);
uint32_t packH(const gAffineMatrix* transform, uint8_t* dst);
uint32_t unpackH(gAffineMatrix** transform, const uint8_t* src);
uint32_t packStitchInfo(const MosaicDetails* mosaic, uint8_t* dst);
uint32_t unpackStitchInfo(MosaicDetails* mosaic, const uint8_t* src);
uint32_t packFingerInfo(const fingerDetails* info, uint8_t* dst);
uint32_t unpackFingerInfo(fingerDetails* info, const uint8_t* src);
// Sizes of the pieces: 4 for an absent matrix, else dataSize + 20; 0 for no
// patch, else its matrix + 32 x keyPointNum + 48; 0 for no transform, 8
// without a matrix, else dataSize + 24; 0 for no record, 20 without a
// mosaic, else dataSize + 36; 0 for no record, else 1232.
uint32_t getPackMatSize(const gIpImage* matrix);
uint32_t getPpackFpTemplateSize(const gTemplate* patch);
uint32_t getPackHSize(const gAffineMatrix* transform);
uint32_t getPackStitchInfoSize(const MosaicDetails* mosaic);
uint32_t getPackFingerInfoSize(const fingerDetails* info);

// The largest packed template the reader accepts: 30 patches of 180
// keypoints, 465 transforms with matrices, the largest mosaic and the
// finger information (298,576 bytes).
constexpr uint32_t kMaxPackedTemplate = 8 + 30 * 6980 + 465 * 60 + (36 + 75 * 800) + 1232;
