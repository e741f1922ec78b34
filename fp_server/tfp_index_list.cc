// The recent-use list of the second TA's template slots.
#include "tfp_index_list.h"

#include <string.h>

#include "tfp_log.h"

int32_t gIndexList[TFP_INDEX_LIST_SIZE];
int32_t gLastIndex = 0;

void resortIndexList() {
  if (gLastIndex < 1 || gLastIndex > TFP_INDEX_LIST_SIZE || gIndexList[0] == gLastIndex) return;
  // Where the slot number stands among places 1 to 3; otherwise the last
  // place, whatever it holds, gives way.
  int at = TFP_INDEX_LIST_SIZE - 1;
  for (int i = 1; i < TFP_INDEX_LIST_SIZE - 1; ++i) {
    if (gIndexList[i] == gLastIndex) {
      at = i;
      break;
    }
  }
  for (int i = at; i > 0; --i) gIndexList[i] = gIndexList[i - 1];
  gIndexList[0] = gLastIndex;
}

void deleteElemt(int32_t slot) {
  tfp_log("deleteElemt[%d]", slot);
  for (int i = 0; i < TFP_INDEX_LIST_SIZE - 1; ++i) {
    if (gIndexList[i] == slot) {
      for (int j = i; j < TFP_INDEX_LIST_SIZE - 1; ++j) gIndexList[j] = gIndexList[j + 1];
      gIndexList[TFP_INDEX_LIST_SIZE - 1] = 0;
      return;
    }
  }
  if (gIndexList[TFP_INDEX_LIST_SIZE - 1] == slot) gIndexList[TFP_INDEX_LIST_SIZE - 1] = 0;
}

void addElemt(int32_t slot) {
  tfp_log("addElemt[%d]", slot);
  for (int32_t s : gIndexList)
    if (s == slot) return;
  for (int32_t& s : gIndexList) {
    if (s == 0) {
      s = slot;
      return;
    }
  }
}

void tfp_index_list_reset() {
  memset(gIndexList, 0, sizeof gIndexList);
  gLastIndex = 0;
}
