// Names of codes, states, modes and message types.
#include <gtest/gtest.h>

#include <string>

#include "vx_tables.h"

namespace {

// Checks the code-to-name lookups at known codes and just past them. Unknown commands come back as
// hex text and unknown errors as decimal, while states, modes, message types and Android systems
// fall back to a fixed string. A command with its top bit set, 0x80001004, counts as unknown.
TEST(Tables, NamesAndFallbacks) {
  struct {
    // A std::string, so EXPECT_EQ compares the text and not two pointers.
    std::string got;
    const char* want;
  } cases[] = {
      {name_of_cmd(0x1000), "VX_CMD_TA_LOGCAT"},
      {name_of_cmd(0x1025), "VX_CMD_TA_SLIDE_ENROLL"},
      {name_of_cmd(0x100e), "VX_CMD_TA_LOAD_TEMPLATE"},
      {name_of_cmd(0x2008), "VX_CMD_TA_AUTNENTICATE"},
      {name_of_cmd(0x2009), "VX_CMD_TA_GET_ID_LIST"},
      {name_of_cmd(0x2005), "0x2005"},
      {name_of_cmd(0x2010), "0x2010"},
      {name_of_cmd(0x80001004), "0x80001004"},
      {vx_err_strerror(0), "Success"},
      {vx_err_strerror(-22), "Invalid argument"},
      {vx_err_strerror(-102), "Bad protocol"},
      {vx_err_strerror(-204), "check sum Or crc fail"},
      {vx_err_strerror(-403), "Unexpected interrupt"},
      {vx_err_strerror(-205), "-205"},
      {vx_err_strerror(7), "7"},
      {name_of_device_state(0), "VX_DEVICE_STAT_UNDEF"},
      {name_of_device_state(21), "VX_DEVICE_STAT_RETRY"},
      {name_of_device_state(22), "VX_DEVICE_STAT_UNKNOW"},
      {name_of_device_mode(8), "VX_DEVICE_MODE_EXIT"},
      {name_of_device_mode(9), "VX_DEVICE_MODE_UNKNOWN"},
      {name_of_msg_type(7), "VX_MSG_CHECK_TOUCH"},
      {name_of_msg_type(8), "msg_type unknow"},
      {name_of_android_sys(3), "android 8"},
      {name_of_android_sys(4), "android unknow"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Tables, EveryNamedCommandRoundTrips) {
  // The sweep also crosses the gap from 0x1026 to 0x1FFF and ends past the last named code,
  // 0x2009.
  for (uint32_t code = 0x1000; code <= 0x2011; ++code) {
    std::string name = name_of_cmd(code);
    const bool named = (code <= 0x1025) || (code >= 0x2000 && code <= 0x2009 && code != 0x2005);
    // rfind from position 0 matches only at the start, so this tests the prefix both ways: named
    // codes must have it, the others, such as 0x2005, must not.
    EXPECT_EQ(name.rfind("VX_CMD_TA_", 0) == 0, named) << std::hex << code;
  }
}

}  // namespace
