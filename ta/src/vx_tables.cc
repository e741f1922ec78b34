// Names of the command codes, error codes, states, modes and message types.
#include "vx_tables.h"

#include <stddef.h>

#include "vx_util.h"

namespace {

// Turns numeric codes into text, mainly for log lines. Commands and errors have gaps in their
// numbering, so they sit in sorted tables searched by halving, and a code without an entry is
// printed as a number into a static buffer. States, modes, message types and Android versions are
// dense from 0, so pick indexes their tables directly and returns a fixed fallback beyond the end.
// Callers never free a result.
struct CodeName {
  uint32_t code;
  const char* name;
};

// Sorted by code, searched by halving.
constexpr CodeName kCmdNames[] = {
    {0x1000, "VX_CMD_TA_LOGCAT"},
    {0x1001, "VX_CMD_TA_SUBCON_SEND"},
    {0x1002, "VX_CMD_TA_SUBCON_RECEIVE"},
    {0x1003, "VX_CMD_TA_SUBCON_RESET"},
    {0x1004, "VX_CMD_TA_CREATE_TA"},
    {0x1005, "VX_CMD_TA_DESTROY_TA"},
    {0x1006, "VX_CMD_TA_INITIALIZE_TA"},
    {0x1007, "VX_CMD_TA_SYNC_CONFIG"},
    {0x1008, "VX_CMD_TA_SYNC_STATS"},
    {0x1009, "VX_CMD_TA_SPI_SET_SPEED"},
    {0x100a, "VX_CMD_TA_SPI_GET_SPEED"},
    {0x100b, "VX_CMD_TA_SPI_READ_DATA"},
    {0x100c, "VX_CMD_TA_SPI_WRITE_DATA"},
    {0x100d, "VX_CMD_TA_CHECK_HEALTH"},
    {0x100e, "VX_CMD_TA_LOAD_TEMPLATE"},
    {0x100f, "VX_CMD_TA_SAVE_TEMPLATE"},
    {0x1010, "VX_CMD_TA_SCAN_RAW_DATA"},
    {0x1011, "VX_CMD_TA_PAY_SET_KEY"},
    {0x1012, "VX_CMD_TA_PSEUDO_IMAGE"},
    {0x1013, "VX_CMD_TA_BADPOINT_TEST"},
    {0x1014, "VX_CMD_TA_QUREY_IRQ"},
    {0x1015, "VX_CMD_TA_PROCESS_IRQ"},
    {0x1016, "VX_CMD_TA_GET_DEVICE_STATE"},
    {0x1017, "VX_CMD_TA_INIT_DEVICE"},
    {0x1018, "VX_CMD_TA_SYNC_SCREEN_STA"},
    {0x1019, "VX_CMD_TA_SYNC_CHARGING_STA"},
    {0x101a, "VX_CMD_TA_AUTH_LATER_PROCESS"},
    {0x101b, "VX_CMD_TA_ENABLE_KEY"},
    {0x101c, "VX_CMD_TA_GET_CALIBRATION"},
    {0x101d, "VX_CMD_TA_SOFT_RST"},
    {0x101e, "VX_CMD_TA_GOTO_IDLE"},
    {0x101f, "VX_CMD_TA_GET_FINGER_STATUS"},
    {0x1020, "VX_CMD_TA_RECFG"},
    {0x1021, "VX_CMD_TA_CFG_INT_MODE"},
    {0x1022, "VX_CMD_TA_TOUCH_INFO"},
    {0x1023, "VX_CMD_TA_HANDLE_FLASH_CALIBRATION"},
    {0x1024, "VX_CMD_TA_DUMP_TEMPLATE"},
    {0x1025, "VX_CMD_TA_SLIDE_ENROLL"},
    {0x2000, "VX_CMD_TA_PRE_ENROLL"},
    {0x2001, "VX_CMD_TA_ENROLL"},
    {0x2002, "VX_CMD_TA_POST_ENROLL"},
    {0x2003, "VX_CMD_TA_GET_AUTHENTICATOR_ID"},
    {0x2004, "VX_CMD_TA_CANCEL"},
    {0x2006, "VX_CMD_TA_REMOVE"},
    {0x2007, "VX_CMD_TA_SET_ACTIVE_GROUP"},
    {0x2008, "VX_CMD_TA_AUTNENTICATE"},
    {0x2009, "VX_CMD_TA_GET_ID_LIST"},
};
// Catches an entry added or dropped by accident. The codes jump from 0x1025 to 0x2000 and skip
// 0x2005, which is why the table is searched and not indexed.
static_assert(sizeof kCmdNames / sizeof kCmdNames[0] == 47);

// Kept apart from CodeName because these codes are signed: negative values must sort below 0 for
// the halving to work.
struct ErrName {
  int32_t code;
  const char* text;
};

// Sorted by code, searched by halving.
constexpr ErrName kErrTexts[] = {
    {-403, "Unexpected interrupt"},
    {-402, "Interrupt timeout"},
    {-401, "Interrupt canceled"},
    {-400, "Unexpected reset"},
    {-300, "Failed to initialize CA"},
    {-204, "check sum Or crc fail"},
    {-201, "TA is unexpected dead"},
    {-200, "Failed to open TA"},
    {-107, "Maybe no device"},
    {-106, "RTC checking failed"},
    {-105, "ESD checking failed"},
    {-104, "Write SPI data failed"},
    {-103, "Read SPI data failed"},
    {-102, "Bad protocol"},
    {-101, "Buffer overflow"},
    {-100, "Null pointer"},
    {-22, "Invalid argument"},
    {-16, "Device or resource busy"},
    {-12, "Out of memory"},
    {-11, "Try again"},
    {-5, "I/O error"},
    {-2, "No such file or directory"},
    {-1, "Internal error"},
    {0, "Success"},
};

// A name's position is the state's value, so inserting one shifts those after it: 0 is UNDEF, 3 is
// WAITING_IMAGE, 21 is RETRY.
constexpr const char* kDeviceStates[] = {
    "VX_DEVICE_STAT_UNDEF",          "VX_DEVICE_STAT_IDLE",
    "VX_DEVICE_STAT_RESET",          "VX_DEVICE_STAT_WAITING_IMAGE",
    "VX_DEVICE_STAT_IMAGE_BUSY",     "VX_DEVICE_STAT_IMAGE_READY",
    "VX_DEVICE_STAT_FINGER_OK",      "VX_DEVICE_STAT_FINGER_BUSY",
    "VX_DEVICE_STAT_WAITING_TOUCH",  "VX_DEVICE_STAT_FINGER_TOUCHED",
    "VX_DEVICE_STAT_WAITING_LEAVE",  "VX_DEVICE_STAT_FINGER_LEFT",
    "VX_DEVICE_STAT_WAITING_NAV",    "VX_DEVICE_STAT_NAVIGATED_U",
    "VX_DEVICE_STAT_NAVIGATED_D",    "VX_DEVICE_STAT_NAVIGATED_R",
    "VX_DEVICE_STAT_NAVIGATED_L",    "VX_DEVICE_STAT_NAVIGATED_KEY",
    "VX_DEVICE_STAT_LONG_PRESS",     "VX_DEVICE_STAT_DOUBLE_CLICK",
    "VX_DEVICE_STAT_BUSY",           "VX_DEVICE_STAT_RETRY",
};
static_assert(sizeof kDeviceStates / sizeof kDeviceStates[0] == 22);

// Indexed by value: 0 to 8 have names, 9 and up get the fallback.
constexpr const char* kDeviceModes[] = {
    "VX_DEVICE_MODE_IDLE",         "VX_DEVICE_MODE_WAIT_AND_SCAN", "VX_DEVICE_MODE_WAIT_TOUCH",
    "VX_DEVICE_MODE_WAIT_LEAVE",   "VX_DEVICE_MODE_CHECK_FINGER",  "VX_DEVICE_MODE_SCAN",
    "VX_DEVICE_MODE_FAST_SCAN",    "VX_DEVICE_MODE_NAVIGATION",    "VX_DEVICE_MODE_EXIT",
};

constexpr const char* kMsgTypes[] = {
    "VX_MSG_UNDEFINED",  "VX_MSG_AUTHENTICATED", "VX_MSG_ENROLLED",   "VX_MSG_KEY_EMULATION",
    "VX_MSG_NAVIGATION", "VX_MSG_SENSOR_DATA",   "VX_MSG_IRQ_STATUS", "VX_MSG_CHECK_TOUCH",
};

// The index is not the Android release number: 0 means android 5 and 3 means android 8, while 5
// falls outside the table.
constexpr const char* kAndroidSys[] = {"android 5", "android 6", "android 7", "android 8"};

// Fallback texts of unnamed codes; the next unnamed code overwrites them.
char g_cmd_text[32];
// Separate from g_cmd_text, so one log line can show an unnamed command and an unnamed error
// together, but not two different unnamed errors.
char g_err_text[32];

// N comes from the array's type, so the bound follows the table when names are added. value is
// unsigned, so a negative number converted to it becomes huge and takes the fallback instead of
// indexing before the table.
template <size_t N>
const char* pick(const char* const (&table)[N], uint32_t value, const char* fallback) {
  return value < N ? table[value] : fallback;
}

}  // namespace

// The search range is [lo, hi), with hi one past the last candidate. For the missing code 0x2005,
// mid visits 23, 35, 41, 44, 43 and 42, then lo and hi meet at 43 and the text becomes "0x2005".
const char* name_of_cmd(uint32_t code) {
  size_t lo = 0, hi = sizeof kCmdNames / sizeof kCmdNames[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kCmdNames[mid].code == code) return kCmdNames[mid].name;
    if (kCmdNames[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  vx_util_sprintf(g_cmd_text, sizeof g_cmd_text, "0x%x", code);
  return g_cmd_text;
}

// Same halving over signed codes. For -22, mid goes 12 (-103), 18 (-12), 15 (-100), 17 (-16), 16
// and returns "Invalid argument".
const char* vx_err_strerror(int32_t code) {
  size_t lo = 0, hi = sizeof kErrTexts / sizeof kErrTexts[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kErrTexts[mid].code == code) return kErrTexts[mid].text;
    if (kErrTexts[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The longest result, "-2147483648", needs 12 bytes with its terminator, so 32 is ample.
  vx_util_sprintf(g_err_text, sizeof g_err_text, "%d", code);
  return g_err_text;
}

const char* name_of_device_state(uint32_t value) {
  return pick(kDeviceStates, value, "VX_DEVICE_STAT_UNKNOW");
}

const char* name_of_device_mode(uint32_t value) {
  return pick(kDeviceModes, value, "VX_DEVICE_MODE_UNKNOWN");
}

const char* name_of_msg_type(uint32_t value) { return pick(kMsgTypes, value, "msg_type unknow"); }

const char* name_of_android_sys(uint32_t value) {
  return pick(kAndroidSys, value, "android unknow");
}
