// The recent-use list of the second TA's five template slots: the order in
// which recognition offers the enrolled fingers to the matcher, most
// recently matched or stored first.
//
// Slot numbers are 1 to 5; 0 marks an empty place, and the list holds no
// slot number twice.
#pragma once

#include <stdint.h>

constexpr int TFP_INDEX_LIST_SIZE = 5;

extern int32_t gIndexList[TFP_INDEX_LIST_SIZE];
// The slot number of the last match or store.
extern int32_t gLastIndex;

// Moves gLastIndex to the front of the list.  A slot number that is not
// there enters at the front and the last place drops out; nothing happens
// when gLastIndex is not a slot number or is already first.
void resortIndexList();
// Removes a slot number from the list, closing the gap; absent: nothing.
void deleteElemt(int32_t slot);
// Writes a slot number into the first empty place unless the list holds it
// already; a full list is left as it is.
void addElemt(int32_t slot);

// Empties the list (and sets gLastIndex to 0).
void tfp_index_list_reset();
