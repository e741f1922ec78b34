// The recent-use list of the template slots.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "fixture.h"
#include "tfp_index_list.h"

namespace {

using List = std::array<int32_t, 5>;

// Copies the global list into a value, so that a failed comparison prints all five places.
List now() { return {gIndexList[0], gIndexList[1], gIndexList[2], gIndexList[3], gIndexList[4]}; }
void set(const List& l) {
  for (int i = 0; i < 5; ++i) gIndexList[i] = l[size_t(i)];
}

class IndexList : public fp_server_test::StorageAndLog {
 protected:
  // The list is global and would carry over from one test to the next, hence the reset on both
  // sides. The base runs first here and last in TearDown, so storage and log buffer exist during
  // both resets.
  void SetUp() override {
    StorageAndLog::SetUp();
    tfp_index_list_reset();
  }
  void TearDown() override {
    tfp_index_list_reset();
    StorageAndLog::TearDown();
  }
};

// Slots are numbered 1 to 5 and 0 marks an empty place. In {1, 2, 3, 4, 5} with last 4, the places
// before the 4 shift back by one and the 5 behind it stays.
TEST_F(IndexList, MatchMovesTheSlotToTheFront) {
  struct {
    List before;
    int32_t last;
    List after;
  } cases[] = {
      {{3, 1, 0, 0, 0}, 5, {5, 3, 1, 0, 0}},  // enters at the front
      {{3, 1, 0, 0, 0}, 1, {1, 3, 0, 0, 0}},  // moves up, no second copy
      {{3, 1, 0, 0, 0}, 3, {3, 1, 0, 0, 0}},  // already first
      {{1, 2, 3, 4, 5}, 4, {4, 1, 2, 3, 5}},
      {{1, 2, 3, 4, 5}, 5, {5, 1, 2, 3, 4}},  // from the last place
      {{1, 2, 3, 4, 0}, 5, {5, 1, 2, 3, 4}},  // a full list keeps every slot
      {{0, 0, 0, 0, 0}, 2, {2, 0, 0, 0, 0}},
      {{3, 1, 0, 0, 0}, 0, {3, 1, 0, 0, 0}},  // not a slot number
      {{3, 1, 0, 0, 0}, 6, {3, 1, 0, 0, 0}},
      {{3, 1, 0, 0, 0}, -1, {3, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before) + " last " + std::to_string(c.last));
    set(c.before);
    // The slot reaches resortIndexList through this global, not as an argument, so it has to be
    // set before the call.
    gLastIndex = c.last;
    resortIndexList();
    EXPECT_EQ(now(), c.after);
  }
}

TEST_F(IndexList, DeleteClosesTheGap) {
  struct {
    List before;
    int32_t slot;
    List after;
  } cases[] = {
      {{4, 2, 5, 1, 3}, 4, {2, 5, 1, 3, 0}},  // place 0
      {{4, 2, 5, 1, 3}, 1, {4, 2, 5, 3, 0}},  // place 3
      {{4, 2, 5, 1, 3}, 3, {4, 2, 5, 1, 0}},  // place 4
      {{4, 2, 0, 0, 0}, 5, {4, 2, 0, 0, 0}},  // absent
      {{4, 2, 0, 0, 0}, 0, {4, 2, 0, 0, 0}},  // an empty place stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before) + " delete " + std::to_string(c.slot));
    set(c.before);
    // Deleting 1 from {4, 2, 5, 1, 3} pulls the 3 forward from place 4 to place 3 and puts 0 in
    // the last place.
    deleteElemt(c.slot);
    EXPECT_EQ(now(), c.after);
  }
  // The calls in the loop have logged too; an emptied buffer lets the next check compare the whole
  // text.
  log.assign(TFP_LOG_BUFF_SIZE, 0);
  log_buff = log.data();
  deleteElemt(2);
  EXPECT_EQ(log_text(), "deleteElemt[2]");
}

TEST_F(IndexList, AddTakesTheFirstEmptyPlaceOnce) {
  struct {
    List before;
    int32_t slot;
    List after;
  } cases[] = {
      {{0, 0, 0, 0, 0}, 1, {1, 0, 0, 0, 0}},
      {{3, 1, 0, 0, 0}, 2, {3, 1, 2, 0, 0}},
      {{3, 1, 0, 0, 0}, 1, {3, 1, 0, 0, 0}},  // there already
      {{3, 1, 2, 5, 4}, 1, {3, 1, 2, 5, 4}},  // full
  };
  for (const auto& c : cases) {
    set(c.before);
    addElemt(c.slot);
    EXPECT_EQ(now(), c.after);
  }
  log.assign(TFP_LOG_BUFF_SIZE, 0);
  log_buff = log.data();
  // The list is still full from the last case and already holds 4, yet the call is logged all the
  // same.
  addElemt(4);
  EXPECT_EQ(log_text(), "addElemt[4]");
}

}  // namespace
