// Rounded division and the sorts of the second algorithm.
#pragma once

#include <stdint.h>

// 32-bit signed fixed-point scalar.
typedef int32_t fFixedType_t;

// A (value, index) pair; sorted by dbValue, then by iValue.
struct fpValueType_t {
  fFixedType_t dbValue;
  int32_t iValue;
};

// a / b rounded to the nearest integer, halves away from zero (b's half
// rounded toward minus infinity for an odd negative b); -1 for b = 0.  The
// sign test and the sums are 32-bit wrapping, and INT32_MIN / -1 gives
// INT32_MIN, as on the target.
int32_t quillonDivRou(int32_t a, int32_t b);

// Sorts the first n pairs ascending (dbValue, then iValue); n < 2 changes
// nothing.
void quillonSortMinMax(fpValueType_t* array, int32_t n);
// Sorts the pairs from index left to index right inclusive.
void BinarySmasherSort(fpValueType_t* array, int32_t left, int32_t right);

// Ascending sort of n unsigned values.
void quillonsortU32bitArrayQuick(uint32_t* array, uint32_t n);

// Ascending exchange sorts of n values.
void quillonSortS32bitArray(int32_t* array, int32_t n);
void quillonsortU32bitArray(uint32_t* array, int32_t n);
void quillonSort64bitArray(int64_t* array, int32_t n);
