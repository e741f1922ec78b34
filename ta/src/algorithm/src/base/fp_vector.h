// The algorithm's growable array of fixed-size elements.
//
// Storage comes zeroed from the memory pool and doubles when a push finds the
// array full.  Slots past `size` that were never written read zero; slots
// left behind by removal keep their old bytes.  Every operation ignores a
// null array (returning 0 or null for it).  Element addresses stay valid only
// until the next operation that may grow the array.
#pragma once

#include <cstdint>

#include "fp_unaligned.h"

struct fpVector {
  fp_ptr<void> data;   // capacity * elem_size bytes
  uint32_t elem_size;  // bytes per element
  uint32_t capacity;   // element slots in data
  uint32_t size;       // elements in use, the first size slots
};

// Capacity of an array made by _create_vector.
constexpr uint32_t kVectorDefaultCapacity = 32;

fpVector* _create_vector_n(uint32_t elem_size, uint32_t capacity);
fpVector* _create_vector(uint32_t elem_size);
void vector_destroy(fpVector* v);

// Address of the stored copy, or null (array unchanged) when growth fails.
void* vector_push_back(fpVector* v, const void* element);
// Copies the last element to out and removes it; nothing with a null out.
void vector_pop_back(fpVector* v, void* out);
// Address of element index, null when index >= size (unsigned comparison).
void* vector_at(fpVector* v, int index);
uint32_t vector_size(const fpVector* v);
uint32_t vector_capacity(const fpVector* v);
// 1 for a null array or a full one (size equal to capacity), else 0.
int vector_empty(const fpVector* v);
void vector_clear(fpVector* v);
// Grows the storage to exactly n slots when the capacity is smaller, then
// sets size to n (also when n is smaller).  Nothing changes when growth fails.
void vector_resize(fpVector* v, uint32_t n);
void vector_reserve(fpVector* v, uint32_t n);
// Copies the whole storage and the size of src into dst when the element
// sizes agree.
void vector_assign(fpVector* dst, const fpVector* src);
// Fills every slot with the element; size becomes capacity.
void vector_init_elem(fpVector* v, const void* element);
// Removes element index, moving the later elements down.
void vector_earse(fpVector* v, int index);
void* vector_begin(fpVector* v);
// Address of the last element (slot size - 1).
void* vector_end(fpVector* v);
// Inserts before index when index < size - 1, otherwise appends.
void vector_insert(fpVector* v, int index, const void* element);
// Inserts the elements first..last (both inclusive) before position.
void vector_insert_range(fpVector* v, void* position, const void* first, const void* last);
