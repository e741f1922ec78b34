// The bad-point test of the 5702 through its driver slot, on the simulated
// chip: a healthy sensor scores no bad pixel, dead pixels are found, counted
// and marked, and a cluster of them scores a block.
#include "ic_fixture.h"
#include "pool_util.h"
#include "vx_badpoint.h"

namespace {

TEST_F(IcTest, BadpointCheckScoresTheSimulatedSensor) {
  bound(0x5702);
  const uint32_t cols = g_device->cols, rows = g_device->rows;
  ASSERT_NE(g_pBadpoints, nullptr);
  ASSERT_EQ(g_badpoints_size, cols * rows);
  AlgoPool pool;
  int32_t len = 0;
  EXPECT_EQ(g_device->ops.badpoint_check(nullptr, &len), 0) << console;
  EXPECT_EQ(len, 0);
  for (uint32_t i = 0; i < cols * rows; ++i) ASSERT_EQ(g_pBadpoints[i], 0) << i;

  // A 2 x 2 cluster and a lone pixel inside the examined area, and one in
  // the border, which is not examined.
  sensorhost::Scene s;
  const uint32_t at = 10 * cols + 10;
  s.dead = {at, at + 1, at + cols, at + cols + 1, 20 * cols + 30, 2 * cols + 2};
  bound(0x5702, {}, s);
  ASSERT_EQ(g_badpoints_size, cols * rows);
  memset(g_pBadpoints, 0, g_badpoints_size);
  EXPECT_EQ(g_device->ops.badpoint_check(nullptr, &len), 1 * 256 + 5) << console;
  for (uint32_t i : {at, at + 1, at + cols, at + cols + 1, 20 * cols + 30}) {
    EXPECT_EQ(g_pBadpoints[i], 0xFF) << i;
  }
  EXPECT_EQ(g_pBadpoints[2 * cols + 2], 0);
  EXPECT_EQ(g_pBadpoints[at + 2], 0);
}

}  // namespace
