/*
 * Divides with rounding and sorts integers and value-index pairs in place, without allocating.
 * Pairs go through a quicksort that moves elements into a travelling hole, and long unsigned
 * arrays through one that swaps around the first element. Both recurse into the left part and loop
 * on the right. The remaining sorts share a quadratic exchange loop, which suits short arrays.
 */
#include "quillon_sort.h"

#include "quillon_wrap.h"

int32_t quillonDivRou(int32_t a, int32_t b) {
  if (b == 0) return -1;
  const int32_t h = b >> 1;
  // Half the divisor is added away from zero before the division: -7 / 2 becomes (-7 - 1) / 2 =
  // -4.
  const int32_t n = qwrap::mul32(a, b) < 0 ? qwrap::sub32(a, h) : qwrap::add32(a, h);
  return qwrap::div32(n, b);
}

namespace {

bool pairGreater(const fpValueType_t& a, const fpValueType_t& b) {
  return a.dbValue > b.dbValue || (a.dbValue == b.dbValue && a.iValue > b.iValue);
}

bool pairLess(const fpValueType_t& a, const fpValueType_t& b) {
  return a.dbValue < b.dbValue || (a.dbValue == b.dbValue && a.iValue < b.iValue);
}

void swapU32(uint32_t* a, int64_t i, int64_t j) {
  uint32_t t = a[i];
  a[i] = a[j];
  a[j] = t;
}

void quickU32(uint32_t* a, int64_t lo, int64_t hi) {
  while (lo < hi) {
    const uint32_t pivot = a[lo];
    int64_t i = lo, j = hi + 1;
    for (;;) {
      // The upward scan needs its bound; the downward one stops at a[lo] at the latest, which
      // equals the pivot.
      do ++i;
      while (i <= hi && a[i] < pivot);
      do --j;
      while (a[j] > pivot);
      if (i >= j) break;
      swapU32(a, i, j);
    }
    swapU32(a, lo, j);
    quickU32(a, lo, j - 1);
    lo = j + 1;
  }
}

template <typename T>
void exchangeSort(T* a, int32_t n) {
  for (int32_t i = 0; i + 1 < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (a[i] > a[j]) {
        T t = a[i];
        a[i] = a[j];
        a[j] = t;
      }
}

}  // namespace

void BinarySmasherSort(fpValueType_t* array, int32_t left, int32_t right) {
  while (left < right) {
    const int32_t mid = left + (right - left) / 2;
    const fpValueType_t pivot = array[mid];
    // The pivot's copy makes its place the hole. From 3, 1, 2 the pivot is 1: the 3 moves to the
    // middle, and the 1 goes into place 0.
    int32_t hole = mid;
    int32_t i = left, j = right;
    // Alternate scans from both ends toward the hole: a pair on the wrong
    // side moves into the hole and leaves a new hole behind.
    for (;;) {
      while (i < hole && !pairGreater(array[i], pivot)) ++i;
      if (i < hole) {
        array[hole] = array[i];
        hole = i;
      }
      while (j > hole && !pairLess(array[j], pivot)) --j;
      if (j > hole) {
        array[hole] = array[j];
        hole = j;
      }
      if (i == hole && j == hole) break;
    }
    array[hole] = pivot;
    if (hole - left >= 2) BinarySmasherSort(array, left, hole - 1);
    left = hole + 1;
  }
}

void quillonSortMinMax(fpValueType_t* array, int32_t n) {
  if (!array || n < 2) return;
  BinarySmasherSort(array, 0, n - 1);
}

void quillonsortU32bitArrayQuick(uint32_t* array, uint32_t n) {
  if (!array || n < 2) return;
  quickU32(array, 0, int64_t(n) - 1);
}

void quillonSortS32bitArray(int32_t* array, int32_t n) {
  if (array) exchangeSort(array, n);
}
void quillonsortU32bitArray(uint32_t* array, int32_t n) {
  if (array) exchangeSort(array, n);
}
void quillonSort64bitArray(int64_t* array, int32_t n) {
  if (array) exchangeSort(array, n);
}
