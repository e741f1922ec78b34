// Small helpers of the second TA: uptime, random bytes, delay, byte order,
// and image dumps into trusted storage for inspection in the factory.
#pragma once

#include <stdint.h>

// Uptime in milliseconds; all ones after a failed clock read.
uint64_t tfp_get_uptime();
// Random bytes: 0, or the platform's negative result.
int tfp_get_random_bytes(void* buf, uint32_t len);
void tfp_mdelay(uint32_t ms);
// x with its eight bytes reversed, so that it is stored big-endian.
uint64_t tfp_htobe64(uint64_t x);

// The most pixels a dump takes.
constexpr int TFP_DUMP_MAX_PIXELS = 16384;

// Image dumps are diagnostic: they exist only in a factory build; otherwise
// they write nothing and answer -1.  A dump replaces the whole file.
//
// An 8-bit grey bitmap of `row` rows of `colume` pixels (row-major, top row
// first); the header describes a 96 x 96 image, what every caller dumps.
// 0, or -1 (no pixels, more than TFP_DUMP_MAX_PIXELS, a failed file call).
int fp_SaveGrayBitmap(const char* FilePath, const uint8_t* pData, int row, int colume);
// The same from 8-bit pixels or from 12-bit levels in little-endian 16-bit
// words (bitWide 8 or 12), kept as their 8 high bits.
int fp_SaveGrayBmpFile(const char* FilePath, const uint8_t* pData, int row, int colume,
                       int bitWide);
// The values as comma-separated text, one line per row, cut at 64000 bytes:
// the text length, or -1.
int fp_SaveCsvFile(const char* FilePath, const uint8_t* pData, int row, int colume, int bitWide);
