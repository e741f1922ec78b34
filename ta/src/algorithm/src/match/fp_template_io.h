// The stored form of a template, `fpTemplateBlob`, and the loaders of its
// older forms.
//
// Current form, little-endian, fields back to back:
//   version word (valid << 24 | 0x1F3C7F; the top byte is the keypoint
//   layout flag), then the body:
//     u32 N; N images {u32 rows, cols, channels, depth; pixel bytes};
//     N features {u16 kpt_count; 250 keypoint records of 39 bytes;
//                 u32 K; K bytes};
//     u32 M; M groups {u8 L; L u8 members};
//     u32 P; P edges {9 f32 transform; u8 from; u8 to};
//     u32 rows, cols of the store; u32 K2; K2 bytes,
//   then the 100-byte trailer: the 25 u32 levels of the object's slot.
// Keypoint record: code 16, band code 10, patch code 8, i16 orientation,
// u8 x, u8 y, u8 ridge (the six reserved bytes of the record in memory are
// not stored).
//
// Older forms carry only the sub-template images; loading them rebuilds the
// template by extracting and enrolling every image again:
//   30038 form:  last u32 is 30038; u32 N, cols, rows, bytes per pixel c,
//                then N images of rows x cols x c bytes;
//   image list:  u32 N, then N x {u32 rows, cols, c, d; c x rows x cols bytes};
//   headed list: one u32 word, then an image list.
//
// Every decoder reads only the bytes it is given and refuses (-1) a blob that
// does not hold what it claims; a refused load leaves the object's store
// empty (arrays freed, count, rows, cols and blob_len 0) and the pool's use
// as before the call.
#ifndef FP_MATCH_FP_TEMPLATE_IO_H
#define FP_MATCH_FP_TEMPLATE_IO_H

#include <cstdint>

#include "fp_object.h"

// Low 24 bits of the current form's version word.
constexpr uint32_t FP_TEMPLATE_VERSION = 0x1F3C7F;  // 2047103
// Last word of the 30038 form.
constexpr uint32_t FP_TEMPLATE_30038 = 30038;
// Bytes of a stored keypoint record, of a stored edge, and of the fixed part
// of a stored feature (u16 count, 250 records, u32 K).
constexpr int32_t FP_STORED_KEYPOINT_BYTES = 39;
constexpr int32_t FP_STORED_EDGE_BYTES = 38;
constexpr int32_t FP_STORED_FEATURE_BYTES = 2 + 250 * 39 + 4;
// Bytes of the slot trailer; version word and trailer together.
constexpr int32_t FP_TEMPLATE_TRAILER_BYTES = 100;
constexpr int32_t FP_TEMPLATE_FRAME_BYTES = 4 + FP_TEMPLATE_TRAILER_BYTES;

// The body length of the store into *length. Returns 1, or -1 for a null
// argument or a body that would not fit a 32-bit length.
int getTemplateSize(uint32_t* length, const fpTemplateStore* store);

// Writes the body of the store at the start of buffer. Returns 1, or -1 when
// the buffer or store is null, the length is below 1 or below the body
// length, or the store holds no sub-template.
int encodeTemplateInfo(uint8_t* buffer, int32_t length, const fpTemplateStore* store);

// The whole stored form of the object into buffer (version word, body, the
// slot's levels in its last 100 bytes): what saving a template writes, with
// the length getTemplateSize + 104 tells. Returns 1, or -1 as
// encodeTemplateInfo, for a length below that or an object without a slot.
int encodeTemplateBlob(uint8_t* buffer, int32_t length, const fpObject* object);

// Reads the current form's body (length bytes at body) into the object's
// empty store; flag 0 reads only kpt_count keypoint records per feature, 1
// all 250. Returns 1 or -1 (see above).
int decodeTemplateInfo(const uint8_t* body, int32_t length, fpObject* object, int32_t flag);

// The older forms: the 30038 form, an image list (first word below 26) or
// a headed image list. Return 1 or -1.
int decodeTemplateInfoEx(const uint8_t* blob, int32_t length, fpObject* object);
int decodeTemplateInfo_general(const uint8_t* blob, int32_t length, fpObject* object);
int updateTemplate_30038(const uint8_t* blob, int32_t length, fpObject* object);
int updateTemplate_general(const uint8_t* list, int32_t length, fpObject* object);

// The same with every image resampled to g_imgh x g_imgw before extraction.
// decodeTemplateInfo_resize reads the image list after the first word (of
// the current form exactly its image section).
int decodeTemplateInfoEx_resize(const uint8_t* blob, int32_t length, fpObject* object);
int decodeTemplateInfo_resize(const uint8_t* blob, int32_t length, fpObject* object);
int updateTemplate_resize(const uint8_t* list, int32_t length, fpObject* object);
int updateTemplate_30038_resize(const uint8_t* blob, int32_t length, fpObject* object);

// The version-word dispatch of a stored template into a bound, empty object:
// older forms without a trailer when the version's low 24 bits (signed) are
// below 26; otherwise the current form (version 0x1F3C7F, layout flag 0 or
// 1) or a headed image list, with the slot trailer when the last digit of the
// version reduced below 1001 (by dividing by 10) is 4 or more; the trailer is
// copied into the slot's level list after a successful decode. With resize,
// images are rebuilt at g_imgh x g_imgw and stored features are ignored.
// Returns the decoder's result; -1 also for an object whose slot is not
// 1..15 or whose store already holds arrays or sub-templates (then nothing
// changes).
int decodeTemplateBlob(const uint8_t* blob, int32_t length, fpObject* object, bool resize);

// Rebuilds the object from a stored template at rows x cols (a size the
// extractor takes): covertype = variant, g_imgh = rows, g_imgw = cols, then
// the resizing dispatch. Returns 1 or -1.
int cv_resize_template(const uint8_t* blob, int32_t variant, int32_t length, int32_t rows,
                       int32_t cols, fpObject* object);

#endif  // FP_MATCH_FP_TEMPLATE_IO_H
