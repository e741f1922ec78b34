// Driver of the 577x family: register access, lists, variants and start-up.
#include "ic_5771.h"

#include <string.h>

#include <array>

#include "algorithm/src/pipeline/fp_descramble.h"
#include "kx_pf_time.h"
#include "vx_badpoint.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

// Drives a fingerprint sensor over SPI: start-up and calibration, finger detection, gain control,
// image capture and navigation bursts. The shared state m_577x holds the chip type, the register
// lists, finger bases, gain settings and SPI speeds, and nearly every routine reads it.
// ic_5771_init has to come first, since it picks the variant, fills the lists and hooks the
// routines into the device's ops table; ic_5771_init_config then talks to the chip and calibrates
// it. In normal use ic_5771_config_device_mode arms a mode, ic_5771_query_device_status turns the
// interrupt into a state and may start a scan, and ic_5771_read_sensor_data or
// ic_5771_get_nav_data fetches the frames. Mode changes go through list writes, and failed image
// reads through a soft reset, so the next step starts from a known configuration.
ic577x_state m_577x;
// Indexed by the rank from ic_5771_get_spi_rank: 0 for 32 scans, 1 for 64, 2 for 128. More scans
// therefore select a slower clock. ic_5771_get_spi_speed uses this table for the 5771 alone.
const int32_t ic_5771_spi_speed[3] = {6000000, 3800000, 2200000};

namespace {

constexpr const char kTag[] = "corvane-ic5771";
constexpr const char kFwTag[] = "corvane-ic577x_fw";
constexpr uint8_t kReg = 0x50;
// Byte offsets into the configuration. This one is read with u32 and tested for non-zero, while
// the next two are read with u8, so the access width matters as much as the offset.
constexpr size_t kCfgIntMode = 66;
constexpr size_t kCfgAlgoRs = 54;
constexpr size_t kCfgChargingFix = 19;
// The largest list has 63 entries; the batch of a list write has room for
// one pair per entry of a list of at most this many.
constexpr int kMaxListEntries = 64;
// Continuous writes carry at most this many bytes of pairs (80 rows).
constexpr uint32_t kMaxPairsBytes = 256;

// The function name is a parameter because helpers shared by several entry points log on behalf of
// their caller, where __func__ would name the helper. __VA_OPT__ drops the comma when a message
// has no arguments.
#define LOGE_AT(name, fmt, ...)                                                   \
  vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): " fmt, name, __LINE__ \
                __VA_OPT__(, ) __VA_ARGS__)
#define LOGE_CODE_AT(name, code) LOGE_AT(name, "'%s'.", vx_err_strerror(code))
#define BANNER() VX_LOGE(kTag, "#####################################################")

// These predicates follow m_577x_ic_type, which ic_5771_init copies from the device id. Until then
// ic_577x_state_reset leaves it at 0x5773, so a call made earlier takes the 5773 branches.
bool is5771() { return m_577x.m_577x_ic_type == 0x5771; }
bool is5773() { return m_577x.m_577x_ic_type == 0x5773; }
bool is5781() { return m_577x.m_577x_ic_type == 0x5781; }
bool is5733() { return m_577x.m_577x_ic_type == 0x5733; }
// 5773 and 5733 have the six detector areas and the efuse trims.
bool has_areas() { return is5773() || is5733(); }

fingerprint_device& dev() { return m_fingerprint_device; }

}  // namespace

// ---- the lists ------------------------------------------------------------------------
namespace {

// One list entry in wire order: opcode, register address, value for set, value for clear. D hands
// out arrays of these as plain bytes and ic_5771_write_list walks them in steps of four, so the
// struct must stay exactly four bytes with this order.
struct E {
  uint8_t b[4];
};
// A register entry. Its opcode kReg is what makes ic_5771_write_list collect it into a batch
// instead of sending it by itself.
constexpr E R(uint8_t a, uint8_t set, uint8_t clear) { return {{kReg, a, set, clear}}; }
// A command entry. The address byte stays 0 and is not sent; the list writer flushes the pending
// register batch before it, so a command keeps its place between the register writes around it.
constexpr E C(uint8_t op, uint8_t set, uint8_t clear) { return {{op, 0, set, clear}}; }

// Configuration codes written to register 0xC1 of the scan window: the chip
// programs its scan for the configuration the code names.
enum : uint8_t {
  kCodeReset = 0x01,
  kCodeDetect = 0x02,
  kCodeDetectTouch = 0x03,
  kCodeDetectLeave = 0x04,
  kCodeImage = 0x0B,
  kCodeAgc = 0x14,
  kCodeCalibration = 0x15,
  kCodeNav = 0x18,
  kCodeSensorDiff = 0x19,
  kCodeSensorDiffCal = 0x1A,
};

// Timing and analog registers that the longer lists fill up with.
constexpr uint8_t kFill[] = {0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
                             0xDC, 0xDD, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0x12, 0x13, 0x14,
                             0x15, 0x1C, 0x41, 0x48, 0x80, 0x82, 0x8C, 0xCD, 0x10};

// Wraps the array in a struct because a constexpr function cannot return a bare array.
template <size_t N>
struct List {
  E e[N];
};

// A long list of N entries: the scan window (0xC0, 0xC1 = the code, 0xC3 to
// 0xC8), the scan-times code of 64 scans (0xE0, 0xEA), then `tail` entries
// at the end, the entries in between from the fill registers.  Cleared, the
// window code falls back to the reset configuration's.
template <size_t N>
constexpr List<N> long_list(uint8_t code, uint8_t scan_code, uint8_t variant_seed,
                            std::initializer_list<E> tail = {}) {
  // Four head entries are written without a bounds check, and the longest tail used below has two
  // more, which gives the minimum of 6. A longer tail needs a larger minimum, or the head would
  // run into the space kept for it.
  static_assert(N >= 6, "a long list holds the window code, the scan times and its tail");
  List<N> l{};
  size_t i = 0;
  l.e[i++] = R(0xC1, code, kCodeReset);
  // The low three bits of the code go into the window register: code 0x0B gives 0xC3. The clear
  // value 0xC0 is the same register with those bits at zero.
  l.e[i++] = R(0xC0, uint8_t(0xC0 + (code & 0x07)), 0xC0);
  // Set and clear values are equal here and in the next entry, so clearing a mode leaves the
  // scan-times setting as it was.
  l.e[i++] = R(0xE0, scan_code, scan_code);
  l.e[i++] = R(0xEA, 1, 1);
  // Space for the tail is reserved first, which can cut the window registers short. A region list
  // of 7 entries with a tail of one has end = 6, so after the four head entries just 0xC3 and 0xC4
  // fit before the tail.
  const size_t end = N - tail.size();
  for (uint8_t a = 0xC3; a <= 0xC8 && i < end; ++a)
    l.e[i++] = R(a, uint8_t(code * 3 + a + variant_seed), 0);
  // kFill has 29 registers, so a long list wraps round and writes some of them twice; the later
  // entry wins. The 58-entry list with a tail of two has 46 fill entries, so the first 17
  // registers appear twice. Values wrap modulo 256 through the cast.
  for (size_t k = 0; i < end; ++k)
    l.e[i++] = R(kFill[k % sizeof kFill], uint8_t(code + k * 7 + variant_seed), 0);
  // The tail goes out last, so the 0x8D entry that the region and calibration lists carry is
  // written after the rest of the configuration is in place.
  for (E x : tail) l.e[i++] = x;
  return l;
}

// The short lists.
constexpr E k5771_clear_int[2] = {R(0x0B, 1, 0), R(0x8B, 0x1F, 0)};
// The 5773 and 5733 acknowledge through register 0x0C where the 5771 and 5781 use 0x0B, hence
// separate clear lists per pair of chips.
constexpr E k5773_clear_int[2] = {R(0x0C, 1, 0), R(0x8B, 0x1F, 0)};
constexpr E k5771_clear_reset_int[1] = {R(0x0B, 1, 0)};
constexpr E k5773_clear_reset_int[1] = {R(0x0C, 1, 0)};
constexpr E k_clear_finger_int[1] = {R(0x8B, 0x1F, 0)};
constexpr E k_clear_image_int[1] = {R(0x4B, 1, 0)};
constexpr E k_clear_image_int_all[2] = {R(0x4B, 1, 0), R(0x8B, 0x1F, 0)};
constexpr E k_clear_base_cal_int[1] = {R(0x8B, 5, 0)};
constexpr E k_image_scan_start[1] = {R(0xC2, 1, 0)};
constexpr E k5771_single_touch[1] = {R(0x8D, 0x45, 0)};
constexpr E k5771_single_leave[1] = {R(0x8D, 0x4D, 0)};
constexpr E k5773_single_touch[2] = {R(0x1D, 0x52, 0x52), R(0x8D, 0x45, 0)};
constexpr E k5773_single_leave[2] = {R(0x1D, 0x52, 0x52), R(0x8D, 0x4D, 0)};
constexpr E k_detect_tx_en[2] = {C(0x07, 0, 0), C(0x0A, 0, 0)};
// Beside the common pair, the 5733 sends 0x5A with command 0x7C. arm() reads 0x7D and expects 0x5A
// there, and ic_5771_query_device_status writes 0xA5 to 0x7C once the finger interrupt has
// arrived.
constexpr E k5733_detect_tx_en[3] = {C(0x07, 0, 0), C(0x0A, 0, 0), C(0x7C, 0x5A, 0x5A)};
constexpr E k_cycle_calibration[2] = {R(0x89, 7, 7), R(0x8D, 0x11, 0)};
constexpr E k_single_calibration[2] = {R(0x89, 7, 7), R(0x8D, 0x51, 0)};
// All entries are commands, so the list writer sends them one at a time and in this order: 0x26
// goes to 1 and back to 0 before 0x22 is set. Both opcodes are in unverified(), so no write CRC is
// compared.
constexpr E k_open_crc[3] = {C(0x26, 1, 1), C(0x26, 0, 0), C(0x22, 1, 1)};
// Used by the 5781 alone; the other chips get kNone in this slot, and the callers of
// ic_5771_set_fgr_mode test is5781() first.
constexpr E k5781_fgr_module_rst[3] = {R(0x00, 4, 0), R(0x80, 0x13, 0x16), R(0x82, 0x4C, 0)};
constexpr E k5771_detect_status[1] = {R(0x95, 0, 0)};
constexpr E k5773_detect_status[2] = {R(0x95, 0, 0), R(0x96, 0, 0)};

// The per-variant long lists.
struct Variant {
  uint16_t id;
  uint8_t scan_code;
  uint8_t seed;
};

// Builds a detection list whose last entry sets register 0x8D to the drive value, 0x05 for touch
// and 0x0D for leave. Clearing writes 0 there.
template <size_t N>
constexpr List<N> detect_region(uint8_t code, uint8_t sc, uint8_t seed, uint8_t drive) {
  return long_list<N>(code, sc, seed, {R(0x8D, drive, 0)});
}

// Expands to the lists every variant has. NDT sizes both the touch and the leave list and NTR both
// region lists. That symmetry matters: ic_5771_clear_detect_mode undoes either region with the
// touch list, which works because both cover the same registers with the same clear values.
#define IC577X_LISTS(P, SC, SEED, NRST, NDF, NDT, NTR, NCAP, NAGC, NCAL, NNAV)                    \
  constexpr auto P##_soft_rst = long_list<NRST>(kCodeReset, SC, SEED);                            \
  constexpr auto P##_detect_finger = long_list<NDF>(kCodeDetect, SC, SEED);                       \
  constexpr auto P##_detect_touch = long_list<NDT>(kCodeDetectTouch, SC, SEED);                   \
  constexpr auto P##_detect_leave = long_list<NDT>(kCodeDetectLeave, SC, SEED);                   \
  constexpr auto P##_detect_touch_region = detect_region<NTR>(kCodeDetectTouch, SC, SEED, 0x05);  \
  constexpr auto P##_detect_leave_region = detect_region<NTR>(kCodeDetectLeave, SC, SEED, 0x0D);  \
  constexpr auto P##_capture_image = long_list<NCAP>(kCodeImage, SC, SEED);                       \
  constexpr auto P##_auto_agc_cfg_list = long_list<NAGC>(kCodeAgc, SC, SEED);                     \
  constexpr auto P##_calibration = long_list<NCAL>(kCodeCalibration, SC, SEED);                   \
  constexpr auto P##_auto_nav_agc_cfg_list = long_list<NNAV>(kCodeNav, SC, SEED)
// Kept apart from the lists above because the 5733 has none of these. The calibration list ends
// with the same two writes as k_cycle_calibration, so sending it both configures and starts the
// calibration.
#define IC577X_DIFF_LISTS(P, SC, SEED, NSD, NSDC)                                                 \
  constexpr auto P##_sensor_differ_config = long_list<NSD>(kCodeSensorDiff, SC, SEED);            \
  constexpr auto P##_sensor_differ_calibration_config = long_list<NSDC>(                          \
      kCodeSensorDiffCal, SC, SEED, {R(0x89, 7, 7), R(0x8D, 0x11, 0)})

IC577X_LISTS(ic_5771_cfg, 4, 0x00, 33, 8, 7, 7, 22, 22, 21, 24);
IC577X_DIFF_LISTS(ic_5771_cfg, 4, 0x00, 22, 58);
IC577X_LISTS(ic_5773_cfg, 7, 0x10, 37, 9, 7, 7, 22, 22, 21, 24);
IC577X_DIFF_LISTS(ic_5773_cfg, 7, 0x10, 26, 63);
IC577X_LISTS(ic_5781_cfg, 7, 0x20, 35, 8, 7, 7, 22, 22, 21, 24);
IC577X_DIFF_LISTS(ic_5781_cfg, 7, 0x20, 22, 60);
// The 5733 takes its capture list for the sensor-difference image and has
// no sensor-difference calibration; its detector lists are a row shorter.
IC577X_LISTS(ic_5733_cfg, 7, 0x30, 27, 9, 6, 6, 21, 21, 20, 23);

#undef IC577X_LISTS
#undef IC577X_DIFF_LISTS

// Returns a view, not a copy: the pointer goes into m_577x.ic_577x_list and is used long after the
// call, so the argument must have static storage. The length is in bytes, e.g. 33 entries give
// 132.
template <size_t N>
ic577x_list_t D(const List<N>& l) {
  return {&l.e[0].b[0], uint16_t(N * 4)};
}
template <size_t N>
ic577x_list_t D(const E (&l)[N]) {
  return {&l[0].b[0], uint16_t(N * 4)};
}
// An absent list. ic_5771_write_list logs the null pointer but returns 0, so a mode setter on an
// empty slot reports success without sending anything.
constexpr ic577x_list_t kNone = {nullptr, 0};

// Entry counts in the order of the IC577X_ list slots, 0 where the slot holds kNone. They are
// written out by hand beside the sizes given to IC577X_LISTS, so a change of a list's length has
// to be made in both places.
constexpr uint16_t kCounts5771[IC577X_LIST_COUNT] = {33, 0, 8, 7, 7, 2, 1, 1, 1, 7, 7, 22, 1, 2,
                                                     1, 1, 2, 1, 1, 3, 22, 21, 2, 2, 24, 22, 58};
constexpr uint16_t kCounts5773[IC577X_LIST_COUNT] = {37, 0, 9, 7, 7, 2, 2, 2, 2, 7, 7, 22, 1, 2,
                                                     1, 1, 2, 1, 1, 3, 22, 21, 2, 2, 24, 26, 63};
constexpr uint16_t kCounts5781[IC577X_LIST_COUNT] = {35, 3, 8, 7, 7, 2, 1, 1, 1, 7, 7, 22, 1, 2,
                                                     1, 1, 2, 1, 1, 3, 22, 21, 2, 2, 24, 22, 60};
constexpr uint16_t kCounts5733[IC577X_LIST_COUNT] = {27, 0, 9, 6, 6, 3, 2, 2, 2, 6, 6, 21, 1, 2,
                                                     1, 1, 2, 1, 1, 3, 21, 20, 2, 2, 23, 21, 0};

}  // namespace

// Returns the expected entry counts for a chip, or null for an unknown id, which the caller has to
// check before indexing.
const uint16_t* ic_577x_list_counts(uint16_t chip_id) {
  switch (chip_id) {
    case 0x5771: return kCounts5771;
    case 0x5773: return kCounts5773;
    case 0x5781: return kCounts5781;
    case 0x5733: return kCounts5733;
  }
  return nullptr;
}

// Fills the list table for one chip. An unknown id returns VX_ERROR_INVALID before any slot is
// written, so the table keeps its previous contents. The table has to be filled before the first
// mode setter or soft reset, since both send lists from it.
int ic_577x_fw_init(uint16_t chip_id) {
  VX_LOGI(kFwTag, "ic_id:%x", chip_id);
  ic577x_list_t* L = m_577x.ic_577x_list;
  switch (chip_id) {
// The three last parameters are passed as finished views because a variant may supply kNone for
// them; the other lists are arrays that the macro wraps with D itself.
#define IC577X_FILL(P, DF_TX, ST, SL, DS, CI, CRI, FGR, SD, SDC)                 \
  L[IC577X_SOFT_RST] = D(P##_soft_rst);                                          \
  L[IC577X_FGR_MODULE_RST] = FGR;                                                \
  L[IC577X_DETECT_FINGER] = D(P##_detect_finger);                                \
  L[IC577X_DETECT_TOUCH] = D(P##_detect_touch);                                  \
  L[IC577X_DETECT_LEAVE] = D(P##_detect_leave);                                  \
  L[IC577X_DETECT_TX_EN] = D(DF_TX);                                             \
  L[IC577X_DETECT_STATUS] = D(DS);                                               \
  L[IC577X_SINGLE_TOUCH_REGION] = D(ST);                                         \
  L[IC577X_SINGLE_LEAVE_REGION] = D(SL);                                         \
  L[IC577X_DETECT_TOUCH_REGION] = D(P##_detect_touch_region);                    \
  L[IC577X_DETECT_LEAVE_REGION] = D(P##_detect_leave_region);                    \
  L[IC577X_CAPTURE_IMAGE] = D(P##_capture_image);                                \
  L[IC577X_IMAGE_SCAN_START] = D(k_image_scan_start);                            \
  L[IC577X_CLEAR_INT] = D(CI);                                                   \
  L[IC577X_CLEAR_RESET_INT] = D(CRI);                                            \
  L[IC577X_CLEAR_FINGER_INT] = D(k_clear_finger_int);                            \
  L[IC577X_CLEAR_IMAGE_INT_ALL] = D(k_clear_image_int_all);                      \
  L[IC577X_CLEAR_IMAGE_INT] = D(k_clear_image_int);                              \
  L[IC577X_CLEAR_BASE_CAL_INT] = D(k_clear_base_cal_int);                        \
  L[IC577X_OPEN_CRC] = D(k_open_crc);                                            \
  L[IC577X_AUTO_AGC_CFG_LIST] = D(P##_auto_agc_cfg_list);                        \
  L[IC577X_CALIBRATION] = D(P##_calibration);                                    \
  L[IC577X_SINGLE_CALIBRATION] = D(k_single_calibration);                        \
  L[IC577X_CYCLE_CALIBRATION] = D(k_cycle_calibration);                          \
  L[IC577X_AUTO_NAV_AGC_CFG_LIST] = D(P##_auto_nav_agc_cfg_list);                \
  L[IC577X_SENSOR_DIFFER_CONFIG] = SD;                                           \
  L[IC577X_SENSOR_DIFFER_CALIBRATION_CONFIG] = SDC;
    case 0x5771:
      IC577X_FILL(ic_5771_cfg, k_detect_tx_en, k5771_single_touch, k5771_single_leave,
                  k5771_detect_status, k5771_clear_int, k5771_clear_reset_int, kNone,
                  D(ic_5771_cfg_sensor_differ_config), D(ic_5771_cfg_sensor_differ_calibration_config))
      break;
    case 0x5773:
      IC577X_FILL(ic_5773_cfg, k_detect_tx_en, k5773_single_touch, k5773_single_leave,
                  k5773_detect_status, k5773_clear_int, k5773_clear_reset_int, kNone,
                  D(ic_5773_cfg_sensor_differ_config), D(ic_5773_cfg_sensor_differ_calibration_config))
      break;
    case 0x5781:
      IC577X_FILL(ic_5781_cfg, k_detect_tx_en, k5771_single_touch, k5771_single_leave,
                  k5771_detect_status, k5771_clear_int, k5771_clear_reset_int, D(k5781_fgr_module_rst),
                  D(ic_5781_cfg_sensor_differ_config), D(ic_5781_cfg_sensor_differ_calibration_config))
      break;
    case 0x5733:
      IC577X_FILL(ic_5733_cfg, k5733_detect_tx_en, k5773_single_touch, k5773_single_leave,
                  k5773_detect_status, k5773_clear_int, k5773_clear_reset_int, kNone,
                  D(ic_5733_cfg_capture_image), kNone)
      break;
#undef IC577X_FILL
    default:
      vx_log_printf(VX_LOG_LEVEL_ERROR, kFwTag, "error at %s(%d): Unknown ic id: 0x%04x", __func__,
                    __LINE__, chip_id);
      return VX_ERROR_INVALID;
  }
  const uint8_t* p = L[IC577X_SOFT_RST].pData;
  VX_LOGI(kFwTag, "pTest:%x-%x-%x-%x", p[0], p[1], p[2], p[3]);
  return 0;
}

// Puts the whole state back to its defaults, including the list table, which becomes null until
// ic_577x_fw_init runs again. The gain and speed values set here are starting points that
// ic_5771_init and ic_5771_init_config replace for the detected chip.
void ic_577x_state_reset(void) {
  memset(&m_577x, 0, sizeof m_577x);
  m_577x.m_577x_ic_type = 0x5773;
  const ic5771_agc_t start = {0x00, 0xA0, 0x4C, 0x00};
  m_577x.m_5771_private_agc = start;
  m_577x.m_5771_agc_fgr_info = start;
  m_577x.m_5771_agc_img_info = start;
  m_577x.m_5771_agc_nav_info = start;
  m_577x.m_577x_base_cal_img = 0xA0;
  m_577x.m_5771_spi_speed = 5000000;
  m_577x.m_5771_agc_speed = 3800000;
  m_577x.m_5771_nav_speed = 5800000;
}

namespace {
// The program-start state.
struct StartState {
  StartState() { ic_577x_state_reset(); }
} g_start_state;
}  // namespace

// ---- register access ------------------------------------------------------------------
namespace {

// Commands that put the chip to sleep, reset it or touch its write CRC: the
// chip does not confirm them.
bool unverified(uint8_t op) {
  switch (op) {
    // The opcodes are decimal here and hexadecimal at the call sites: 7 and 8 are the sleep and
    // idle commands, 14 and 15 enter and leave deep sleep, 36 and 40 are 0x24 and 0x28 for the
    // write CRC, and 143 is the 0x8F reset.
    case 5: case 7: case 8: case 14: case 15: case 23: case 32: case 33: case 34: case 36:
    case 37: case 38: case 40: case 46: case 143:
      return true;
  }
  return false;
}

}  // namespace

// Sends the opcode followed by its complement, e.g. 0x21 then 0xDE, and reads n bytes in the same
// transfer. Whatever the transport reports, the caller gets VX_ERROR_SPI_WRITE, so the original
// code is lost here.
int ic_5771_read_cmd_data(uint8_t opcode, uint8_t* buf, uint32_t n) {
  uint8_t h[2] = {opcode, uint8_t(~opcode)};
  if (vx_spi_write_then_read_buf(h, 2, buf, int32_t(n)) != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

int ic_5771_read_cmd(uint8_t opcode, uint8_t* out) { return ic_5771_read_cmd_data(opcode, out, 1); }

// Fetches the checksum the chip computed over the last write. The first byte is the CRC and the
// second must be 1 in strict mode; the lenient mode, used after continuous writes, ignores that
// second byte. The output is filled even when the check fails, so the return value must be tested
// before the CRC is used.
int ic_5771_compare_write_crc(int lenient, uint8_t* out) {
  if (!out) {
    VX_LOGE(kTag, "rdCRC is NULL.");
    return VX_ERROR_INVALID;
  }
  uint8_t b[2] = {0, 0};
  const int r = ic_5771_read_cmd_data(0x21, b, 2);
  *out = b[0];
  if (!lenient) {
    if (r != 0 || b[1] != 1) {
      VX_LOGE(kTag, "read crc fail. err = %d, checkCRC[1] = %d", r, b[1]);
      return VX_ERROR_INTERNAL;
    }
  } else if (r != 0) {
    VX_LOGE(kTag, "read crc fail. err = %d", r);
    return VX_ERROR_INTERNAL;
  }
  return 0;
}

// Frame: opcode, complement, argument, CRC-8 over those three. For most opcodes the CRC is then
// read back through 0x21 and compared, so success means the chip received the same bytes. Opcodes
// in unverified() return straight after the transfer, with the transport's own result.
int ic_5771_write_cmd(uint8_t opcode, uint8_t arg) {
  uint8_t f[4] = {opcode, uint8_t(~opcode), arg, 0};
  f[3] = vx_crc_8(f, 3, 0);
  const uint8_t wr = f[3];
  int r = vx_spi_write_buf(f, 4);
  if (unverified(opcode)) {
    if (r != 0) {
      BANNER();
      VX_LOGE(kTag, "vx_spi_write_buf error: %d", r);
      VX_LOGE(kTag, "write command {0x%02x, 0x%02x} error!!!", opcode, arg);
      BANNER();
    }
    return r;
  }
  if (r != 0) {
    VX_LOGE(kTag, "vx_spi_write_buf return %d", r);
    return r;
  }
  uint8_t rd = 0;
  r = ic_5771_compare_write_crc(0, &rd);
  if (r != 0) {
    VX_LOGE(kTag, "ic_5771_compare_write_crc return err: %d", r);
    return r;
  }
  if (rd != wr) {
    BANNER();
    VX_LOGD(kTag, "write cmd crc, wrCRC-rdCRC: %0x-%0x", wr, rd);
    VX_LOGE(kTag, "write command {0x%02x, 0x%02x} crc with  error!!!", opcode, arg);
    BANNER();
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

// Single register write with opcode 0x50 and its complement 0xAF. Address and value are 16 bits
// wide in the signature but just their low bytes are sent. Unlike ic_5771_write_cont_register,
// this path compares the CRC on the 5771 as well.
int ic_5771_write_register(uint16_t address, uint16_t value) {
  uint8_t f[5] = {0x50, 0xAF, uint8_t(address), uint8_t(value), 0};
  f[4] = vx_crc_8(f, 4, 0);
  const uint8_t wr = f[4];
  int r = vx_spi_write_buf(f, 5);
  if (r != 0) {
    VX_LOGE(kTag, "vx_spi_write_buf return %d", r);
    return r;
  }
  uint8_t rd = 0;
  r = ic_5771_compare_write_crc(0, &rd);
  if (r != 0) return r;
  if (rd != wr) {
    BANNER();
    VX_LOGE(kTag, "compare reg crc, wrCRC-rdCRC: %0x-%0x", wr, rd);
    VX_LOGE(kTag, "write register {0x50, 0x%02x, 0x%02x} with crc error !!!", uint8_t(address),
            uint8_t(value));
    BANNER();
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

// Pulses the clear command, 1 and then 0, so that the CRC of a following continuous write covers
// that write alone.
int ic_5771_clear_write_crc(void) {
  int r = ic_5771_write_cmd(0x28, 1);
  if (r == 0) r = ic_5771_write_cmd(0x28, 0);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Sends address and value pairs in one transfer. Bank 0 uses opcode 0x51 for ordinary registers,
// another bank 0x52, which ic_577x_set_row_compensate selects for its rows. The length is in
// bytes, two per pair, and is checked before the copy because the frame buffer holds 256 of them
// after the two header bytes.
int ic_5771_write_cont_register(const uint8_t* pairs, uint32_t len, int bank) {
  if (!pairs) {
    VX_LOGE(kTag, "write register cont nothing !!!");
    return VX_ERROR_INVALID;
  }
  if (len > kMaxPairsBytes) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }
  uint8_t f[2 + kMaxPairsBytes];
  f[0] = bank == 0 ? 0x51 : 0x52;
  f[1] = bank == 0 ? 0xAE : 0xAD;
  memcpy(f + 2, pairs, len);
  // The 5771 gets its continuous writes without a CRC round trip. On the other chips the order is
  // clear, write, compare; without the clear, the value read back could include earlier traffic.
  const bool crc = !is5771();
  int r = 0;
  uint8_t wr = 0, rd = 0;
  if (crc) {
    r = ic_5771_clear_write_crc();
    if (r) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5771_clear_write_crc",
                    __LINE__, vx_err_strerror(r));
      return r;
    }
    // The checksum covers the two header bytes as well as the pairs, matching what goes over the
    // wire.
    wr = vx_crc_8(f, int32_t(2 + len), 0);
  }
  r = vx_spi_write_buf(f, int32_t(2 + len));
  if (r == 0 && crc) {
    r = ic_5771_compare_write_crc(1, &rd);
    if (r == 0 && rd != wr) r = VX_ERROR_SPI_WRITE;
  }
  if (r != 0) {
    BANNER();
    VX_LOGE(kTag, "vx_spi_write_buf error: %d", r);
    VX_LOGE(kTag, "write register cont%serror !!!", crc ? " with crc " : " ");
    vx_util_hexdump_buf(pairs, int32_t(len));
    BANNER();
  }
  return r;
}

int ic_5771_read_buffer(uint16_t address, uint8_t* buf, uint32_t n) {
  uint8_t h[4] = {0x60, 0x9F, uint8_t(address), 0x00};
  return vx_spi_write_then_read_buf(h, 4, buf, int32_t(n));
}

// The output is written on success only. Callers that ignore the result rely on this and preset
// the variable, for example to 0, before the call.
int ic_5771_read_register(uint16_t address, uint16_t* out) {
  if (!out) {
    VX_LOGE(kTag, "data is NULL.");
    return VX_ERROR_INVALID;
  }
  uint8_t b = 0;
  const int r = ic_5771_read_buffer(address, &b, 1);
  if (r != 0) {
    VX_LOGE(kTag, "ic_5771_read_buffer return: %d", r);
    return r;
  }
  *out = b;
  return 0;
}

// Applies a list with its set or clear values. Neighbouring register entries are gathered into one
// continuous write, which saves transfers, and a command entry forces the batch out first so the
// list order holds on the chip. A null list is an error; an empty one, or one shorter than an
// entry, counts as done. The first failing write stops the list, leaving the entries before it
// applied.
int ic_5771_write_list(const ic577x_list_t* cfg, int set) {
  if (!cfg) {
    VX_LOGE(kTag, "cfg is NULL.");
    return VX_ERROR_INVALID;
  }
  if (!cfg->pData) {
    VX_LOGE(kTag, "cfg->pData is NULL!");
    return 0;
  }
  if (cfg->len < 4) return 0;
  // Bytes beyond the last full entry are ignored. The limit of 64 entries keeps the batch at 128
  // bytes or less, within what ic_5771_write_cont_register accepts.
  const int n = cfg->len / 4;
  if (n > kMaxListEntries) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }
  uint8_t batch[2 * kMaxListEntries];
  uint32_t k = 0;
  int r = 0;
  for (int i = 0; i < n && r == 0; ++i) {
    const uint8_t* e = cfg->pData + size_t(i) * 4;
    const uint8_t v = set ? e[2] : e[3];
    if (e[0] == kReg) {
      batch[k++] = e[1];
      batch[k++] = v;
      continue;
    }
    // k is reset even when the flush fails, so the final flush after the loop cannot send the same
    // pairs again.
    if (k) {
      r = ic_5771_write_cont_register(batch, k, 0);
      k = 0;
      if (r) break;
    }
    r = ic_5771_write_cmd(e[0], v);
  }
  if (r == 0 && k) r = ic_5771_write_cont_register(batch, k, 0);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5771_open_write_crc(void) { return ic_5771_write_cmd(0x24, 1); }
int ic_5771_open_int_mask(uint8_t mask) { return ic_5771_write_cmd(0x15, mask); }

// ---- mode setters ---------------------------------------------------------------------
namespace {

// Common path of the mode setters: set = 1 sends a slot's set values, 0 its clear values. The
// caller's name is passed along for the log.
int list_op(const char* name, int slot, int set) {
  const int r = ic_5771_write_list(&m_577x.ic_577x_list[slot], set);
  if (r) LOGE_CODE_AT(name, r);
  return r;
}

// Register 0x1B on 5733: the low nibble selects detection (6) or
// calibration (7) beside the analog trim.
int trim_1b(uint8_t select) {
  // The high nibble comes from the efuse trim and must survive the switch: a trim byte of 0x87
  // gives 0x86 for detection and 0x87 for calibration.
  return ic_5771_write_register(0x1B, uint8_t((m_577x.m_5773_efuse_analog[2] & 0xF0) | select));
}

}  // namespace

int ic_5771_set_fgr_mode(void) { return list_op(__func__, IC577X_FGR_MODULE_RST, 1); }
int ic_5771_set_single_detect_mode(int kind) {
  return list_op(__func__, kind ? IC577X_SINGLE_TOUCH_REGION : IC577X_SINGLE_LEAVE_REGION, 1);
}
int ic_5771_image_scan_start(void) { return list_op(__func__, IC577X_IMAGE_SCAN_START, 1); }
int ic_5771_clear_int(void) { return list_op(__func__, IC577X_CLEAR_INT, 1); }
int ic_5771_clear_reset_int(void) { return list_op(__func__, IC577X_CLEAR_RESET_INT, 1); }
int ic_5771_clear_finger_int(void) { return list_op(__func__, IC577X_CLEAR_FINGER_INT, 1); }
int ic_5771_clear_image_int(void) { return list_op(__func__, IC577X_CLEAR_IMAGE_INT, 1); }
int ic_5771_clear_base_cal_int(void) { return list_op(__func__, IC577X_CLEAR_BASE_CAL_INT, 1); }
int ic_5771_open_image_crc(void) { return list_op(__func__, IC577X_OPEN_CRC, 1); }
int ic_5771_set_agc_mode(void) { return list_op(__func__, IC577X_AUTO_AGC_CFG_LIST, 1); }
int ic_5771_clear_agc_mode(void) { return list_op(__func__, IC577X_AUTO_AGC_CFG_LIST, 0); }
int ic_5771_set_image_mode(void) { return list_op(__func__, IC577X_CAPTURE_IMAGE, 1); }
// The image interrupt is acknowledged before the capture list is cleared; if that fails, the
// capture configuration stays in place and the error is returned.
int ic_5771_clear_image_mode(void) {
  int r = list_op(__func__, IC577X_CLEAR_IMAGE_INT, 1);
  if (r == 0) r = list_op(__func__, IC577X_CAPTURE_IMAGE, 0);
  return r;
}
int ic_5771_set_nav_mode(void) { return list_op(__func__, IC577X_AUTO_NAV_AGC_CFG_LIST, 1); }
int ic_5771_clear_nav_mode(void) { return list_op(__func__, IC577X_AUTO_NAV_AGC_CFG_LIST, 0); }
int ic_5771_set_sensor_diff_mode(void) { return list_op(__func__, IC577X_SENSOR_DIFFER_CONFIG, 1); }
int ic_5771_set_sensor_diff_cal_mode(void) {
  return list_op(__func__, IC577X_SENSOR_DIFFER_CALIBRATION_CONFIG, 1);
}

// Loads the detection list and then the gain settings kept for finger detection. The caller still
// has to start the detection, through a single-detect list or a region list.
int ic_5771_cfg_finger_detect(void) {
  int r = list_op(__func__, IC577X_DETECT_FINGER, 1);
  if (r) return r;
  r = ic_5771_write_packed_agc(&m_577x.m_5771_agc_fgr_info);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Leaves detection however it was armed. The interrupt clear may fail without stopping the rest,
// so the lists are still cleared; its error is returned if nothing later fails. Clearing the touch
// region list also undoes an armed leave region, as both write the same registers with the same
// clear values.
int ic_5771_clear_detect_mode(void) {
  const int r0 = ic_5771_clear_finger_int();
  int r = list_op(__func__, IC577X_DETECT_FINGER, 0);
  if (r == 0) r = list_op(__func__, IC577X_DETECT_TOUCH_REGION, 0);
  if (r == 0 && is5733()) {
    r = trim_1b(6);
    if (r) VX_LOGE_CODE(kTag, r);
  }
  return r ? r : r0;
}

// The order is configuration, then the 5733 trim select, then the cycle list whose 0x8D write
// starts the calibration. The caller polls register 0x90 for the result and ends with
// ic_5771_clear_base_cal_mode.
int ic_5771_set_base_cal_mode(void) {
  int r = list_op(__func__, IC577X_CALIBRATION, 1);
  if (r == 0 && is5733()) {
    r = trim_1b(7);
    if (r) VX_LOGE_CODE(kTag, r);
  }
  if (r == 0) r = list_op(__func__, IC577X_CYCLE_CALIBRATION, 1);
  return r;
}

// Acknowledges the calibration interrupt first, then takes the configuration back. On the 5733 the
// low nibble of 0x1B returns to 6, otherwise later detection would run with the calibration
// select.
int ic_5771_clear_base_cal_mode(void) {
  int r = list_op(__func__, IC577X_CLEAR_BASE_CAL_INT, 1);
  if (r == 0) r = list_op(__func__, IC577X_CALIBRATION, 0);
  if (r == 0 && is5733()) {
    r = trim_1b(6);
    if (r) VX_LOGE_CODE(kTag, r);
  }
  if (r == 0) r = list_op(__func__, IC577X_CYCLE_CALIBRATION, 0);
  return r;
}

// Loads the basic configuration after a chip reset and, on chips with efuse trims, writes those
// trims over it. With the 5733 defaults 0x21, 0x87 and 0x0F, register 0x18 gets 0x21, 0x19 gets
// 0x77, 0x1A gets 0x0F and 0x1B gets 0x86. The 5773 sends the first three pairs, hence 6 bytes
// instead of 8.
int ic_5771_set_soft_reset_mode(void) {
  int r = list_op(__func__, IC577X_SOFT_RST, 1);
  if (r) return r;
  const uint8_t* t = m_577x.m_5773_efuse_analog;
  if (is5773() || is5733()) {
    uint8_t p[8] = {0x18, t[1], 0x19, uint8_t((t[2] & 0x0F) | 0x70), 0x1A, t[3],
                    0x1B, uint8_t((t[2] & 0xF0) | 6)};
    r = ic_5771_write_cont_register(p, is5733() ? 8 : 6, 0);
    if (r) VX_LOGE_CODE(kTag, r);
  }
  return r;
}

// ---- variants and start-up --------------------------------------------------------------
namespace {

// Fixed properties of one chip. An image has two bytes per pixel, so 64 x 64 gives 8192, and a
// navigation frame has one, so 48 x 48 gives 2304. The three byte counts are also the lengths
// ic_5771_read_finger_image accepts, so they must agree with the geometry.
struct VariantInfo {
  uint16_t id;
  uint32_t model;
  uint8_t cols, rows;
  uint32_t image_bytes;
  uint8_t nav_cols, nav_rows;
  uint32_t agc_bytes, nav_bytes;
  uint8_t rs_cols, rs_rows;          // with algo_rs
  uint8_t rs_cols_off, rs_rows_off;  // without
  // Selects the calibration path: 3 reads base and row compensation from the efuse, 1 measures
  // them from images, and other values calibrate the finger base on the chip or from readings.
  // Start-up may change the device's copy.
  int8_t chip_variant;
  ic5771_agc_t agc;
  uint16_t finger_base;
  bool force_charging_fix_off;
  // Offset of this chip's finger threshold in the configuration; both the reading and the raising
  // of the threshold go through it.
  size_t thr_offset;
};

constexpr VariantInfo kVariants[] = {
    {0x5771, 0x4608, 64, 64, 8192, 48, 48, 2304, 2304, 96, 96, 64, 64, 2, {0, 0xA0, 0x4C, 0}, 128,
     false, 363},
    {0x5773, 0x4608C, 64, 64, 8192, 48, 48, 2304, 2304, 96, 96, 64, 64, 3, {0, 0x4C, 0x80, 0}, 128,
     true, 367},
    {0x5781, 0x4688D, 80, 80, 12800, 48, 48, 4096, 2304, 96, 96, 80, 80, 2, {0, 0x75, 0x4C, 0},
     160, false, 371},
    {0x5733, 0x4606, 52, 56, 5824, 52, 40, 2496, 2080, 78, 84, 52, 56, 3, {0, 0x20, 0x50, 0}, 128,
     true, 375},
};

const VariantInfo* variant_of(uint16_t id) {
  for (const VariantInfo& v : kVariants)
    if (v.id == id) return &v;
  return nullptr;
}

// An unknown chip type falls back to the offset of the 5771.
size_t thr_offset() {
  const VariantInfo* v = variant_of(m_577x.m_577x_ic_type);
  return v ? v->thr_offset : 363;
}

// Used for elapsed times only; the value wraps, so compare differences and not absolute values. It
// is 0 when the clock cannot be read.
int32_t now_ms() {
  uint32_t s = 0, ms = 0;
  if (kx_pf_time_get_system_time(&s, &ms) != 0) return 0;
  return int32_t(s * 1000u + ms);
}

// Entries for operations that need no action on this chip family. They report success so that the
// ops table has a callable function in each of these slots; the material value is a constant and
// setting it has no effect.
int slot_wakeup(void) { return 0; }
int slot_send_command(uint8_t) { return 0; }
int slot_get_material_value(uint16_t* v) {
  if (v) *v = 0x200;
  return 0;
}
int slot_set_material_value(int32_t) { return 0; }

}  // namespace

// The threshold is the distance a reading must rise above the finger base. Without a configuration
// it is 0. It is read anew at each call, so a value raised by raise_threshold takes effect the
// next time a mode is armed.
uint8_t ic_5771_finger_thr(void) { return g_config ? g_config->u8(thr_offset()) : 0; }

// The framework's bad-point test, driven through this driver's test images;
// the chip is reset afterwards.
int ic_5771_badpoint_check(uint8_t* buf, int32_t* len) {
  const int r = ic_get_badpoint_lens(buf, len);
  VX_LOGI(kTag, "ic_get_badpoint_lens = %d ", r);
  // The test images leave the chip in a sensor-difference configuration, so it is reset whatever
  // the test returned; the test's own result goes back to the caller.
  ic_5771_soft_reset();
  return r;
}

// Prepares software state only: geometry, gain settings, list table and ops. No register is
// touched; that starts in ic_5771_init_config. A failure for an unknown id comes before the ops
// are assigned, so the device keeps whatever ops it had.
int ic_5771_init(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  // Every later step reads the configuration: without one nothing is set.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  fingerprint_device& d = dev();
  d.coating = 1;
  d.lens = 0;
  d.self_calibrate = 1;
  d.image_bits = 16;
  d.nav_bits = 8;
  d.algo_rs = int8_t(g_config->u8(kCfgAlgoRs));
  d.module_id = d.device_id;
  // Set before the variant lookup because the chip predicates, thr_offset and the list setup
  // depend on it.
  m_577x.m_577x_ic_type = d.device_id;
  memset(m_577x.m_577x_rowCompensate, 0, sizeof m_577x.m_577x_rowCompensate);

  const VariantInfo* v = variant_of(d.device_id);
  if (!v) {
    d.nav_cols = 48;
    d.nav_rows = 48;
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): Unknown m_577x_ic_type: 0x%04x",
                  "ic_5771_get_nav_info", __LINE__, d.device_id);
    LOGE_CODE_AT("ic_577x_init_ic_info", VX_ERROR_INVALID);
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }
  // Rows come before columns in this array, which is easy to swap. Entries 3, 6 and 7 are the
  // frame sizes in bytes for image, gain and navigation reads.
  uint32_t* info = m_577x.m_577x_ic_info;
  info[0] = v->model;
  info[1] = v->rows;
  info[2] = v->cols;
  info[3] = v->image_bytes;
  info[4] = v->nav_cols;
  info[5] = v->nav_rows;
  info[6] = v->agc_bytes;
  info[7] = v->nav_bytes;
  d.nav_cols = v->nav_cols;
  d.nav_rows = v->nav_rows;
  d.rs_cols = d.algo_rs ? v->rs_cols : v->rs_cols_off;
  d.rs_rows = d.algo_rs ? v->rs_rows : v->rs_rows_off;
  d.chip_variant = v->chip_variant;
  m_577x.m_5771_agc_img_info = v->agc;
  m_577x.m_5771_agc_fgr_info = v->agc;
  m_577x.m_5771_agc_nav_info = v->agc;
  // Entry 0 is the base for the sum reading and entries 1 to 6 those for the detector areas. They
  // all start from the same value until the efuse or a calibration replaces them.
  for (uint16_t& b : m_577x.m_577x_finger_base) b = v->finger_base;
  // The 5773 and 5733 switch multi-frame capture off even if the configuration asks for it; the
  // condition keeps the message quiet when it was off already.
  if (v->force_charging_fix_off && g_config->u8(kCfgChargingFix)) {
    vx_config_set_capture_multi_frame(0);
    VX_LOGI(kTag, "Warning: %04x force close charging_fix!!!", d.device_id);
  }

  fingerprint_device_ops& o = d.ops;
  o.init_config = ic_5771_init_config;
  o.clear_interrupt = ic_5771_clear_interrupt;
  o.config_power_mode = ic_5771_config_power_mode;
  o.wakeup = slot_wakeup;
  o.check_alive = ic_5771_check_alive;
  o.read_buffer = ic_5771_read_buffer;
  o.write_register = ic_5771_write_register;
  o.read_register = ic_5771_read_register;
  o.send_command = slot_send_command;
  o.read_sensor_data = ic_5771_read_sensor_data;
  o.config_device_mode = ic_5771_config_device_mode;
  o.query_device_status = ic_5771_query_device_status;
  o.get_finger_status = ic_5771_get_finger_status;
  o.get_nav_data = ic_5771_get_nav_data;
  o.badpoint_check = ic_5771_badpoint_check;
  o.get_test_image = ic_5771_get_test_image;
  o.get_material_value = slot_get_material_value;
  o.set_material_value = slot_set_material_value;
  o.soft_reset = ic_5771_soft_reset;
  o.reflesh_base = ic_5771_reflesh_base;
  o.recfg_int_mode = ic_5771_recfg_int_mode;
  o.get_touch_info = ic_5771_get_touch_info;
  o.init_image_agc = ic_5771_init_image_agc;
  g_stpacksize[VX_STPACK_IMAGE] = 0x2400;
  g_stpacksize[VX_STPACK_NAV] = 0x2400;
  d.cv_id = v->model;

  const int r = ic_577x_fw_init(d.device_id);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  d.module_id = d.device_id;
  VX_LOGI(kTag, "%x use device_id as module_id.", d.module_id);
  d.cols = uint8_t(info[2]);
  d.rows = uint8_t(info[1]);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int ic_5771_set_spi_speed(int hz) {
  const int r = vx_spi_config_speed(uint32_t(hz));
  if (r) VX_LOGE(kTag, "set spi speed(%dHz) error!!!", hz);
  VX_LOGI(kTag, "set spi_speed: %dk", hz / 1000);
  return r;
}

// Writes the scan-times code to 0xE0 and the flag to 0xEA. The code depends on the chip: 64 scans
// are code 4 on the 5771 and 7 elsewhere, while code 7 on the 5771 means 128. An unsupported count
// is logged and falls back to the 64-scan code, with no error to the caller beyond the write
// result.
int ic_5771_set_scan_times(int scans) {
  uint8_t code, flag;
  const bool b5771 = is5771(), b5781 = is5781();
  switch (scans) {
    case 32: code = b5771 ? 2 : 5; flag = 0; break;
    case 64: code = b5771 ? 4 : 7; flag = (b5771 || b5781) ? 1 : 0; break;
    case 128: code = b5771 ? 7 : 0x0B; flag = 1; break;
    default:
      VX_LOGE(kTag, "has no this type (%0d) of scan times!!!", scans);
      code = b5771 ? 4 : 7;
      flag = 1;
  }
  uint8_t p[4] = {0xE0, code, 0xEA, flag};
  const int r = ic_5771_write_cont_register(p, 4, 0);
  VX_LOGD(kTag, "set_times scanTimes is %0d.", scans);
  return r;
}

// Writes base, sum threshold and region threshold to 0x85, 0x86 and 0x87. Chips with areas also
// get the six area bases in 0xB0 to 0xB5, which makes 3 + 6 pairs and fills the 18-byte buffer
// exactly. The kind matters for the log text alone; the caller has already chosen matching
// thresholds.
int ic_5771_set_finger_detect_thr(int kind, uint8_t sum, uint8_t region) {
  if (region > 5) {
    VX_LOGE(kTag, "Wrong fgr_thr_rgn: 0x%02x !-> [0x00, 0x05]", region);
    return VX_ERROR_INVALID;
  }
  const uint16_t* base = m_577x.m_577x_finger_base;
  uint8_t p[18] = {0x85, uint8_t(base[0]), 0x86, sum, 0x87, region};
  uint32_t n = 6;
  if (has_areas()) {
    for (int k = 0; k < 6; ++k) {
      p[n++] = uint8_t(0xB0 + k);
      p[n++] = uint8_t(base[k + 1]);
    }
  }
  const int r = ic_5771_write_cont_register(p, n, 0);
  VX_LOGD(kTag, "set_fgr %s_thr, (base, sum, rgn) is (%d, 0x%02x, 0x%02x).",
          kind ? "touch" : "leave", base[0], sum, region);
  return r;
}

// Sets the interrupt level and the detection thresholds. With pulse, the level is written,
// inverted and restored, e.g. 1, 0, 1, as done after a reset. Touch uses the configured threshold
// with region 2, leave adds 8 and uses region 5: a threshold of 20 becomes 28 for leave.
int ic_5771_cfg_device(int kind, int pulse) {
  const uint8_t level = (g_config && g_config->u32(kCfgIntMode) != 0) ? 0 : 1;
  int r = ic_5771_write_cmd(0x17, level);
  if (r == 0 && pulse) {
    r = ic_5771_write_cmd(0x17, uint8_t(!level));
    if (r == 0) r = ic_5771_write_cmd(0x17, level);
  }
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  const uint8_t thr = ic_5771_finger_thr();
  const uint8_t sum = kind == 0 ? uint8_t(thr + 8) : thr;
  const uint8_t region = kind == 0 ? 5 : 2;
  r = ic_5771_set_finger_detect_thr(kind, sum, region);
  if (r) {
    LOGE_CODE_AT("ic_5771_set_sensitivity_level", r);
    VX_LOGE_CODE(kTag, r);
  }
  return r;
}

// Reads count bytes starting at an efuse address. The chip must be idle first; then 0x09 opens the
// access, 0x74 sets the address and repeated reads of 0x75 step through the bytes with a 1 ms
// pause before each one. The error of the closing register write takes precedence, then the first
// error, then that of the closing command.
int ic_5771_read_efuse_buf(uint8_t address, uint8_t* buf, int count) {
  if (!buf || count <= 0) {
    VX_LOGE(kTag, "data is NULL or length(%d) <= 0.", count);
    return VX_ERROR_INVALID;
  }
  int r = ic_5771_idle_mode();
  if (r) return r;
  int first = 0;
  if ((r = ic_5771_write_register(0x09, 1)) < 0 || (r = ic_5771_write_cmd(0x72, 0)) < 0 ||
      (r = ic_5771_write_cmd(0x74, address)) < 0) {
    VX_LOGE(kTag, "%d \n", r);
    first = r;
  }
  if (first == 0) {
    vx_util_msleep(1);
    // This first value is discarded: the loop below starts at index 0 again and overwrites it.
    r = ic_5771_read_cmd(0x75, &buf[0]);
    if (r < 0) first = r;
  }
  for (int i = 0; first == 0 && i < count; ++i) {
    vx_util_msleep(1);
    r = ic_5771_read_cmd(0x75, &buf[i]);
    if (r) {
      VX_LOGE(kTag, "read efuse address 0x%02x fail.", address + i);
      first = r;
    }
  }
  // The access is closed even after a failure, so that the efuse is not left open for the register
  // traffic that follows.
  const int end = ic_5771_write_cmd(0x70, 0);
  r = ic_5771_write_register(0x09, 0);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return first ? first : end;
}

// Fills the analog trims that ic_5771_set_soft_reset_mode writes. Defaults go in first and stay if
// the read fails or the first byte is not the marker 0x5A. A missing marker still returns 0, so
// the result tells whether the transfer worked, not whether trims were found.
int ic_5771_read_efuse_analog(void) {
  uint8_t* a = m_577x.m_5773_efuse_analog;
  if (is5773()) {
    a[1] = 0x20;
    a[2] = 0x07;
    a[3] = 0x0F;
  } else {
    a[1] = 0x21;
    a[2] = 0x87;
    a[3] = 0x0F;
  }
  const int32_t t0 = now_ms();
  uint8_t b[4] = {0, 0, 0, 0};
  const int r = ic_5771_read_efuse_buf(0, b, 4);
  if (r) {
    VX_LOGE_CODE(kTag, r);
  } else if (b[0] == 0x5A) {
    b[1] &= 0x3F;
    b[3] &= 0x1F;
    // The 5733 keeps the whole byte because its high nibble goes to register 0x1B; the 5773 uses
    // just the low nibble for 0x19.
    if (is5773()) b[2] &= 0x0F;
    memcpy(a, b, 4);
    VX_LOGI(kTag, "'%s' read efuse analog success.", __func__);
  } else {
    VX_LOGE(kTag, "efuse analog is empty! CP make a mistake.");
  }
  VX_LOGD(kTag, "'%s' consumed time %d ms.", __func__, now_ms() - t0);
  return r;
}

// Loads factory calibration from efuse address 6: gain base, finger bases and row compensation,
// closed by a CRC-8 in the last byte. Nothing in the state changes until both the CRC and the
// blank check pass. The new compensation is then written to the chip at once.
int ic_5771_read_efuse_data(void) {
  const int32_t t0 = now_ms();
  const int n = is5733() ? 41 : 42;
  uint8_t b[42] = {};
  int r = ic_5771_read_efuse_buf(6, b, n);
  if (r) return r;
  const uint8_t crc = vx_crc_8(b, n - 1, 0);
  if (crc != b[n - 1]) {
    VX_LOGE(kTag, "crc != r_buf.crc -> 0x%02x != 0x%02x", crc, b[n - 1]);
    VX_LOGI(kTag, "efuse buffer:");
    vx_util_hexdump_buf(b, n);
    return VX_ERROR_IO;
  }
  // A block whose first byte is 0x00 or 0xFF counts as unprogrammed even when its CRC matches.
  if (b[0] == 0x00 || b[0] == 0xFF) {
    VX_LOGE(kTag, "efuse is empty! Please calibrate the IC.");
    return VX_ERROR_IO;
  }
  VX_LOGI(kTag, "'%s' read %s efuse data success.", __func__, is5733() ? "5733" : "5773");
  memcpy(m_577x.m_5773_efuse_data, b, sizeof b);
  VX_LOGD(kTag, "efuse touch_thr = %u", b[2]);
  VX_LOGD(kTag, "'%s' consumed time %d ms.", __func__, now_ms() - t0);

  m_577x.m_5771_agc_fgr_info.base1 = b[0];
  uint8_t* row = m_577x.m_577x_rowCompensate;
  memset(row, 0, sizeof m_577x.m_577x_rowCompensate);
  // The 5733 has 56 rows: two rows at each edge have a byte of their own, and the 52 between share
  // 26 bytes, high nibble first. Nibbles are stored at half scale, so 0xA3 gives 20 and 6.
  if (is5733()) {
    row[0] = b[10] & 0x7F;
    row[1] = b[11] & 0x7F;
    for (int j = 0; j < 26; ++j) {
      row[2 + 2 * j] = uint8_t((b[12 + j] >> 4) * 2);
      row[3 + 2 * j] = uint8_t((b[12 + j] & 0x0F) * 2);
    }
    row[54] = b[38] & 0x7F;
    row[55] = b[39] & 0x7F;
  } else {
    // Here 31 bytes give rows 1 to 62 in the same nibble format. Rows 0 and 63 have no stored
    // value and keep the 0 from the memset.
    for (int j = 0; j < 31; ++j) {
      row[1 + 2 * j] = uint8_t((b[10 + j] >> 4) * 2);
      row[2 + 2 * j] = uint8_t((b[10 + j] & 0x0F) * 2);
    }
  }
  m_577x.m_577x_finger_base[0] = b[1];
  for (int k = 1; k <= 6; ++k) m_577x.m_577x_finger_base[k] = b[2 + k];
  r = ic_577x_set_row_compensate(dev().rows);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Resets the chip and maps the low two bits of register 0x01 to a vendor number: 0, 1, 2, 3 become
// 1, 3, 2, 4. A failure stores 0xFFFF, so later readers can tell it from a mapped number.
// ic_5771_init_config ignores the result.
int ic_5771_get_vendor_id(void) {
  int r = ic_5771_soft_reset();
  uint16_t v = 0;
  if (r == 0) r = ic_5771_read_register(0x01, &v);
  if (r) {
    LOGE_CODE_AT("ic_5771_get_vendor_id", r);
    VX_LOGE(kTag, "The vendor ID is invalid!");
    dev().vendor_id = 0xFFFF;
    return r;
  }
  static constexpr uint16_t kMap[4] = {1, 3, 2, 4};
  const uint16_t code = kMap[v & 3];
  VX_LOGD(kTag, "vendor id 0x%02x", code);
  dev().vendor_id = code;
  return 0;
}

// Brings the chip up: choose speeds, reset, read the version, load the trims, find working SPI
// speeds, then calibrate. The trims come before the speed detection because its soft reset writes
// them. Failed speed detection, touch calibration or vendor read do not stop start-up; a failed
// reset, or a bad efuse without a fallback, does.
int ic_5771_init_config(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  fingerprint_device& d = dev();
  if (is5771()) {
    m_577x.m_5771_spi_speed = 5000000;
    m_577x.m_5771_agc_speed = 3800000;
    m_577x.m_5771_nav_speed = 5800000;
  } else {
    m_577x.m_5771_spi_speed = 6000000;
    m_577x.m_5771_agc_speed = is5733() ? 5000000 : 6000000;
    m_577x.m_5771_nav_speed = is5733() ? 5000000 : 6000000;
  }
  // This replaces the image speed set above. On the 5771, scan code 4 stands for 64 scans, so rank
  // 1 and 3.8 MHz; the other chips get 6 MHz.
  const int rank = ic_5771_get_spi_rank(is5771() ? 4 : 7);
  int r = ic_5771_get_spi_speed(rank, &m_577x.m_5771_spi_speed);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  r = ic_5771_set_spi_speed(5000000);
  if (r == 0) r = ic_5771_soft_reset();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  uint16_t version = 0;
  // A failed read gives 0xFFFF, which cannot be taken for version 0 or 1 in the efuse fallback
  // below.
  if (ic_5771_read_register(0x04, &version) != 0) version = 0xFFFF;
  VX_LOGI(kTag, "%04x version id: 0x%02x", m_577x.m_577x_ic_type, version);
  d.ic_version = version;
  VX_LOGI(kTag, "'%s' IC%02x version is 0x%02x", __func__, m_577x.m_577x_ic_type, version);

  if (is5773() || is5733()) ic_5771_read_efuse_analog();
  ic_5771_spi_speed_detect();

  if (d.chip_variant == 3) {
    r = ic_5771_read_efuse_data();
    if (r) {
      VX_LOGE(kTag, "%d \n", r);
      // Early 5773 versions may have no usable efuse data. They continue as variant 2, which
      // calibrates the base on the chip, and the module id changes to 0x5771, which is what
      // cv_cryption_data is given from then on.
      if (is5773() && (d.ic_version == 0 || d.ic_version == 1)) {
        d.chip_variant = 2;
        d.module_id = 0x5771;
      } else {
        VX_LOGE(kTag, "IC%02x version 0x%02x NOT support eusfe empty or crc check failed.",
                m_577x.m_577x_ic_type, d.ic_version);
        VX_LOGE_CODE(kTag, r);
        return r;
      }
    }
  }

  if (d.chip_variant == 1) {
    r = ic_5771_base_calibration_img();
    if (r == 0) r = ic_5771_row_calibration();
    if (r) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  } else {
    for (int t = 0; t < 3; ++t) {
      // Before the last try the flag is dropped, so ic_5771_base_calibration_touch accepts the
      // readings without its noise check. Otherwise a noisy start would keep the old base.
      if (t == 2) m_577x.m_finger_base_init = 0;
      r = ic_5771_base_calibration_touch();
      if (r == 0) break;
      VX_LOGE_CODE(kTag, r);
    }
  }
  ic_5771_get_vendor_id();
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

// ---- SPI speeds -------------------------------------------------------------------------
int ic_5771_get_spi_rank(int scan_code) {
  uint32_t code = uint32_t(scan_code);
  if (is5781()) code |= 0xFF00;
  else if (is5771()) code |= 0x0F00;
  int rank, scans;
  switch (code) {
    case 0x0F02: case 0x0005: case 0xFF05: rank = 0; scans = 32; break;
    case 0x000B: case 0xFF0B: case 0x0F07: rank = 2; scans = 128; break;
    default: rank = 1; scans = 64;
  }
  VX_LOGD(kTag, "scan times from fw is %d, rank is %d", scans, rank);
  return rank;
}

// The rank is checked on the 5771 only, as the others use 6 MHz for every rank. A null speed
// pointer is allowed and leaves just the log line.
int ic_5771_get_spi_speed(int rank, int32_t* speed) {
  int32_t hz = 6000000;
  if (is5771()) {
    if (rank < 0 || rank > 2) {
      VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
      return VX_ERROR_INVALID;
    }
    hz = ic_5771_spi_speed[rank];
  }
  if (speed) *speed = hz;
  VX_LOGI(kTag, "get spi speed with rank is: %dk", hz / 1000);
  return 0;
}

namespace {

enum class ReadKind { image, agc, nav };

uint32_t read_bytes(ReadKind k) {
  const uint32_t* info = m_577x.m_577x_ic_info;
  return k == ReadKind::image ? info[3] : k == ReadKind::agc ? info[6] : info[7];
}

int write_img_agc() { return ic_5771_write_packed_agc(&m_577x.m_5771_agc_img_info); }

// Waits for image-ready; a timeout is no failure, the image may still be good.
void wait_image(const char* fn) {
  if (ic_5771_get_image_int() != 0) {
    vx_util_msleep(1);
    VX_LOGD(kTag, "'%s' image raw will be ok.", fn);
  }
}

// Describes one speed detection: names for the log, the frame kind, and a pointer to the speed in
// m_577x. ic_5771_read_finger_image lowers the value behind that pointer, and that is how the
// result is stored.
struct SpeedProc {
  const char* fn;
  const char* word;  // "img", "agc", "nav"
  const char* what;  // "image", "agc image", "nav image"
  const char* var;
  ReadKind kind;
  int32_t* speed;
};

// Prepares a scan of the given kind. For the gain frame the scan times are written after the list,
// since the list carries its own scan-times entries and would overwrite them.
// ic_5771_image_scan_start has to follow.
int configure(ReadKind k) {
  int r;
  switch (k) {
    case ReadKind::image:
      if ((r = write_img_agc()) != 0) return r;
      return ic_5771_set_image_mode();
    case ReadKind::agc:
      if ((r = ic_5771_set_agc_mode()) != 0) return r;
      if ((r = ic_5771_set_scan_times(64)) != 0) return r;
      return write_img_agc();
    case ReadKind::nav:
      if ((r = write_img_agc()) != 0) return r;
      return ic_5771_set_nav_mode();
  }
  return 0;
}

int close_step(ReadKind k) {
  switch (k) {
    case ReadKind::image: return ic_5771_clear_image_mode();
    case ReadKind::agc: return ic_5771_clear_agc_mode();
    case ReadKind::nav: return ic_5771_clear_nav_mode();
  }
  return 0;
}

// Finds a clock at which a full frame reads without underflow. Each of up to six tries configures,
// scans and reads; an underflow makes the read lower the speed by 200 kHz, so two such failures
// take 3.8 MHz to 3.4 MHz. The configuration is repeated each time because a failed read resets
// the chip.
int speed_for(const SpeedProc& p) {
  const uint32_t n = read_bytes(p.kind);
  uint8_t* buf = static_cast<uint8_t*>(vx_util_malloc(n ? n : 1));
  if (!buf) return VX_ERROR_NO_MEMORY;
  int result = VX_ERROR_IO;
  bool read_ok = false, setup_failed = false;
  for (int t = 0; t < 6 && !read_ok && !setup_failed; ++t) {
    VX_LOGD(kTag, "%s spi speed detect cnt is %d", p.word, t);
    int r = configure(p.kind);
    if (r == 0) r = ic_5771_image_scan_start();
    if (r == 0) {
      wait_image(p.fn);
      r = ic_5771_clear_image_int();
    }
    if (r < 0) {
      // A set-up step that fails ends the detection with its own code.
      LOGE_AT(p.fn, "%d \n", r);
      result = r;
      setup_failed = true;
      break;
    }
    read_ok = ic_5771_read_finger_image(buf, int(n), p.speed) == 0;
  }
  if (read_ok) {
    VX_LOGD(kTag, "%s spi detect init success, %s is %d", p.what, p.var, *p.speed);
    result = 0;
  } else if (!setup_failed) {
    LOGE_AT(p.fn, "#####################################################");
    LOGE_AT(p.fn, "%s spi detect init failed, %s is %d", p.what, p.var, *p.speed);
    LOGE_AT(p.fn, "#####################################################");
    result = VX_ERROR_IO;
  }
  vx_util_free(buf);
  // The mode is closed on every path past the allocation, and an error in closing replaces the
  // result, even a successful one, since the chip would then not be in a known mode.
  const int c = close_step(p.kind);
  if (c) {
    LOGE_CODE_AT(p.fn, c);
    result = c;
  }
  return result;
}

}  // namespace

int ic_5771_spi_speed_for_image(void) {
  return speed_for({__func__, "img", "image", "m_5771_spi_speed", ReadKind::image,
                    &m_577x.m_5771_spi_speed});
}
int ic_5771_spi_speed_for_agc(void) {
  return speed_for({__func__, "agc", "agc image", "m_5771_agc_speed", ReadKind::agc,
                    &m_577x.m_5771_agc_speed});
}
int ic_5771_spi_speed_for_nav(void) {
  return speed_for({__func__, "nav", "nav image", "m_5771_nav_speed", ReadKind::nav,
                    &m_577x.m_5771_nav_speed});
}

// Runs the three detections after a reset. A failure in one does not skip the next, so each speed
// gets its chance to be lowered, but success needs all three. The speeds found stay in m_577x
// either way.
int ic_5771_spi_speed_detect(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  const int32_t t0 = now_ms();
  int r = ic_5771_soft_reset();
  bool ok = false;
  if (r) {
    VX_LOGE_CODE(kTag, r);
  } else {
    const int ri = ic_5771_spi_speed_for_image();
    if (ri) VX_LOGE(kTag, "ic_5771_spi_speed_for_image return err: %d", ri);
    VX_LOGD(kTag, "-----------------------");
    const int ra = ic_5771_spi_speed_for_agc();
    if (ra) VX_LOGE(kTag, "ic_5771_spi_speed_for_agc return err: %d", ra);
    VX_LOGD(kTag, "-----------------------");
    const int rn = ic_5771_spi_speed_for_nav();
    if (rn) VX_LOGE(kTag, "ic_5771_spi_speed_for_nav return err: %d", rn);
    ok = ri == 0 && ra == 0 && rn == 0;
    if (ok) {
      // The 5771 gives up another 100 kHz as margin below the speed that just worked, so a
      // detected 3.8 MHz is used as 3.7 MHz. This happens once, after all three have passed.
      if (is5771()) {
        m_577x.m_5771_spi_speed -= 100000;
        m_577x.m_5771_agc_speed -= 100000;
        m_577x.m_5771_nav_speed -= 100000;
      }
      VX_LOGI(kTag, "use img spi speed is: %dk.", m_577x.m_5771_spi_speed / 1000);
      VX_LOGI(kTag, "use agc spi speed is: %dk.", m_577x.m_5771_agc_speed / 1000);
      VX_LOGI(kTag, "use nav spi speed is: %dk.", m_577x.m_5771_nav_speed / 1000);
    }
  }
  VX_LOGD(kTag, "spi speed detect time is: %d ms and %s.", now_ms() - t0,
          ok ? "success." : "failed !!!");
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return ok ? 0 : VX_ERROR_IO;
}

// ---- finger detection -------------------------------------------------------------------
namespace {

// Float to u16, saturating; NaN gives 0.
uint16_t sat_u16(float v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // 0. A plain v <= 0 would let it through to the conversion, which is undefined for NaN.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return uint16_t(v);
}

// Scales the raw detector sum to the range of the finger base. 64 columns give 128 / 64 = 2, the
// 52 columns of the 5733 give (48 * 2) / 64 = 1.5, and the 5781 uses a fixed 2. The geometry must
// be set in the device before a reading is taken.
float sum_divisor() {
  const uint32_t cols = dev().cols;
  if (is5781()) return 2.0f;
  if (is5733()) return float(((cols - 4) * 2) & 0xFF) / 64.0f;
  return float((cols % 128) * 2) / 64.0f;
}

}  // namespace

// Polls interrupt status 0x11 until the bits in the mask are set together, for at most 100 reads
// with no pause between them, so the time limit depends on the SPI speed. A failed read ends the
// wait with VX_ERROR_IO, a timeout gives VX_ERROR_IRQ_UNEXPECTED; both sleep for sleep_ms before
// returning.
int ic_5771_wait_int(uint8_t mask, int sleep_ms) {
  const int32_t t0 = now_ms();
  uint8_t s = 0;
  int r = VX_ERROR_IRQ_UNEXPECTED;
  for (int i = 0; i < 100; ++i) {
    if (ic_5771_read_cmd(0x11, &s) != 0) {
      r = VX_ERROR_IO;
      break;
    }
    if ((s & mask) == mask) {
      r = 0;
      break;
    }
  }
  const int32_t t1 = now_ms();
  if (r) {
    VX_LOGE(kTag, "%s. target_int = 0x%02x, raw_int = 0x%02x",
            r == VX_ERROR_IRQ_UNEXPECTED ? "Time out" : "Unknown err", mask, s);
    vx_util_msleep(uint32_t(sleep_ms));
  }
  VX_LOGD(kTag, "%s consumed time (%2d + %2d) ms.", __func__, t1 - t0, now_ms() - t1);
  return r;
}

int ic_5771_get_image_int(void) { return ic_5771_wait_int(1, 1); }

// Takes count readings of IC5771_READING values each: the scaled sum first, then six area values
// on chips that have them. With rescan each reading triggers its own detection and the mode is
// cleared at the end. Without it the registers are read as they stand, which is what the interrupt
// path needs to see the event's own values.
int ic_5771_get_finger_detect_sum(int rescan, uint16_t* readings, uint8_t count) {
  if (!readings) return VX_ERROR_INVALID;
  const int32_t t0 = now_ms();
  int r = 0;
  for (int i = 0; i < count; ++i) {
    uint16_t* rd = readings + size_t(i) * IC5771_READING;
    if (rescan) {
      if (is5781()) {
        if ((r = ic_5771_set_fgr_mode()) != 0) goto fail;
        vx_util_msleep(2);
      } else {
        vx_util_msleep(1);
      }
      if ((r = ic_5771_cfg_finger_detect()) != 0 || (r = ic_5771_open_int_mask(0)) != 0 ||
          (r = ic_5771_set_single_detect_mode(1)) != 0)
        goto fail;
      ic_5771_wait_int(8, 2);
    }
    uint16_t hi = 0, lo = 0;
    r = ic_5771_read_register(0x91, &hi);
    r = ic_5771_read_register(0x92, &lo);
    // The high byte comes from 0x91 and the low byte from 0x92. For example 0x01 and 0x00 make
    // 256, and a divisor of 2 gives 128.
    rd[0] = sat_u16(float(uint32_t(hi) * 256u + lo) / sum_divisor());
    VX_LOGI(kTag, "fgr_cur.sum is %d(0x%02x), base is %d(0x%02x)", rd[0], rd[0],
            m_577x.m_577x_finger_base[0], m_577x.m_577x_finger_base[0]);
    if (has_areas()) {
      // Area values are divided by d and then by 4. On the 5773 d is 64 / 4 = 16, so a raw 8192
      // becomes 128; on the 5733 d is 52 / 4 - 1 = 12. The test for 0 below guards against a
      // device whose columns are not set yet.
      const uint32_t d = is5773() ? dev().cols / 4u : dev().cols / 4u - 1u;
      for (int k = 0; k < 6; ++k) {
        hi = lo = 0;
        r = ic_5771_read_register(uint16_t(0xA0 + 2 * k), &hi);
        r = ic_5771_read_register(uint16_t(0xA1 + 2 * k), &lo);
        const uint32_t raw = uint32_t(hi) * 256u + lo;
        rd[1 + k] = uint16_t(d ? raw / d / 4u : 0);
        VX_LOGD(kTag, "fgr_cur.area[%d] is %d(0x%02x), base is %d(0x%02x)", k, rd[1 + k],
                rd[1 + k], m_577x.m_577x_finger_base[k + 1], m_577x.m_577x_finger_base[k + 1]);
      }
    }
  }
  if (rescan) {
    const int c = ic_5771_clear_detect_mode();
    if (c) {
      VX_LOGE_CODE(kTag, c);
      return c;
    }
  }
  VX_LOGD(kTag, "'%s' rescan = %s, frm = %d, consumed time %d ms.", __func__,
          rescan ? "true" : "false", count, now_ms() - t0);
  return r;
fail:
  VX_LOGE_CODE(kTag, r);
  return r;
}

// Starts one detection for touch or leave without waiting for it; the caller reads register 0x90
// afterwards. The steps all run even if an earlier one fails. An error from the mask or
// configuration comes back first, then one from the start, and a threshold error last.
int ic_5771_read_finger_status(int kind) {
  int first = ic_5771_open_int_mask(0);
  if (is5781()) {
    const int r = ic_5771_set_fgr_mode();
    if (first == 0) first = r;
    vx_util_msleep(2);
  }
  int r = ic_5771_cfg_finger_detect();
  if (first == 0) first = r;
  const int dev_r = ic_5771_cfg_device(kind, 0);
  const int last = ic_5771_set_single_detect_mode(kind);
  if (first) return first;
  if (last) return last;
  return dev_r;
}

// ---- calibration ---------------------------------------------------------------------------
namespace {

// Decides whether readings are quiet enough for a base: values from 60 to 200 and a spread below
// 6. The spread has its own pair of arguments because on chips with areas the range covers sums
// and areas while the spread covers the sums alone. Sums of 126, 128 and 130 pass; 126 to 132 do
// not.
bool gate_ok(uint16_t mn, uint16_t mx, uint16_t spread_mn, uint16_t spread_mx) {
  return spread_mx - spread_mn < 6 && mx <= 200 && mn >= 60;
}

void sums_of(const uint16_t* readings, int n, uint16_t* sums) {
  for (int i = 0; i < n; ++i) sums[i] = readings[size_t(i) * IC5771_READING];
}

}  // namespace

// Renews the finger base. Three readings must be quiet, then variant 2 runs the chip's own base
// calibration, and three more readings are checked before the new base is taken over. Finger bases
// change at the end only, so a noisy run keeps the old ones. Callers treat a failure as a reason
// to retry or to go on with the old base.
int ic_5771_base_calibration_touch(void) {
  const int32_t t0 = now_ms();
  fingerprint_device& d = dev();
  uint16_t cand[IC5771_READING];
  memcpy(cand, m_577x.m_577x_finger_base, sizeof cand);
  const uint8_t old_base1 = m_577x.m_5771_agc_fgr_info.base1;
  uint16_t rd[3 * IC5771_READING] = {};
  uint16_t sums[3], mn = 0, mx = 0;
  ic_5771_get_finger_detect_sum(1, rd, 3);
  sums_of(rd, 3, sums);
  cv_util_math_min_max(sums, 3, &mn, &mx);
  VX_LOGD(kTag, "rebase start, raw min: %d, max: %d", mn, mx);
  // This first gate applies once a base exists. During the very first calibration there is nothing
  // to fall back on, so the readings are used whatever they are.
  if (m_577x.m_finger_base_init && !gate_ok(mn, mx, mn, mx)) {
    VX_LOGE(kTag, "rebase detect noise, sub: %d", mx - mn);
    VX_LOGD(kTag, "'%s' 1 using time: %d ms", __func__, now_ms() - t0);
    return VX_ERROR_IO;
  }
  int result = 0;
  // Other variants skip this step and keep their gain base, for example the one from the efuse. A
  // failed attempt resets the chip before the next, and the fourth also takes back the calibration
  // mode.
  if (d.chip_variant == 2) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      int r = ic_5771_clear_base_cal_int();
      if (r) VX_LOGE_CODE(kTag, r);
      r = ic_5771_set_base_cal_mode();
      if (r) VX_LOGE_CODE(kTag, r);
      uint16_t st = 0;
      bool done = false;
      // Up to 30 polls 2 ms apart, so about 60 ms. The mask 0x1D leaves out bit 1: a status of
      // 0x07 counts as finished just like 0x05, while a set bit 3 or 4 does not.
      for (int i = 0; i < 30; ++i) {
        vx_util_msleep(2);
        if (ic_5771_read_register(0x90, &st) == 0 && (st & 0x1D) == 5) {
          done = true;
          break;
        }
      }
      if (done) {
        uint16_t bv = 0;
        ic_5771_read_register(0x94, &bv);
        VX_LOGD(kTag, "base calibration success. base_value is 0x%x", bv);
        m_577x.m_5771_agc_fgr_info.base1 = uint8_t(bv);
        // Read with rescan off, so the value belongs to the calibration that has just ended; it
        // has to come before the mode is cleared.
        ic_5771_get_finger_detect_sum(0, cand, 1);
        VX_LOGD(kTag, "finger_base_new: %d", cand[0]);
        result = ic_5771_clear_base_cal_mode();
        break;
      }
      VX_LOGE(kTag, "base calibration failed. base_statue is %x, cnt: %d.", st, attempt);
      ic_5771_soft_reset();
      if (attempt == 3) ic_5771_clear_base_cal_mode();
    }
  }
  ic_5771_get_finger_detect_sum(1, rd, 3);
  sums_of(rd, 3, sums);
  uint16_t smn = 0, smx = 0;
  cv_util_math_min_max(sums, 3, &smn, &smx);
  VX_LOGD(kTag, "rebase end, raw min:%d, max:%d", smn, smx);
  mn = smn;
  mx = smx;
  if (has_areas()) {
    if (d.chip_variant == 2 && (cand[0] > rd[0] ? cand[0] - rd[0] : rd[0] - cand[0]) > 2)
      VX_LOGE(kTag, "Finger status change! May be finger touching or leaving.");
    // On chips with areas the first of the fresh readings becomes the candidate, because it also
    // holds the six area bases. The range is then checked over nine values, the three sums and
    // those six areas, while the spread still comes from the sums.
    memcpy(cand, rd, sizeof cand);
    uint16_t nine[9];
    memcpy(nine, sums, sizeof sums);
    memcpy(nine + 3, rd + 1, 6 * sizeof(uint16_t));
    cv_util_math_min_max(nine, 9, &mn, &mx);
  }
  if (m_577x.m_finger_base_init == 0 || gate_ok(mn, mx, smn, smx)) {
    memcpy(m_577x.m_577x_finger_base, cand, sizeof cand);
    m_577x.m_finger_base_init = 1;
    VX_LOGD(kTag, "m_5771_agc_fgr_info.base1 is 0x%x, m_5771_finger_base.sum: %d",
            m_577x.m_5771_agc_fgr_info.base1, cand[0]);
    VX_LOGD(kTag, "'%s' 3 using time: %d ms", __func__, now_ms() - t0);
    return result;
  }
  // The calibration above may already have stored a new gain base. It belongs with the finger
  // base, so rejecting one has to restore the other.
  m_577x.m_5771_agc_fgr_info.base1 = old_base1;
  VX_LOGE(kTag, "rebase detect noise, sub: %d", smx - smn);
  VX_LOGD(kTag, "'%s' 2 using time: %d ms", __func__, now_ms() - t0);
  return VX_ERROR_IO;
}

// Recalibrates on request and resets the chip afterwards. The calibration result is dropped on
// purpose of the flow: a rejected run has kept the previous base, so the reset can follow in
// either case.
int ic_5771_reflesh_base(void) {
  int r = ic_5771_idle_mode();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  ic_5771_base_calibration_touch();
  r = ic_5771_soft_reset();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return 0;
}

// Recalibrates when three quiet readings lie clearly below the stored base, which a finger would
// raise and not lower. With a base of 128 the largest sum must be under 126. Up to four tries are
// made; the return value is 0 in every case, so arming goes on with the old base if they fail.
int ic_5771_base_check(void) {
  uint16_t rd[3 * IC5771_READING] = {};
  uint16_t sums[3], mn = 0, mx = 0;
  ic_5771_get_finger_detect_sum(1, rd, 3);
  sums_of(rd, 3, sums);
  cv_util_math_min_max(sums, 3, &mn, &mx);
  if (mx - mn < 6 && int(mx) < int(m_577x.m_577x_finger_base[0]) - 2) {
    int r = 0;
    for (int i = 0; i < 4; ++i)
      if ((r = ic_5771_base_calibration_touch()) == 0) break;
    if (r) VX_LOGE(kTag, "ic_5771_base_calibration_touch return: %d, ignore!", r);
  }
  return 0;
}

// Reports the stored base and one fresh sum after a reset. Either pointer may be null. The reading
// buffer starts at zero, so a failed detection gives a sum of 0 together with the error code.
int ic_5771_get_touch_info(uint16_t* base, uint16_t* sum) {
  ic_5771_soft_reset();
  if (base) *base = m_577x.m_577x_finger_base[0];
  uint16_t rd[IC5771_READING] = {};
  const int r = ic_5771_get_finger_detect_sum(1, rd, 1);
  if (sum) *sum = rd[0];
  return r;
}

// Writes the compensation of the first n rows. The 5771 maps rows into ordinary registers, 0 to 31
// at 0x60 to 0x7F and from 32 on at the row number itself, in bank 0. The other chips use the row
// number in the second bank. The limit of 80 rows matches the 160-byte buffer.
int ic_577x_set_row_compensate(int n) {
  if (n < 0 || n > int(dev().rows) || n > 80) {
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    return VX_ERROR_OVERFLOW;
  }
  uint8_t p[160];
  for (int r = 0; r < n; ++r) {
    p[2 * r] = is5771() ? uint8_t(r < 32 ? 0x60 + r : r) : uint8_t(r);
    p[2 * r + 1] = m_577x.m_577x_rowCompensate[r];
  }
  const int r = ic_5771_write_cont_register(p, uint32_t(2 * n), is5771() ? 0 : 1);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5771_base_calibration_img(void) {
  const int32_t t0 = now_ms();
  int r = ic_5771_set_agc_mode();
  if (r) return r;
  uint8_t agc[VX_AGC_SIZE] = {};
  r = ic_5771_transform_image_agc(&m_577x.m_5771_agc_fgr_info, agc);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  ic_5771_set_image_agc(agc);
  uint16_t hist[7] = {64, 0, 0, 0, 0, 0, 0};
  ic_5771_auto_agc_scan_invciper_historgam(hist);
  uint16_t b1 = 0;
  if ((r = ic_5771_read_register(0x84, &b1)) != 0) return r;
  const int32_t avg = hist[VX_HIST_AVG];
  // Moves the base so that the average lands on 128, since 1999360 is 128 * 15620. An average of
  // 140 gives 187440 / 11718 = 15 added to the value in register 0x84; an average below 128
  // subtracts in the same way.
  m_577x.m_577x_base_cal_img = uint8_t((b1 & 0xFF) + (avg * 15620 - 1999360) / 11718);
  VX_LOGD(kTag, "base1_adjust: 0x%x", m_577x.m_577x_base_cal_img);
  if ((r = ic_5771_clear_agc_mode()) != 0) return r;
  VX_LOGD(kTag, "'%s' using time: %d ms", __func__, now_ms() - t0);
  return 0;
}

namespace {
// Starting values for base2, the same as in the gain settings of kVariants; a change there has to
// be made here too.
uint8_t base2_of_variant() {
  if (is5773()) return 0x80;
  if (is5733()) return 0x50;
  return 0x4C;
}
}  // namespace

// Evens out brightness between rows by repeated scans. Each pass averages the rows, compares them
// with the mean of the inner rows and moves the compensation of rows that are off by one step. It
// ends when the inner rows lie close together, on an error, or after 30 passes, when the initial
// result code is returned. The image mode is cleared in each case once the buffer exists.
int ic_5771_row_calibration(void) {
  VX_LOGD(kTag, "'%s' enter", __func__);
  const int32_t t0 = now_ms();
  fingerprint_device& d = dev();
  const int rows = d.rows, cols = d.cols;
  // Four rows and four columns at each edge are left out of the averages, so anything of 8 or less
  // would divide by zero. The 80-row limit is the size of the local arrays.
  if (rows <= 8 || cols <= 8 || rows > 80) return VX_ERROR_INVALID;
  memset(m_577x.m_577x_rowCompensate, 0, size_t(rows));
  int comp[80] = {};
  int step = 4;
  const ic5771_agc_t set = {0, m_577x.m_577x_base_cal_img, base2_of_variant(), 0};
  int r = ic_5771_write_packed_agc(&set);
  if (r == 0) r = ic_5771_set_image_mode();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  const uint32_t bytes = uint32_t(rows) * uint32_t(cols) * 2u;
  uint8_t* img = static_cast<uint8_t*>(vx_util_malloc(bytes));
  if (!img) return VX_ERROR_NO_MEMORY;
  float rowavg[80], shift[80], sorted[80];
  int result = -62;
  for (int it = 1; it <= 30; ++it) {
    // A failed scan, clear or read would average a zeroed image as flat.
    r = ic_5771_image_scan_start();
    if (r == 0) {
      wait_image(__func__);
      r = ic_5771_clear_image_int();
    }
    if (r == 0) r = ic_5771_read_finger_image(img, int(bytes), &m_577x.m_5771_spi_speed);
    if (r) {
      VX_LOGE_CODE(kTag, r);
      result = r;
      break;
    }
    if (cv_cryption_data(img, int32_t(bytes), img, bytes, 0x10008, d.module_id) != 1)
      VX_LOGE(kTag, "error: cv_invciper_data.");
    for (int y = 0; y < rows; ++y) {
      float s = 0.0f;
      for (int x = 4; x <= cols - 5; ++x) {
        const size_t o = (size_t(y) * size_t(cols) + size_t(x)) * 2;
        s += float(uint16_t(img[o] | img[o + 1] << 8));
      }
      rowavg[y] = s / float(cols - 8);
    }
    int32_t acc = 0;
    // The sum is cut to an integer at each addition, so the reference can be slightly below the
    // true mean; it is used for relative shifts, where this small offset is the same for each row.
    for (int k = 4; k <= rows - 5; ++k) acc = int32_t(float(acc) + rowavg[k]);
    const float ref = float(acc) / float(rows - 8);
    for (int y = 0; y < rows; ++y) {
      // Together these factors multiply the difference by 0.4: a row 10 counts above the reference
      // has a shift of 4.0. Hence the spread limit of 4.0 below means less than 10 counts between
      // the inner rows.
      float v = rowavg[y] - ref;
      v = v * (1.0f / 1024.0f);
      v = v * 1600.0f;
      v = v / 1000.0f;
      v = v * 256.0f;
      shift[y] = v;
    }
    const int m = rows - 8;
    // Convergence is judged on the inner rows only. The edge rows still receive their own
    // correction in the loop that follows.
    memcpy(sorted, shift + 4, size_t(m) * sizeof(float));
    cv_util_bubble_sort(sorted, m, 1);
    const float spread = sorted[m - 1] - sorted[0];
    VX_LOGD(kTag, "row maxShift-MAX-min: %0d times-(%f)-(%f)-(%f)", it, double(spread),
            double(sorted[m - 1]), double(sorted[0]));
    if (spread < 4.0f) {
      VX_LOGD(kTag, "row calibration ok.");
      VX_LOGD(kTag, "row calibration ok, m_5771_rowCompensate.");
      vx_util_hexdump_buf(m_577x.m_577x_rowCompensate, rows);
      result = 0;
      break;
    }
    for (int y = 0; y < rows; ++y) {
      // A row within 0.5, or 1.25 counts, stays untouched, which prevents its value from toggling
      // from pass to pass. A bright row is stepped down and a dark one up, inside the range -16 to
      // 15.
      if (!(shift[y] > 0.5f || shift[y] < -0.5f)) continue;
      if (shift[y] >= 0.0f)
        comp[y] = comp[y] < -15 ? -16 : comp[y] - step;
      else
        comp[y] = comp[y] >= 15 ? 15 : comp[y] + step;
    }
    // The register takes a signed value in five bits, so -3 is stored as 0x1D. The next scan
    // already uses the values written here.
    for (int y = 0; y < rows; ++y) m_577x.m_577x_rowCompensate[y] = uint8_t(comp[y] & 0x1F);
    ic_577x_set_row_compensate(rows);
    // Steps go 4, 2 and then 1: coarse at first and fine afterwards, so the loop can settle.
    if (step != 1) step /= 2;
  }
  vx_util_free(img);
  r = ic_5771_clear_image_mode();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "row_calibration time : %d ms.", now_ms() - t0);
  VX_LOGD(kTag, "'%s' leave", __func__);
  return result;
}

// ---- automatic gain control -------------------------------------------------------------------
int ic_5771_transform_image_agc(const ic5771_agc_t* p, uint8_t* agc) {
  if (!p || !agc) {
    VX_LOGE(kTag, "p_5771_agc or p_agc is NULL.");
    return VX_ERROR_INVALID;
  }
  vx_agc_set(agc, 0, uint16_t((p->gain >> 4) & 7));
  vx_agc_set(agc, 1, uint16_t(p->gain & 7));
  vx_agc_set(agc, 2, 0);
  vx_agc_set(agc, 3, 0);
  vx_agc_set(agc, 4, p->base1);
  vx_agc_set(agc, 5, p->base2);
  vx_agc_set(agc, 6, p->adc);
  return 0;
}

// Packs the two gain fields back into one byte and sends gain, base1, base2 and ADC setting to
// 0x11, 0x84, 0x83 and 0x16 in a single continuous write. get_image_agc reads the same four
// registers back.
int ic_5771_set_image_agc(const uint8_t* agc) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  const uint8_t coarse = uint8_t(vx_agc_get(agc, 0)), fine = uint8_t(vx_agc_get(agc, 1));
  const uint8_t gain = uint8_t((fine & 7) | (coarse & 7) * 16);
  const uint8_t b1 = uint8_t(vx_agc_get(agc, 4)), b2 = uint8_t(vx_agc_get(agc, 5)),
                adc = uint8_t(vx_agc_get(agc, 6));
  uint8_t p[10] = {0x06, 1, 0x11, gain, 0x84, b1, 0x83, b2, 0x16, adc};
  const int r = ic_5771_write_cont_register(p, 10, 0);
  VX_LOGD(kTag, "set agc, gain-base1-base2-adc: %x-%x-%x-%x", gain, b1, b2, adc);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5771_write_packed_agc(const ic5771_agc_t* packed) {
  uint8_t agc[VX_AGC_SIZE] = {};
  const int r = ic_5771_transform_image_agc(packed, agc);
  if (r) return r;
  return ic_5771_set_image_agc(agc);
}

// Stores the caller's settings without touching the chip. They take effect when
// ic_5771_raw_scan_mode writes them before its scan.
int ic_5771_init_image_agc(const uint8_t* agc) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  ic5771_agc_t& p = m_577x.m_5771_private_agc;
  p.gain = uint8_t((vx_agc_get(agc, 0) & 7) << 4 | (vx_agc_get(agc, 1) & 7));
  p.base1 = uint8_t(vx_agc_get(agc, 4));
  p.base2 = uint8_t(vx_agc_get(agc, 5));
  p.adc = uint8_t(vx_agc_get(agc, 6));
  VX_LOGD(kTag, "init agc, gain-dac1-dac2-adc: 0x%02x-0x%02x-0x%02x-0x%02x", p.gain, p.base1,
          p.base2, p.adc);
  return 0;
}

// Scans a gain frame, decodes it in place and reduces it to histogram values. The gain mode must
// be set beforehand. Both 0 and 1 from cv_cryption_data count as success. The output may be null
// and is filled only when the decoding has passed.
int ic_5771_auto_agc_scan_invciper_historgam(uint16_t* out) {
  int r = ic_5771_image_scan_start();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  wait_image(__func__);
  ic_5771_clear_image_int();
  const uint32_t n = m_577x.m_577x_ic_info[6];
  uint8_t* buf = static_cast<uint8_t*>(vx_util_malloc(n ? n : 1));
  if (!buf) return VX_ERROR_NO_MEMORY;
  ic_5771_read_finger_image(buf, int(n), &m_577x.m_5771_agc_speed);
  r = cv_cryption_data(buf, int32_t(n), buf, n, 0x10008, dev().module_id);
  if (r != 0 && r != 1) {
    VX_LOGE_CODE(kTag, r);
    vx_util_free(buf);
    return r;
  }
  uint16_t h[7] = {64, 0, 0, 0, 0, 0, 0};
  vx_util_image_histogram(buf, n, h, 0, 0xFF);
  vx_util_free(buf);
  if (out) memcpy(out, h, sizeof h);
  VX_LOGD(kTag, "calc hist min-max-mid-ptp-avg: (%d)-(%d)-(%d)-(%d)-(%d)", h[VX_HIST_MIN],
          h[VX_HIST_MAX], h[VX_HIST_MID], h[VX_HIST_PTP], h[VX_HIST_AVG]);
  return 0;
}

// Classifies a fresh reading with a dead zone of 3 on each side of base plus threshold. With base
// 128 and threshold 20 the centre is 148: 151 and above is touch (1), 145 and below is leave (2),
// anything between is unknown (0). It returns 0 even if the reading failed, so the status is what
// counts.
int ic_5771_agc_check_finger(uint8_t* status) {
  uint16_t rd[IC5771_READING] = {};
  ic_5771_get_finger_detect_sum(1, rd, 1);
  const int t = int(m_577x.m_577x_finger_base[0]) + ic_5771_finger_thr();
  const int sum = rd[0];
  uint8_t s;
  if (sum >= t + 3) {
    s = 1;
    VX_LOGI(kTag, "'%s' finger: touch(%d >= %d)", __func__, sum, t + 3);
  } else if (sum <= t - 3) {
    s = 2;
    VX_LOGI(kTag, "'%s' finger: leave(%d <= %d)", __func__, sum, t - 3);
  } else {
    s = 0;
    VX_LOGI(kTag, "'%s' finger: unknown(%d < %d < %d)", __func__, t - 3, sum, t + 3);
  }
  if (status) *status = s;
  return 0;
}

// Shifts base1 so that the average moves towards 128. The 5773 and 5733 use a quarter of the
// factor. With register value 160 and average 140, a factor of 15620 adds 15 and gives 175.
// Results of 255 and more are held at 255.
uint16_t ic_5771_agc_base1(uint8_t reg84, uint16_t avg) {
  const int32_t k = (is5773() || is5733()) ? 3905 : 15620;
  const int32_t v = int32_t(reg84) + (k * int32_t(avg) - k * 128) / 11718;
  const uint16_t u = uint16_t(uint32_t(v));  // a negative sum wraps high and gives 255
  return u >= 255 ? 255 : u;
}

// Works out to 64 / ptp, at most 8: a peak-to-peak of 20 gives 3, 8 or less gives 8, and above 64
// the result is 0. The caller stores the gain as this value minus one, and handles 0 separately.
uint8_t ic_5771_agc_gain_multiplier(uint16_t ptp) {
  if (ptp == 0) return 8;
  uint8_t m = uint8_t(16384u / (uint32_t(ptp) * 256u));
  return m > 8 ? 8 : m;
}

// Moves base2 by the distance of the mid value from 128, divided by the gain multiplier. With mid
// 148, multiplier 3 and register value 76 the shift is about 10.66, giving 86. A multiplier of 0
// makes an infinity, which the limits below turn into 0 or 255 depending on its sign.
uint16_t ic_5771_agc_base2(uint8_t reg83, uint16_t mid, uint8_t m) {
  const double v = ((double(mid) - 128.0) * 4.0 * 0.001562) / (double(m) * 0.003906) + double(reg83);
  uint32_t u;
  if (v != v) u = 0;  // NaN (mid 128 with m 0)
  else if (v <= 0.0) u = 0;
  else if (v >= 4294967295.0) u = 0xFFFFFFFFu;
  else u = uint32_t(v);
  const uint16_t low = uint16_t(u);
  return low >= 255 ? 255 : low;
}

// Larger contrast needs less amplification: a peak-to-peak of 100 gives 20 and so setting 4, 128
// and above gives 0, and 64 gives the maximum of 15. A value of 0 is raised to 1 to avoid the
// division by zero.
uint8_t ic_5771_agc_adc(uint16_t ptp) {
  if (ptp == 0) ptp = 1;
  const uint8_t a = uint8_t(8192u / (uint32_t(ptp) * 4u));
  if (a < 16) return 0;
  if (a < 32) return uint8_t(a - 16);
  return 15;
}

// Finds gain settings with two scans: a quick one for base1 and gain, then a longer one for base2
// and the ADC setting. The caller's settings are overwritten only if a finger is on the sensor
// afterwards; in each other case, errors included, they keep their last value. With pre_check, a
// sensor without a finger returns 0 at once.
int ic_5771_auto_agc_calc(ic5771_agc_t* agc, int pre_check) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc_info is NULL.");
    return VX_ERROR_INVALID;
  }
  VX_LOGD(kTag, "'%s' enter.", __func__);
  const int32_t t0 = now_ms();
  ic5771_agc_t w = {0,
                    dev().chip_variant == 1 ? m_577x.m_577x_base_cal_img
                                            : m_577x.m_5771_agc_fgr_info.base1,
                    base2_of_variant(), 0};
  uint8_t before = 0, after = 0;
  int r = 0;
  bool stored = false;
  if (pre_check) {
    ic_5771_agc_check_finger(&before);
    if (before == 1) {
      VX_LOGD(kTag, "'%s' finger is touching before auto agc...", __func__);
    } else if (before == 0) {
      VX_LOGD(kTag, "'%s' maybe finger is touching before auto agc...", __func__);
    } else {
      VX_LOGI(kTag, "'%s' finger is left before auto agc!", __func__);
      return 0;
    }
  }
  uint16_t h[7] = {};
  uint16_t reg = 0;
  uint8_t m = 0;
  // Pass 1, 32 scans: base1 and the gain.
  if ((r = ic_5771_set_agc_mode()) != 0 || (r = ic_5771_set_scan_times(32)) != 0 ||
      (r = ic_5771_write_packed_agc(&w)) != 0)
    goto end;
  if ((r = ic_5771_auto_agc_scan_invciper_historgam(h)) < 0) {
    VX_LOGE(kTag, "%d \n", r);
    goto end;
  }
  // The result is computed from the value read back from the chip rather than from w, so it builds
  // on what was active during the scan.
  if ((r = ic_5771_read_register(0x84, &reg)) != 0) goto end;
  {
    const uint16_t b1 = ic_5771_agc_base1(uint8_t(reg), h[VX_HIST_AVG]);
    VX_LOGD(kTag, "calc base1 is: 0x%02x", b1);
    w.base1 = uint8_t(b1);
    m = ic_5771_agc_gain_multiplier(h[VX_HIST_PTP]);
    // The register counts from zero, so a multiplier of 3 is gain 2. The multiplier itself is kept
    // for the base2 formula in the second pass.
    w.gain = m ? uint8_t(m - 1) : 0;
    VX_LOGD(kTag, "calc gain is: %x", w.gain);
  }
  // Pass 2, 64 scans: base2 and the ADC setting.
  if ((r = ic_5771_set_scan_times(64)) != 0 || (r = ic_5771_write_packed_agc(&w)) != 0) goto end;
  if ((r = ic_5771_auto_agc_scan_invciper_historgam(h)) < 0) {
    VX_LOGE(kTag, "%d \n", r);
    goto end;
  }
  if (h[VX_HIST_PTP] == 0) h[VX_HIST_PTP] = 1;
  if ((r = ic_5771_read_register(0x83, &reg)) != 0) goto end;
  {
    const uint16_t b2 = ic_5771_agc_base2(uint8_t(reg), h[VX_HIST_MID], m);
    w.base2 = uint8_t(b2);
    VX_LOGD(kTag, "calc base2 is: 0x%02x", b2);
    w.adc = ic_5771_agc_adc(h[VX_HIST_PTP]);
    VX_LOGD(kTag, "calc adc is: %x", w.adc);
  }
  if ((r = ic_5771_clear_agc_mode()) != 0) goto end;
  ic_5771_agc_check_finger(&after);
  {
    bool touch = after == 1;
    // An unclear reading after the measurement counts as touch if no check was made before, or if
    // that one was unclear too. A finger seen clearly before and not now was probably lifting, and
    // the measured settings are dropped.
    if (after == 0) touch = !pre_check || before == 0;
    if (touch) {
      *agc = w;
      stored = true;
      VX_LOGD(kTag, "auto agc is gain-base1-base2-adc: 0x%x-0x%x-0x%x-0x%x", w.gain, w.base1,
              w.base2, w.adc);
    } else {
      VX_LOGD(kTag, "'%s' auto agc faild, using last agc", __func__);
    }
  }
end:
  (void)stored;
  VX_LOGD(kTag, "agc all time is : %d ms and auto agc %s", now_ms() - t0,
          r == 0 ? "success." : "failed, use last agc!!!");
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return r;
}

// ---- modes and status ------------------------------------------------------------------------
int ic_5771_idle_mode(void) {
  uint8_t s = 0;
  int r = ic_5771_read_cmd(0x13, &s);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "set_sleep: idle, reg1 = 0x%02x", s);
  if (is5733() && (s & 0x08)) {
    if ((r = ic_5771_write_cmd(0x0F, 0)) != 0) return r;
    int cnt = 0, err = 0;
    bool left = false;
    for (; cnt < 100; ++cnt) {
      uint8_t t = 0;
      if ((err = ic_5771_read_cmd(0x13, &t)) != 0) break;
      if (!(t & 0x08)) {
        left = true;
        break;
      }
    }
    VX_LOGI(kTag, "Note: left deep sleep mode!### cnt = %d, err = %d", cnt, err);
    if (!left) vx_util_msleep(1);
  }
  if (!(s & 0x02)) {
    if ((r = ic_5771_write_cmd(0x08, 0)) != 0) return r;
    bool idle = false;
    for (int i = 0; i < 200; ++i) {
      uint8_t t = 0;
      if ((r = ic_5771_read_cmd(0x13, &t)) != 0) {
        // A status read that fails is reported, not taken for idle.
        VX_LOGE_CODE(kTag, r);
        vx_util_msleep(2);
        return r;
      }
      if (t & 0x02) {
        idle = true;
        break;
      }
    }
    if (!idle) vx_util_msleep(2);
  }
  return 0;
}

// Deep sleep exists on the 5733 alone and has to be requested with 0x0E before the normal sleep
// command. ic_5771_idle_mode is the way back from both.
int ic_5771_sleep_mode(int deep) {
  VX_LOGD(kTag, "set_sleep: sleep");
  int r;
  if (deep && is5733()) {
    VX_LOGI(kTag, "Warning: entry deep sleep mode!###");
    if ((r = ic_5771_write_cmd(0x0E, 0)) != 0) return r;
  }
  return ic_5771_write_cmd(0x07, 0);
}

int ic_5771_clear_interrupt(void) {
  int r = ic_5771_idle_mode();
  if (r == 0) r = ic_5771_clear_int();
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Mode 0 wakes the chip and mode 2 sends it to deep sleep; other values do nothing and return 0.
// If status byte 2 shows the controller busy, the chip is reset first and still put to sleep, but
// VX_ERROR_BUSY is returned so the caller learns of it. An error from the sleep command takes
// precedence.
int ic_5771_config_power_mode(int mode) {
  if (mode == 0) return ic_5771_idle_mode();
  if (mode != 2) return 0;
  uint8_t st[3] = {0, 0, 0};
  int r = ic_5771_read_cmd_data(0x40, st, 3);
  if (r) VX_LOGE_CODE(kTag, r);
  if (r == 0 && (st[2] & 0x20)) {
    VX_LOGI(kTag, "warning: mcu is busy %x", st[2]);
    r = VX_ERROR_BUSY;
  }
  if (r == VX_ERROR_BUSY) ic_5771_soft_reset();
  const int s = ic_5771_sleep_mode(1);
  return s ? s : r;
}

// Reopens the write CRC, writes the interrupt mode back as the chip reported it and then sets the
// level from the configuration. Only the result of the last write is returned.
int ic_5771_recfg_int_mode(void) {
  uint8_t m = 0;
  ic_5771_read_cmd(0x18, &m);
  VX_LOGD(kTag, "int_mode read %d", m);
  ic_5771_open_write_crc();
  ic_5771_write_cmd(0x17, m);
  return ic_5771_write_cmd(0x17, (g_config && g_config->u32(kCfgIntMode) != 0) ? 0 : 1);
}

// Collects status for the log and changes nothing. Reads that fail show up as zeros, since the
// variables are preset; the return value belongs to the last of the common status reads.
int ic_5771_read_current_stat(void) {
  uint8_t id[4] = {}, reg[2] = {}, cur = 0, mask = 0, fifo = 0, st[3] = {};
  ic_5771_read_cmd_data(0xA0, id, 4);
  ic_5771_read_buffer(0x02, reg, 2);
  ic_5771_read_cmd(0x13, &cur);
  ic_5771_read_cmd(0x16, &mask);
  ic_5771_read_cmd(0x12, &fifo);
  const int r = ic_5771_read_cmd_data(0x40, st, 3);
  VX_LOGD(kTag,
          "cv_id: %02x-%02x-%02x-%02x, reg_id: %02x-%02x, cur_stat=%02x, int_mask=%02x, "
          "fifo_stat=%02x, stc_stat=%02x, fgr_stat=%02x, sys_stat=%02x",
          id[0], id[1], id[2], id[3], reg[0], reg[1], cur, mask, fifo, st[0], st[1], st[2]);
  if (is5733()) {
    VX_LOGD(kTag, "ESD check is %s", (cur & 0x10) ? "ENABLE" : "DISABLE");
    uint8_t a = 0, b = 0;
    ic_5771_read_cmd(0x7A, &a);
    ic_5771_read_cmd(0x7B, &b);
    VX_LOGD(kTag, "0x7A = 0x%02x, 0x7B = 0x%02x", a, b);
  }
  return r;
}

// Returns 1 when neither an ESD event nor a watchdog event is flagged, 0 when one is, and an error
// code if the status cannot be read. Chips other than the 5733 report 1 without any transfer.
int ic_5771_get_esd_status(void) {
  if (!is5733()) return 1;
  uint8_t s = 0, a = 0, b = 0;
  int r;
  if ((r = ic_5771_read_cmd(0x13, &s)) != 0 || (r = ic_5771_read_cmd(0x7A, &a)) != 0 ||
      (r = ic_5771_read_cmd(0x7B, &b)) != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "ESD check is %s. (0x%02x, 0x%02x)", (a == 0 && b == 0xFF) ? "ENABLE" : "DISABLE", a,
          b);
  int result;
  if (s & 0x10) {
    VX_LOGD(kTag, "ESD is shot.");
    ic_5771_read_current_stat();
    result = 0;
  } else {
    VX_LOGD(kTag, "ESD is't shot.");
    result = 1;
  }
  if (s & 0x20) {
    VX_LOGD(kTag, "WDT is shot.");
    ic_5771_read_current_stat();
    result = 0;
  } else {
    VX_LOGD(kTag, "WDT is't shot.");
  }
  return result;
}

// Asks for the chip id up to four times. An id of 0x0000 or 0xFFFF looks like a bus without an
// answer and leads to another try after 1 ms. A real id is not enough: the event status must be
// clean as well, otherwise the result after the last try is VX_ERROR_ESD.
int ic_5771_check_alive(void) {
  for (int t = 0; t < 4; ++t) {
    uint8_t b[2] = {0, 0};
    const int r = ic_5771_read_cmd_data(0xA0, b, 2);
    const uint16_t id = uint16_t(b[0] | b[1] << 8);
    VX_LOGD(kTag, "id:%04x", id);
    if (id == 0 || id == 0xFFFF) {
      vx_util_msleep(1);
      continue;
    }
    // A status read that fails is a failed try, not a live chip.
    if (ic_5771_get_esd_status() > 0) return r;
  }
  VX_LOGE_CODE(kTag, VX_ERROR_ESD);
  return VX_ERROR_ESD;
}

// Writes 0 and 0xFF through 0x78 and 0x79 and expects to read them back at 0x7A and 0x7B. An SPI
// error ends it at once; a wrong echo is tried again.
int ic_5771_setup_esd(void) {
  // The chip confirms within a few rounds; a chip that never does is left
  // as it is after three.
  for (int round = 0; round < 3; ++round) {
    uint8_t a = 0, b = 0;
    int r;
    if ((r = ic_5771_write_cmd(0x78, 0)) != 0 || (r = ic_5771_write_cmd(0x79, 0xFF)) != 0 ||
        (r = ic_5771_read_cmd(0x7A, &a)) != 0 || (r = ic_5771_read_cmd(0x7B, &b)) != 0) {
      LOGE_CODE_AT("ic_5771_setup_esd", r);
      return r;
    }
    if (a == 0 && b == 0xFF) {
      VX_LOGD(kTag, "enable ESD success!");
      return 0;
    }
    VX_LOGE(kTag, "enable ESD fail! 0x%02X, 0x%02X", a, b);
  }
  return VX_ERROR_ESD;
}

// Resets the chip and restores what the reset wiped, in a fixed order: write CRC, idle, basic
// configuration with trims, row compensation, interrupt level and thresholds. Each step runs only
// if the previous one succeeded. It also forgets a pending raw scan and the armed touch mode, so a
// mode has to be armed again afterwards.
int ic_5771_soft_reset(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  fingerprint_device& d = dev();
  int r = ic_5771_idle_mode();
  if (r == 0) {
    r = ic_5771_write_cmd(0x8F, 0);
    vx_util_msleep(2);
  }
  if (r == 0) {
    if (ic_5771_get_esd_status() != 0) ++d.reset_count;
    r = ic_5771_open_write_crc();
  }
  if (r == 0) r = ic_5771_idle_mode();
  if (r == 0) r = ic_5771_set_soft_reset_mode();
  // Variants 1 and 3 have measured or factory row values that must be written again after a reset;
  // the other variants do not use them.
  if (r == 0 && (d.chip_variant == 1 || d.chip_variant == 3)) r = ic_577x_set_row_compensate(d.rows);
  if (r == 0) r = ic_5771_cfg_device(1, 1);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (is5733()) ic_5771_setup_esd();
  m_577x.m_577x_raw_scan_flag = 0;
  m_577x.m_577x_touch_mode = 0;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

// Like ic_5771_soft_reset but without the basic configuration list, the trims and the ESD setup,
// so the chip keeps more of its reset values. ic_5771_get_test_image uses it before the
// sensor-difference calibration, which loads its own long list.
void ic_5771_soft_reset_only(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  fingerprint_device& d = dev();
  uint8_t v = 0;
  ic_5771_read_cmd(0x16, &v);
  ic_5771_read_cmd(0x11, &v);
  int r = ic_5771_write_cmd(0x8F, 0);
  if (r == 0) {
    vx_util_msleep(2);
    if (ic_5771_get_esd_status() != 0) ++d.reset_count;
    r = ic_5771_open_write_crc();
  }
  if (r == 0) r = ic_5771_idle_mode();
  if (r == 0 && (d.chip_variant == 1 || d.chip_variant == 3)) r = ic_577x_set_row_compensate(d.rows);
  if (r == 0) r = ic_5771_cfg_device(1, 1);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return;
  }
  m_577x.m_577x_raw_scan_flag = 0;
  m_577x.m_577x_touch_mode = 0;
  VX_LOGD(kTag, "'%s' leave.", __func__);
}

// Gives a plain touch (1) or leave (2) with no unknown zone, using half the threshold: base 128
// and threshold 20 put the border at 138, and 138 itself counts as touch. The first argument is
// not used.
int ic_5771_get_finger_status(int, uint8_t* status) {
  if (!status) return VX_ERROR_INVALID;
  int r = ic_5771_idle_mode();
  if (r) return r;
  uint16_t rd[IC5771_READING] = {};
  ic_5771_get_finger_detect_sum(1, rd, 1);
  const int t = int(m_577x.m_577x_finger_base[0]) + ic_5771_finger_thr() / 2;
  if (rd[0] >= t) {
    *status = 1;
    VX_LOGI(kTag, "'%s' finger: touch(%d >= %d)", __func__, rd[0], t);
  } else {
    *status = 2;
    VX_LOGI(kTag, "'%s' finger: leave(%d < %d)", __func__, rd[0], t);
  }
  return 0;
}

namespace {

// Arms the chip to sleep until a finger touches or leaves. The base check comes first because its
// readings run their own detections and clear the mode afterwards, which would undo the arming.
// The IC577X_DETECT_TX_EN list comes last, as it contains the sleep command 0x07 and the
// configuration must be complete by then.
int arm(int kind) {
  const char* fn = kind ? "ic_5771_wait_touch_mode" : "ic_5771_wait_leave_mode";
  int r = ic_5771_base_check();
  if (r == 0) r = ic_5771_open_int_mask(8);
  if (r == 0) r = ic_5771_cfg_finger_detect();
  int keep = 0;
  if (r == 0) keep = r = ic_5771_cfg_device(kind, 0);
  if (r == 0) r = list_op(fn, kind ? IC577X_DETECT_TOUCH_REGION : IC577X_DETECT_LEAVE_REGION, 1);
  if (r == 0 && is5733()) r = trim_1b(7);
  if (r == 0) r = list_op(fn, IC577X_DETECT_TX_EN, 1);
  if (r) {
    LOGE_CODE_AT(fn, r);
    return r;
  }
  if (is5733()) {
    uint8_t w = 0;
    if ((r = ic_5771_read_cmd(0x7D, &w)) != 0) return r;
    // Checks that the 0x5A sent by the 5733's list has arrived. A different value is logged but
    // does not fail the arming.
    if (w != 0x5A) VX_LOGE(kTag, "WDT no working!!! WDT_status = 0x%02X", w);
  }
  VX_LOGD(kTag, "set_sleep: %s sleep", kind ? "touch" : "leave");
  return keep;
}

// Code kept for ic_5771_query_device_status, which has to know what the interrupt was armed for: 1
// capture, 2 navigation, 3 touch, 4 leave. Modes without a finger interrupt give 0.
uint8_t touch_mode_of(int mode) {
  switch (mode) {
    case VX_DEVICE_MODE_WAIT_AND_SCAN: return 1;
    case VX_DEVICE_MODE_NAVIGATION: return 2;
    case VX_DEVICE_MODE_WAIT_TOUCH: return 3;
    case VX_DEVICE_MODE_WAIT_LEAVE:
    case VX_DEVICE_MODE_CHECK_FINGER: return 4;
  }
  return 0;
}

// Makes one attempt at entering a mode. The three modes that wait for a finger arm the same touch
// detection; what differs is the touch mode recorded by the caller. A mode not listed here returns
// 0 and so counts as entered.
int mode_once(int mode) {
  switch (mode) {
    case VX_DEVICE_MODE_IDLE:
      VX_LOGI(kTag, "enter IDLE mode.");
      return ic_5771_idle_mode();
    case VX_DEVICE_MODE_WAIT_AND_SCAN:
    case VX_DEVICE_MODE_WAIT_TOUCH:
    case VX_DEVICE_MODE_NAVIGATION:
      VX_LOGI(kTag, "enter %s mode.",
              mode == VX_DEVICE_MODE_WAIT_AND_SCAN ? "WAIT_AND_SCAN"
              : mode == VX_DEVICE_MODE_WAIT_TOUCH  ? "WAIT_TOUCH"
                                                   : "NAVIGATION");
      return arm(1);
    case VX_DEVICE_MODE_WAIT_LEAVE:
      VX_LOGI(kTag, "enter WAIT_LEAVE mode.");
      return arm(0);
    case VX_DEVICE_MODE_CHECK_FINGER:
      VX_LOGI(kTag, "enter CHECK_FINGER mode.");
      return ic_5771_read_finger_status(0);
    case VX_DEVICE_MODE_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_SCAN mode.");
      return ic_5771_raw_scan_mode();
    case VX_DEVICE_MODE_FAST_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_FAST_SCAN mode.");
      return ic_5771_raw_scan_mode();
    case VX_DEVICE_MODE_EXIT:
      VX_LOGI(kTag, "enter DEVICE_EXIT mode.");
      return ic_5771_soft_reset();
  }
  return 0;
}

}  // namespace

// Enters a mode with up to four attempts. Idle and exit skip the leading idle step because they
// reach that state themselves. The touch mode is recorded before arming, and the device's mode
// only after an attempt succeeded.
int ic_5771_config_device_mode(int mode) {
  VX_LOGD(kTag, "'%s' enter. mode is %s", __func__, name_of_device_mode(uint32_t(mode)));
  if (mode != VX_DEVICE_MODE_IDLE && mode != VX_DEVICE_MODE_EXIT) {
    const int r = ic_5771_idle_mode();
    if (r) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  m_577x.m_577x_touch_mode = touch_mode_of(mode);
  for (int t = 0; t < 4; ++t) {
    if (mode_once(mode) == 0) {
      dev().device_mode = uint16_t(mode);
      return 0;
    }
  }
  VX_LOGE_CODE(kTag, VX_ERROR_NO_DEVICE);
  return VX_ERROR_NO_DEVICE;
}

namespace {

// Makes touch detection less sensitive by 2, up to 32, so 31 becomes 32. It is called after
// repeated false touches and stores the new value in the configuration.
void raise_threshold() {
  const size_t off = thr_offset();
  uint32_t v = g_config ? g_config->u32(off) + 2u : 0;
  if (v > 32) v = 32;
  vx_config_set_fgr_thr(off, v);
}

// Measures the gain with the finger on the sensor, then starts the capture. A failed gain
// measurement is logged only, as the previous settings are still valid to scan with. The frame
// itself is fetched later by ic_5771_read_sensor_data.
int wait_and_scan() {
  int r = ic_5771_auto_agc_calc(&m_577x.m_5771_agc_img_info, 0);
  if (r) VX_LOGE(kTag, "ic_5771_auto_agc_calc return: %d", r);
  if ((r = write_img_agc()) < 0 || (r = ic_5771_set_image_mode()) < 0 ||
      (r = ic_5771_image_scan_start()) < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  wait_image("ic_5771_wait_and_scan_mode");
  return 0;
}

// The same sequence for navigation, with its own gain settings. The pre-check is on here, so a
// finger that has already gone keeps the last settings without spending two scans.
int wait_nav() {
  const int32_t t0 = now_ms();
  VX_LOGI(kTag, "cfg nav mode");
  int r = ic_5771_auto_agc_calc(&m_577x.m_5771_agc_nav_info, 1);
  if (r) VX_LOGE(kTag, "ic_5771_auto_agc_calc return: %d", r);
  if ((r = ic_5771_write_packed_agc(&m_577x.m_5771_agc_nav_info)) < 0 ||
      (r = ic_5771_set_nav_mode()) < 0 || (r = ic_5771_image_scan_start()) < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  wait_image("ic_5771_wait_nav_mode");
  VX_LOGD(kTag, "cfg nav time is %dms", now_ms() - t0);
  return 0;
}

}  // namespace

// Turns the interrupt status into a device state. A finger event is checked against the base
// before it is believed; false ones clear the detection and ask for a retry, real ones start a
// capture or navigation scan or report touch or leave. The touch mode goes back to 0 once an event
// is used up, so the caller has to arm a mode again.
int ic_5771_query_device_status(uint32_t* state) {
  if (!state) return VX_ERROR_INVALID;
  // ic_5771_raw_scan_mode has already waited for its image, so the flag answers this query without
  // reading the interrupt status. It is cleared here and serves one query.
  if (m_577x.m_577x_raw_scan_flag) {
    m_577x.m_577x_raw_scan_flag = 0;
    *state = VX_DEVICE_STAT_IMAGE_READY;
    return 0;
  }
  uint8_t s = 0;
  int r = ic_5771_read_cmd(0x11, &s);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGI(kTag, "int: 0x%02x", s);
  s &= uint8_t(~0x04);
  if ((r = ic_5771_idle_mode()) != 0) return r;
  uint16_t rd[IC5771_READING] = {};
  // The readings are taken now, without a rescan, because the steps below clear the detection and
  // the values that caused the interrupt would be gone. After a chip reset (bit 4) there is
  // nothing worth reading.
  if (!(s & 0x10)) {
    uint16_t rgn = 0, dir = 0;
    ic_5771_read_register(0x95, &rgn);
    ic_5771_read_register(0x96, &dir);
    VX_LOGD(kTag, "rgn_stat is 0x%02x", rgn);
    VX_LOGD(kTag, "dir_stat is 0x%02x", dir);
    VX_LOGD(kTag, "fgr_rgn modle,#++++++++++++++#");
    VX_LOGD(kTag, "fgr_rgn modle,#++ %01d ++++ %01d ++#", (rgn >> 5) & 1, (rgn >> 4) & 1);
    VX_LOGD(kTag, "fgr_rgn modle,#++ %01d ++++ %01d ++#", (rgn >> 3) & 1, (rgn >> 2) & 1);
    VX_LOGD(kTag, "fgr_rgn modle,#++ %01d ++++ %01d ++#", (rgn >> 1) & 1, rgn & 1);
    VX_LOGD(kTag, "fgr_rgn modle,#++++++++++++++#");
    ic_5771_get_finger_detect_sum(0, rd, 1);
  }
  r = 0;
  bool flag_step = false;
  const uint8_t mode = m_577x.m_577x_touch_mode;
  const int base = m_577x.m_577x_finger_base[0];
  const int half = ic_5771_finger_thr() / 2;
  if (s != 8) {
    if (s == 0x10) {
      *state = VX_DEVICE_STAT_RESET;
      ic_5771_open_write_crc();
      const int c = ic_5771_clear_reset_int();
      if (c) VX_LOGE_CODE(kTag, c);
      if ((r = ic_5771_soft_reset()) != 0) return r;
    } else {
      *state = VX_DEVICE_STAT_UNDEF;
    }
  } else {
    if (is5733()) ic_5771_write_cmd(0x7C, 0xA5);
    if (mode >= 1 && mode <= 3) {
      // With base 128 and threshold 20, a sum under 128 means the base is too high and is
      // calibrated again, 128 to 138 is a false touch, and above 138 the touch is accepted.
      if (rd[0] < base) {
        VX_LOGI(kTag, "warning base is wrong, recalibration");
        r = ic_5771_clear_detect_mode();
        ic_5771_base_calibration_touch();
        *state = VX_DEVICE_STAT_RETRY;
      } else if (rd[0] <= base + half) {
        VX_LOGI(kTag, "warning: finger is left, NOT touch!");
        r = ic_5771_clear_detect_mode();
        vx_util_msleep(50);
        // The fourth false touch in a row raises the threshold, and so does each further one,
        // until a real touch sets the counter back to 0.
        if (++m_577x.touch_err_cnt > 3) raise_threshold();
        *state = VX_DEVICE_STAT_RETRY;
      } else {
        m_577x.touch_err_cnt = 0;
        if (mode == 1) {
          VX_LOGI(kTag, "image");
          if ((r = ic_5771_clear_detect_mode()) < 0) return r;
          if ((r = wait_and_scan()) < 0) return r;
          *state = VX_DEVICE_STAT_IMAGE_READY;
          m_577x.m_577x_touch_mode = 0;
        } else if (mode == 2) {
          if ((r = ic_5771_clear_detect_mode()) < 0) return r;
          if ((r = wait_nav()) < 0) return r;
          *state = VX_DEVICE_STAT_IMAGE_READY;
          m_577x.m_577x_touch_mode = 0;
        } else {
          flag_step = true;
        }
      }
    } else if (mode == 4) {
      // The finger is still on the sensor, so the leave event was false. The counter goes down
      // here and up for false touches: a false leave works against raising the threshold.
      if (rd[0] >= base + half) {
        VX_LOGI(kTag, "warning: finger is touching, NOT leave!");
        r = ic_5771_clear_detect_mode();
        vx_util_msleep(100);
        --m_577x.touch_err_cnt;
        *state = VX_DEVICE_STAT_RETRY;
      } else {
        m_577x.touch_err_cnt = 0;
        flag_step = true;
      }
    } else {
      flag_step = true;
    }
  }
  if (flag_step) {
    uint16_t f = 0;
    if ((r = ic_5771_read_register(0x90, &f)) < 0) return r;
    f &= 3;
    if (mode == 3 || mode == 4) {
      // Value 3 means the armed event took place, not that a finger is present: in touch mode 3 is
      // touch and 1 is leave, in leave mode 3 is leave and 1 is touch. The register is read before
      // ic_5771_clear_detect_mode below.
      const bool on = f == 3;
      if (f == 3 || f == 1) {
        const bool touched = (mode == 3) == on;
        *state = touched ? VX_DEVICE_STAT_FINGER_TOUCHED : VX_DEVICE_STAT_FINGER_LEFT;
        if (touched) VX_LOGI(kTag, "irq: fp touch");
        else VX_LOGI(kTag, "irq: fp leave");
      } else {
        VX_LOGE(kTag, "Unkonwn fp_touch_flag: 0x%02x", f);
        *state = VX_DEVICE_STAT_RETRY;
      }
    } else {
      VX_LOGE(kTag, "Unkonwn m_5771_touch_mode: %d", mode);
      *state = VX_DEVICE_STAT_RETRY;
    }
    if ((r = ic_5771_clear_detect_mode()) < 0) return r;
    m_577x.m_577x_touch_mode = 0;
  }
  // Without a finger event there is nothing to fetch, so the chip goes back to sleep after the
  // idle step above woke it.
  if (!(s & 0x08)) {
    const int z = ic_5771_sleep_mode(0);
    if (z) r = z;
  }
  return r;
}

// ---- capture, test images and navigation --------------------------------------------------------
namespace {

// Ends a failed operation with a reset chip and passes on the caller's code. If the reset fails
// too, its error replaces that code.
int reset_path(int code) {
  const int r = ic_5771_soft_reset();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return code;
}

}  // namespace

// Reads one frame at the given speed and accepts it only if the CRC matches and the chip's FIFO
// did not run empty. The length must be one of the variant's three frame sizes. On failure the
// chip has been reset, so the caller must configure and scan again; the buffer may then hold part
// of a frame.
int ic_5771_read_finger_image(uint8_t* buf, int length, int32_t* speed) {
  const uint32_t* info = m_577x.m_577x_ic_info;
  const bool size_ok = length > 0 && (uint32_t(length) == info[3] || uint32_t(length) == info[6] ||
                                      uint32_t(length) == info[7]);
  if (!buf || !size_ok || !speed) {
    if (!buf) VX_LOGE(kTag, "imageData is NULL!");
    else if (!size_ok) VX_LOGE(kTag, "invalid parameter: rLen = %d", length);
    else VX_LOGE(kTag, "spi_speed is NULL!");
    return reset_path(VX_ERROR_INVALID);
  }
  memset(buf, 0, size_t(length));
  int r = ic_5771_open_image_crc();
  if (r < 0) return reset_path(r);
  vx_spi_config_speed(uint32_t(*speed));
  // Largest block per transfer. The frame sizes in kVariants fit into one block, e.g. 12800 bytes
  // on the 5781; a longer frame would be read in further transfers of the same form.
  const int chunk = is5781() ? 13309 : 9213;
  int failed = 0;
  for (int off = 0; off < length;) {
    const int n = length - off < chunk ? length - off : chunk;
    uint8_t h[3] = {0x09, 0xF6, 0x00};
    r = vx_spi_write_then_read_buf(h, 3, buf + off, n);
    if (r < 0) {
      VX_LOGE(kTag, "%d \n", r);
      failed = r;
      break;
    }
    off += n;
  }
  // Register traffic runs at 5 MHz, so the speed is restored before the CRC and status are read,
  // and also when the transfer failed.
  vx_spi_config_speed(5000000);
  if (failed) return reset_path(failed);
  uint8_t hw = 0;
  if ((r = ic_5771_read_cmd(0x20, &hw)) < 0) return reset_path(r);
  const uint8_t crc = vx_crc_8(buf, length, 0);
  if (crc != hw) {
    // A frame whose CRC differs is corrupt: it is not handed on as good.
    LOGE_AT("ic_5771_compare_crc", "image crc fail: %d-%d", crc, hw);
    return reset_path(VX_ERROR_CHECKSUM);
  }
  uint8_t fs = 0;
  uint16_t empty = 0;
  const int r1 = ic_5771_read_cmd(0x12, &fs);
  const int r2 = ic_5771_read_register(0x4D, &empty);
  // A status of 0x00 or 0xFF is treated as no valid answer, the low two bits flag a FIFO fault,
  // and the count in 0x4D may be at most 1. All of this has to hold even though the CRC was right.
  if (r1 == 0 && r2 == 0 && fs != 0x00 && fs != 0xFF && (fs & 3) == 0 && empty < 2) return 0;
  if (fs != 0x00 && fs != 0xFF)
    VX_LOGD(kTag, "fifo_stat = 0x%x, fifo is %s, fifo_empty_cnt %d.", fs,
            (fs & 3) ? "flow !!!" : (fs & 0x68) ? "full" : (fs & 0x14) ? "empty" : "other", empty);
  VX_LOGE(kTag, "read image underflow, should be decrease the spi speed.");
  // Only this kind of failure lowers the speed; a CRC mismatch or transport error leaves it alone.
  // The change is made in the caller's variable, so later reads keep the slower clock. At 1 MHz
  // and below it is not lowered further.
  if (*speed > 1000000) {
    *speed -= 200000;
    VX_LOGI(kTag, "lower spi speed: %dkHz", *speed / 1000);
  }
  // The chip is left in its reset configuration after every failed read,
  // so the next read runs slower on a freshly reset chip.
  return reset_path(VX_ERROR_INTERNAL);
}

// Captures without waiting for a finger, using the settings stored by ic_5771_init_image_agc or
// taken from the last frame read. The flag set at the end makes the next status query report the
// image as ready.
int ic_5771_raw_scan_mode(void) {
  int r = ic_5771_write_packed_agc(&m_577x.m_5771_private_agc);
  if (r == 0) r = ic_5771_set_image_mode();
  if (r == 0) r = ic_5771_image_scan_start();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  wait_image(__func__);
  m_577x.m_577x_raw_scan_flag = 1;
  return 0;
}

namespace {

// Reads back the gain settings a frame was taken with and stores them in its record. They also
// become the settings for the next raw scan. The mask 0x77 keeps the two 3-bit gain fields.
int get_image_agc(vx_sensor_data_t* rec) {
  memset(rec->agc, 0, VX_AGC_SIZE);
  uint16_t g = 0, b1 = 0, b2 = 0, adc = 0;
  int r;
  if ((r = ic_5771_read_register(0x11, &g)) != 0 || (r = ic_5771_read_register(0x84, &b1)) != 0 ||
      (r = ic_5771_read_register(0x83, &b2)) != 0 || (r = ic_5771_read_register(0x16, &adc)) != 0) {
    LOGE_CODE_AT("ic_5771_get_image_agc", r);
    return r;
  }
  vx_agc_set(rec->agc, 0, uint16_t((g >> 4) & 7));
  vx_agc_set(rec->agc, 1, uint16_t(g & 7));
  vx_agc_set(rec->agc, 4, b1);
  vx_agc_set(rec->agc, 5, b2);
  vx_agc_set(rec->agc, 6, adc);
  m_577x.m_5771_private_agc = {uint8_t(g & 0x77), uint8_t(b1), uint8_t(b2), uint8_t(adc)};
  return 0;
}

}  // namespace

// Fetches a finished image into frame index of the record and closes the capture mode. The
// record's geometry is checked against the device before anything is written into it. The gain is
// read before the frame, because a failed frame read resets the chip and would wipe those
// registers.
int ic_5771_read_sensor_data(vx_sensor_data_t* rec, int index) {
  fingerprint_device& d = dev();
  if (!rec) {
    VX_LOGE(kTag, "raw_data is NULL.");
    return reset_path(VX_ERROR_INVALID);
  }
  if (index < 0 || index >= int(rec->max_count)) {
    VX_LOGE(kTag, "index(%d) >= raw_data->max_count(%d)", index, rec->max_count);
    return reset_path(VX_ERROR_INVALID);
  }
  // The frame is read with the variant's geometry; a record of another
  // size would be written past or read short.
  if (rec->cols != d.cols || rec->rows != d.rows) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return reset_path(VX_ERROR_INVALID);
  }
  if (rec->used_count != index) {
    if (index != 0)
      VX_LOGI(kTag, "Warning: index(%d) != raw_data->used_count(%d). There may be a mistake!", index,
              rec->used_count);
    // The index decides the position: the count is moved to it, so reading at a lower index
    // discards the frames counted after it. It goes up again only when the frame is complete.
    rec->used_count = uint8_t(index);
  }
  int r = ic_5771_clear_int();
  if (r < 0) {
    VX_LOGE_CODE(kTag, r);
    return reset_path(r);
  }
  if ((r = get_image_agc(rec)) < 0) return reset_path(r);
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  r = ic_5771_read_finger_image(frame, int(rec->cols) * rec->rows * 2, &m_577x.m_5771_spi_speed);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if ((r = ic_5771_clear_image_mode()) != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  ++rec->used_count;
  return 0;
}

// Takes one sensor-difference frame with the given base into frame 0. The 5733 has no difference
// list of its own and uses its capture list, so it needs complete gain settings; the others take
// just a new base in register 0x84. The chip stays in this mode, and the callers reset it.
int ic_5771_get_sensor_diff(vx_sensor_data_t* rec, int* length, uint8_t base) {
  if (!rec || !length) {
    VX_LOGE(kTag, "raw_data or rLen is NULL!");
    return VX_ERROR_INVALID;
  }
  int r = ic_5771_set_sensor_diff_mode();
  if (r) VX_LOGE_CODE(kTag, r);
  if (is5733()) {
    const ic5771_agc_t a = {0, base, 0x50, 0};
    if ((r = ic_5771_write_packed_agc(&a)) != 0) return r;
  } else if ((r = ic_5771_write_register(0x84, base)) != 0) {
    // A base that did not reach the chip would give a test image of the wrong base.
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "sensordiff set base 0x%x.", base);
  if ((r = ic_5771_image_scan_start()) != 0) return r;
  wait_image(__func__);
  if ((r = ic_5771_clear_image_int()) != 0) return r;
  // A local copy is used, so an underflow here does not slow down the speeds kept for normal
  // captures.
  int32_t speed = 0;
  ic_5771_get_spi_speed(ic_5771_get_spi_rank(is5771() ? 4 : 7), &speed);
  r = ic_5771_read_finger_image(reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, 0)), *length,
                                &speed);
  if (r) {
    VX_LOGE(kTag, "ic_5771_read_finger_image return: %d", r);
    return r;
  }
  ++rec->used_count;
  return 0;
}

namespace {

// Takes three readings and averages their sums. Test kinds 2 and 3 each keep their average, which
// lets the second compare them.
void raw_readings(uint16_t* buf, uint16_t* avg_out) {
  memset(buf, 0, 3 * IC5771_READING * sizeof(uint16_t));
  ic_5771_get_finger_detect_sum(1, buf, 3);
  sums_of(buf, 3, m_577x.fgr_sum);
  cv_util_math_avg(m_577x.fgr_sum, 3, avg_out);
}

}  // namespace

// Two test images that belong together. Kind 2 finds a base and scans with it; kind 3 scans with
// the same base raised by 20 and then compares the finger readings from before and after. Kind 3
// depends on the base and average left in m_577x by kind 2, so it has to follow it. Other kinds
// return 0 without an image.
int ic_5771_get_test_image(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  fingerprint_device& d = dev();
  int len = int(d.cols) * d.rows * 2;
  if (kind == 2) {
    uint16_t base = m_577x.sensordiff_base;
    for (int attempt = 0; attempt < 3; ++attempt) {
      ic_5771_soft_reset();
      raw_readings(m_577x.finger_raw_buf1, &m_577x.finger_raw_avg[0]);
      VX_LOGD(kTag, "get_raw 1 avg: %d", m_577x.finger_raw_avg[0]);
      // No calibration is run on the 5733; it uses the gain base it already has.
      if (is5733()) {
        base = m_577x.m_5771_agc_fgr_info.base1;
        VX_LOGD(kTag, "sensor_diff base_val is 0x%02x", base);
        break;
      }
      ic_5771_soft_reset_only();
      const int r = ic_5771_set_sensor_diff_cal_mode();
      if (r) VX_LOGE_CODE(kTag, r);
      const int32_t t0 = now_ms();
      uint16_t st = 0;
      bool done = false;
      for (int i = 0; i < 30; ++i) {
        vx_util_msleep(2);
        if (ic_5771_read_register(0x90, &st) == 0 && (st & 0x1D) == 5) {
          done = true;
          break;
        }
      }
      VX_LOGI(kTag, "sensor_diff base time: %dms", now_ms() - t0);
      if (done) {
        uint16_t bv = 0;
        ic_5771_read_register(0x94, &bv);
        base = bv;
        VX_LOGD(kTag, "sensor_diff base cal ok. base_stat 0x%02x, base_val 0x%02x", st, bv);
        break;
      }
      VX_LOGE(kTag, "sensor_diff base cal err. base_stat is 0x%02x.", st);
    }
    m_577x.sensordiff_base = base;
    return ic_5771_get_sensor_diff(rec, &len, uint8_t(base));
  }
  if (kind == 3) {
    // The addition stops at 255: 234 gives 254, and from 235 on the base is 255.
    const uint8_t base = m_577x.sensordiff_base < 235 ? uint8_t(m_577x.sensordiff_base + 20) : 255;
    const int result = ic_5771_get_sensor_diff(rec, &len, base);
    ic_5771_soft_reset();
    raw_readings(m_577x.finger_raw_buf2, &m_577x.finger_raw_avg[1]);
    VX_LOGD(kTag, "get_raw 2 avg: %d", m_577x.finger_raw_avg[1]);
    uint16_t mn = 0, mx = 0;
    cv_util_math_min_max(m_577x.finger_raw_avg, 2, &mn, &mx);
    const int sub = mx - mn;
    VX_LOGD(kTag, "get_raw avg sub: %d, max: %d, min %d.", sub, mx, mn);
    // A finger put on or lifted between the two images would spoil the comparison. If the averages
    // differ by more than 5, or lie outside 60 to 200, the noise code replaces the result of the
    // scan.
    if (sub > 5 || mx > 200 || mn < 60) {
      VX_LOGE(kTag, "sensor_diff raw noise, sub: %d", sub);
      return -108;
    }
    return result;
  }
  return 0;
}

// Reads a burst of navigation frames until the record is full, the finger has left or no new frame
// arrives in time. The first scan has been started by wait_nav. Frames are stored as read; a
// decoded copy serves to judge whether the finger is still there. A timeout is a normal end with
// result 0, and frames read before an error still count.
int ic_5771_get_nav_data(vx_nav_data_t* rec) {
  if (!rec) return VX_ERROR_INVALID;
  const uint32_t fs = m_577x.m_577x_ic_info[7];
  // The frame is written straight into the record with the variant's size, so a record of another
  // geometry is refused first.
  if (uint32_t(rec->cols) * rec->rows != fs) {
    VX_LOGE(kTag, "nav_cols(%u) * nav_rows(%u) != frame_size(%u)", rec->cols, rec->rows, fs);
    return reset_path(VX_ERROR_INVALID);
  }
  rec->count = 0;
  // A record without room ends the burst before any frame is read.
  if (rec->capacity == 0) return reset_path(0);
  uint8_t* work = static_cast<uint8_t*>(vx_util_malloc(fs));
  if (!work) return reset_path(VX_ERROR_NO_MEMORY);
  const int32_t t0 = now_ms();
  int32_t last = t0;
  ic_5771_set_spi_speed(m_577x.m_5771_nav_speed);
  int stored = 0, check = 0;
  bool released = false;
  int result = 0;
  for (;;) {
    int r = ic_5771_clear_image_int();
    if (r < 0) {
      result = r;
      break;
    }
    uint8_t* slot = vx_nav_data_frame(rec, stored);
    r = ic_5771_read_finger_image(slot, int(fs), &m_577x.m_5771_nav_speed);
    if (r < 0) {
      VX_LOGE(kTag, "%d \n", r);
      result = r;
      break;
    }
    const int next = stored + 1;
    // The next scan starts before this frame is examined, so scanning and processing overlap and
    // the frame rate stays high. During finger checks this is put off, since detection and
    // scanning use the same chip configuration, and the restart follows below.
    if (check == 0 && next < rec->capacity) {
      r = ic_5771_image_scan_start();
      if (r) LOGE_CODE_AT("ic_5771_nav_next_frame", r);
      if (r < 0) {
        result = r;
        break;
      }
    }
    memcpy(work, slot, fs);
    r = cv_cryption_data(work, int32_t(fs), work, fs, int32_t(0x10000 | dev().nav_bits), dev().module_id);
    if (r < 0) {
      VX_LOGE(kTag, "cv_cryption_data return err: %d", r);
      result = r;
      break;
    }
    uint16_t h[7] = {64, 0, 0, 0, 0, 0, 0};
    vx_util_image_histogram(work, fs, h, 0, 0x80);
    const int air = h[VX_HIST_BELOW];
    const int32_t now = now_ms();
    VX_LOGD(kTag, "count: %3d, nav: %2dms, statAir: %3d", next, now - last, air);
    last = now;
    if (check) {
      ic_5771_read_finger_status(1);
      vx_util_msleep(2);
      uint16_t f = 0;
      if ((r = ic_5771_read_register(0x90, &f)) != 0) {
        VX_LOGE_CODE(kTag, r);
        result = r;
        break;
      }
      VX_LOGD(kTag, "fp_touch_flag = 0x%02x", f);
      // A lifted finger has to be seen on two frames in a row, so a single bad reading does not
      // end the burst. Both frames are then dropped: if the first was stored at index 5, the
      // second is at index 6 and the count is set back to 5.
      if ((f & 3) == 3) {
        released = false;
      } else if (released) {
        if (g_log_level < 2) {
          uint16_t rd[IC5771_READING] = {};
          ic_5771_get_finger_detect_sum(1, rd, 1);
          VX_LOGD(kTag, "break on image hist, fp_touch_flag = 0x%02x", f);
        }
        stored = stored - 1;
        result = 0;
        break;
      } else {
        released = true;
      }
      // The finger check has replaced the navigation configuration, so it is cleared, and gain and
      // navigation list are written again before the next scan starts.
      int c = ic_5771_clear_finger_int();
      if (c == 0) c = ic_5771_write_packed_agc(&m_577x.m_5771_agc_nav_info);
      if (c == 0) c = ic_5771_set_nav_mode();
      if (c == 0) c = ic_5771_image_scan_start();
      if (c) LOGE_CODE_AT("ic_5771_nav_next_frame", c);
    }
    // Too many pixels on the low side suggest the finger is lifting. From the next frame on the
    // detector is asked as well, which is slower, and this stays on for the rest of the burst.
    if (air > 83) check = 1;
    stored = next;
    if (stored >= rec->capacity) break;
    const int32_t w0 = now_ms();
    bool ready = false;
    // Waits up to about 20 ms for the image interrupt, with 1 ms between polls. A failed status
    // read counts as not ready and is tried again within that time.
    while (!ready) {
      uint8_t s = 0;
      ready = ic_5771_read_cmd(0x11, &s) == 0 && (s & 1);
      if (ready) break;
      vx_util_msleep(1);
      if (now_ms() - w0 > 19) break;
    }
    if (!ready) {
      VX_LOGD(kTag, "break on time out");
      break;
    }
  }
  vx_util_free(work);
  // Done on every way out of the loop: the reset takes back the navigation configuration, and the
  // register speed of 5 MHz is restored after reading at the navigation speed.
  ic_5771_soft_reset();
  ic_5771_set_spi_speed(5000000);
  if (stored < 0) stored = 0;
  rec->count = uint8_t(stored);
  const int32_t el = now_ms() - t0;
  VX_LOGI(kTag, "get_nav_data totally consumed time: %d ms.", el);
  VX_LOGI(kTag, "nav num: %d(+%d), Frame rate: %0.2f f/s", stored, check,
          el > 0 ? double(stored + check) * 1000.0 / double(el) : 0.0);
  return result;
}
