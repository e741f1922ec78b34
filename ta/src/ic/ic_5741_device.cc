// Driver of the 5741 chip: start-up (module type, vendor, firmware, touch
// area, serial number, image check), the device modes, the interrupt status,
// the packed image read-out, navigation bursts and the other device slots.
#include <stdlib.h>
#include <string.h>

#include "algorithm/src/pipeline/fp_descramble.h"
#include "ic_5741.h"
#include "vx_badpoint.h"
#include "vx_bytes.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

constexpr const char kTag[] = "corvane-ic5741";

// An error line that names the step rather than the C function.
#define E5741(name, fmt, ...)                                                               \
  vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): " fmt, name, __LINE__ \
                __VA_OPT__(, ) __VA_ARGS__)
// The format must be a string literal, because E5741 pastes it behind its own prefix. Both macros
// only log: the caller still has to return or keep the code itself.
#define E5741_CODE(name, code) E5741(name, "'%s'.", vx_err_strerror(code))

constexpr uint16_t kChipId = 0x5741;
constexpr uint16_t kImageBase = 0x4000;
// A navigation frame takes 48 x 48 = 2304 bytes, 0x5000 to 0x58FF. A 10-bit image of 80 x 80
// pixels runs from 0x4000 to 0x5F3F, so the two areas overlap and a capture of one kind overwrites
// the other.
constexpr uint16_t kNavBase = 0x5000;
constexpr uint32_t kNavFrame = 48 * 48;
constexpr uint32_t kSpiHz = 6000000;
constexpr size_t kCfgIntMode = 66;
constexpr size_t kCfgStability = 20;
constexpr size_t kCfgSelfCalibrate = 53;
constexpr size_t kCfgSensitivity = 359;
constexpr size_t kCfgNavFrames = 406;

// Without a bound configuration both readers answer 0. Callers that need another default have to
// test g_config themselves, as wait_and_scan_mode and nav_mode do.
uint8_t cfg_u8(size_t off) { return g_config ? g_config->u8(off) : 0; }
uint32_t cfg_u32(size_t off) { return g_config ? g_config->u32(off) : 0; }

fingerprint_device& dev() { return m_fingerprint_device; }

// The firmware image: a deterministic placeholder program, then the version
// block (version 0x010B, name, build date) and the configuration block.
constexpr ic5741_fw_image make_fw() {
  // The braces zero the whole image, so bytes that nothing below writes are 0. That also gives the
  // two strings copied below a zero after their last character.
  ic5741_fw_image img{};
  uint32_t x = 0x5741u * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < IC5741_FW_CODE_SIZE; ++i) {
    // A xorshift step: the same seed gives the same program bytes in each build, which the compare
    // after a download relies on.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    img.bytes[i] = uint8_t(x >> 11);
  }
  const size_t v = IC5741_FW_VERSION_OFFSET;
  // The version is stored low byte first (0x0B, 0x01 for 0x010B), while the chip id further down
  // is stored high byte first (0x57, 0x41).
  img.bytes[v + 4] = 0x0B;
  img.bytes[v + 5] = 0x01;
  const char name[] = "CV5741";
  for (size_t i = 0; name[i]; ++i) img.bytes[v + 32 + i] = uint8_t(name[i]);
  const char date[] = "Dec 26 2026";
  for (size_t i = 0; date[i]; ++i) img.bytes[v + 64 + i] = uint8_t(date[i]);
  const size_t c = IC5741_FW_CONF_OFFSET;
  img.bytes[c + 0] = 80;
  img.bytes[c + 1] = 80;
  img.bytes[c + 2] = 0x10;
  img.bytes[c + 3] = 1;
  img.bytes[c + 4] = uint8_t(kChipId >> 8);
  img.bytes[c + 5] = uint8_t(kChipId);
  return img;
}

int write_reg(uint16_t a, uint16_t v) { return ic_5741_write_register(a, v); }

// A register's value: the first byte of the two read.
int read_reg8(uint16_t a, uint8_t* v) {
  uint16_t w = 0;
  // The low byte of the word is kept, so 0x12AB gives 0xAB. After a failed read the caller gets 0
  // and not a leftover value.
  const int r = ic_5741_read_register(a, &w);
  *v = r ? 0 : uint8_t(w);
  return r;
}

// The 10-bit ADC of the pin measurement lists.
int read_adc(uint16_t* adc) {
  // The first register supplies the top two bits and the second the low eight: hi = 0x02 and lo =
  // 0x9C give 0x29C, which is 668.
  uint8_t hi = 0, lo = 0;
  read_reg8(0x217B, &hi);
  const int r = read_reg8(0x217C, &lo);
  *adc = uint16_t((hi & 3) << 8 | lo);
  return r;
}

// Lays the three settings out as little-endian 32-bit words: 0x3000 becomes 00 30 00 00. The
// candidates fit in 16 bits, so just bytes 0, 1, 4, 5, 8 and 9 carry data, and those are the ones
// ic_5741_touch_area_load picks.
void area_bytes(uint8_t out[12], const uint32_t v[3]) {
  for (int i = 0; i < 3; ++i) vx_wr_le32(out + 4 * i, v[i]);
}

uint32_t image_bytes() {
  const fingerprint_device& d = dev();
  // Counts whole 16-bit words and then doubles them, so the length is even: 10 bits x 80 x 80 =
  // 64000 bits, 4000 words, 8000 bytes. A remainder below 16 bits is dropped.
  return ((uint32_t(d.image_bits) * d.cols * d.rows) >> 4) * 2;
}

}  // namespace

const ic5741_fw_image fw_struct_CV5741 = make_fw();

ic5741_state m_5741;

// Puts the driver state back to its values before probing: coating is assumed until ic_5741_init
// finds a lens, and the firmware counts as outdated, so the first download sends it without
// comparing first. The register lists are reset too, because the touch area loader patches one of
// them in place.
void ic_5741_state_reset(void) {
  m_5741 = ic5741_state{};
  m_5741.m_bIsCoating5741 = 1;
  m_5741.m_fw_need_update = 1;
  m_5741.m_buffer_precent = 40;
  m_5741.m_scan_times = 16;
  ic_5741_lists_reset();
}

// ---- soft reset and status ---------------------------------------------------
int ic_5741_soft_reset(void) {
  // Both status words are read and dropped before the reset list goes out. If either read fails,
  // no reset is sent and reset_count stays as it was.
  uint16_t v = 0;
  int r = ic_5741_read_command(0x15, &v);
  if (r == 0) r = ic_5741_read_command(0x11, &v);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // Counted before the list is sent, so a reset that fails further down is included.
  ++dev().reset_count;
  r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_soft_reset_with_int));
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(1);
  r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_wake_up));
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(1);
  // The lists above go out through the writer without CRC. CRC writing is opened here, and the
  // lists that follow use ic_5741_write_list, so this order has to stay.
  if ((r = ic_5741_open_write_crc()) != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_clear_reset_int));
  if (r) {
    E5741_CODE("ic_5741_clear_reset_int", r);
    return r;
  }
  VX_LOGI(kTag, "5741:soft reset");
  // The interrupt mask and the configured interrupt mode are sent again after each reset, so
  // callers can reset at any point without restoring them.
  if ((r = ic_5741_send_int_mask_cmd()) != 0 ||
      (r = ic_5741_cfg_int_mode(cfg_u32(kCfgIntMode))) != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return 0;
}

// On a failed read the state is not written, so callers should preset it. When the chip reports a
// reset, the state is still set to RESET even if the soft reset done here fails, and that error is
// returned.
int ic_5741_query_device_status(uint32_t* state) {
  uint16_t v = 0;
  int r = ic_5741_read_command(0x11, &v);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  v &= 0x7FFF;
  VX_LOGI(kTag, "int:0x%04x", v);
  uint32_t s = VX_DEVICE_STAT_UNDEF;
  // The mask drops bits that do not matter here, and the cases then need exactly one remaining
  // bit. 0x1001 is masked to 0x1000 and means image ready, while 0x0028 has two watched bits set
  // and stays UNDEF.
  switch (v & 0x76E8) {
    case 0x0008: s = VX_DEVICE_STAT_FINGER_TOUCHED; break;
    case 0x0020:
      s = VX_DEVICE_STAT_RESET;
      r = ic_5741_soft_reset();
      break;
    case 0x0400: s = VX_DEVICE_STAT_FINGER_LEFT; break;
    case 0x1000:
    case 0x4000: s = VX_DEVICE_STAT_IMAGE_READY; break;
    default: break;
  }
  if (state) *state = s;
  return r;
}

// ---- firmware ----------------------------------------------------------------
// A failed read leaves the zeroed buffer, and is counted as a mismatch
// explicitly: bytes of an earlier good read can never match.
int ic_5741_compare_code_conf(void) {
  // Reads the code area back from 0x4000 and sets or clears m_fw_need_update by the result. A
  // failed allocation counts as a mismatch too, which leads to a new download and not to a false
  // match.
  uint8_t* back = static_cast<uint8_t*>(vx_util_malloc(IC5741_FW_COMPARE_SIZE));
  bool same = false;
  if (back) {
    memset(back, 0, IC5741_FW_COMPARE_SIZE);
    const int r = ic_5741_read_buffer(kImageBase, back, IC5741_FW_COMPARE_SIZE);
    same = r == 0 && memcmp(back, fw_struct_CV5741.bytes, IC5741_FW_COMPARE_SIZE) == 0;
    vx_util_free(back);
  }
  if (same) {
    m_5741.m_fw_need_update = 0;
    return 0;
  }
  VX_LOGE(kTag, "%s check fw failed, need to update.", __func__);
  m_5741.m_fw_need_update = 1;
  return VX_ERROR_INTERNAL;
}

int ic_5741_download_firmware(void) {
  // Each code byte costs three bytes on the bus, two of address and one of value, after a two-byte
  // header. The write size 0x3002 set in ic_5741_init gives (12290 - 2) / 3 = 4096 code bytes per
  // frame. A size too small for one byte falls back to the whole program in one frame.
  int32_t per = (int32_t(g_stpacksize[VX_STPACK_WRITE]) - 2) / 3;
  if (per <= 0 || per > int32_t(IC5741_FW_CODE_SIZE)) per = int32_t(IC5741_FW_CODE_SIZE);
  vx_util_timing(0);
  // A clear flag is not taken on trust: the chip is compared once more, and just a match skips the
  // download. After an image read the flag is set, so this comparison is skipped and the code is
  // sent at once.
  if (m_5741.m_fw_need_update == 0) {
    if (ic_5741_compare_code_conf() == 0) {
      VX_LOGI(kTag, "%s check fw success", __func__);
      VX_LOGI(kTag, "%s consumed time %d ms", __func__, int(vx_util_timing(1)));
      return 0;
    }
    m_5741.m_fw_need_update = 1;
    VX_LOGI(kTag, "%s check fw failed, need to update.", __func__);
  }
  const size_t cap = 2 + 3 * size_t(per);
  uint8_t* f = static_cast<uint8_t*>(vx_util_malloc(cap));
  if (!f) {
    VX_LOGE_CODE(kTag, VX_ERROR_NO_MEMORY);
    return VX_ERROR_NO_MEMORY;
  }
  int last = VX_ERROR_INTERNAL;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Each attempt starts from a reset chip. A failing reset ends the download immediately,
    // whereas a failed send or compare moves on to the next of the four attempts.
    int r = ic_5741_soft_reset();
    if (r) {
      vx_util_free(f);
      return r;
    }
    bool sent = true;
    for (uint32_t off = 0; off < IC5741_FW_CODE_SIZE && sent; off += uint32_t(per)) {
      // The last frame is cut to what is left of the program, so the read from the image never
      // passes its end.
      const uint32_t n = IC5741_FW_CODE_SIZE - off < uint32_t(per) ? IC5741_FW_CODE_SIZE - off
                                                                   : uint32_t(per);
      const int32_t len = int32_t(2 + 3 * n);
      for (int t = 0; t < 3; ++t) {
        // The transfer overwrites its buffer: the frame is built for every send.
        f[0] = 0x51;
        f[1] = 0xAE;
        for (uint32_t i = 0; i < n; ++i) {
          // Each value travels with its own address, high byte first: the byte at offset 0x123 is
          // sent as 41 23 and then the value.
          const uint16_t a = uint16_t(kImageBase + off + i);
          f[2 + 3 * i] = uint8_t(a >> 8);
          f[3 + 3 * i] = uint8_t(a);
          f[4 + 3 * i] = fw_struct_CV5741.bytes[off + i];
        }
        r = vx_spi_write_buf(f, len);
        if (r >= 0) break;
      }
      // Three failed sends of one frame give up the whole attempt. The loop ends through sent, and
      // r keeps the send error for last.
      if (r < 0) {
        VX_LOGE(kTag, "%d \n", r);
        VX_LOGE(kTag, "download fw failed.");
        m_5741.m_fw_need_update = 1;
        sent = false;
      }
    }
    if (sent) {
      // The read-back decides, not the sends. On a match it also clears m_fw_need_update, so the
      // next call can take the short way.
      r = ic_5741_compare_code_conf();
      if (r == 0) {
        vx_util_free(f);
        VX_LOGD(kTag, "%s consumed time %d ms", __func__, int(vx_util_timing(1)));
        return 0;
      }
    }
    // Holds the error of the latest attempt, whether from a send or the compare, and is what the
    // caller gets when the fourth one fails.
    last = r;
  }
  vx_util_free(f);
  VX_LOGD(kTag, "%s consumed time %d ms", __func__, int(vx_util_timing(1)));
  return last;
}

// ---- touch area --------------------------------------------------------------
int ic_5741_touch_area_load(const uint8_t area[12], int force) {
  if (!area) return VX_ERROR_INVALID;
  // Once the six bytes are in the list, an unforced call returns without looking at its argument.
  // This is what keeps a candidate in place when ic_5741_detect_finger_ntx passes the stored
  // settings during detection; new values need force.
  if (!force && m_5741.m_area_loaded == 0x3F) return 0;
  if (force) m_5741.m_area_loaded = 0;
  // The values are patched straight into the shared register list that ic_5741_detect_finger_ntx
  // sends, so they hold until the next forced load or a reset of the lists.
  for (ic5741_entry& e : ic_5741_cfg_detect_finger_ntx_fix) {
    if (e.kind != 0x50 || e.address < 0x2980 || e.address > 0x2985) continue;
    static const uint8_t kByte[6] = {0, 1, 4, 5, 8, 9};
    // Registers 0x2980 to 0x2985 take the low two bytes of the three little-endian words. For
    // example 0x2982 gives k = 2, byte 4 of the area, which is the low byte of the second setting,
    // and sets bit 2.
    const int k = e.address - 0x2980;
    e.value = area[kByte[k]];
    m_5741.m_area_loaded = uint8_t(m_5741.m_area_loaded | 1 << k);
  }
  // 0x3F means that each of the six registers was found in the list. With one missing the mask is
  // cleared again, so a later unforced call tries anew and does not take a partly patched list for
  // complete.
  if (m_5741.m_area_loaded == 0x3F) return 0;
  VX_LOGE(kTag, "Can't load touch area config. Data missing.");
  m_5741.m_area_loaded = 0;
  return VX_ERROR_INVALID;
}

// Sends the patched list when the touch area is loaded and the default list when it cannot be, so
// the finger modes still get a configuration.
int ic_5741_detect_finger_ntx(void) {
  uint8_t area[12];
  area_bytes(area, m_5741.m_unAreaCfgValue5741);
  int r;
  if (ic_5741_touch_area_load(area, 0) != 0) {
    VX_LOGI(kTag, "Using default NTX config...");
    r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_detect_finger_ntx_default));
  } else {
    r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_detect_finger_ntx_fix));
  }
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Tries one candidate on the chip: load it by force, send it, start the flow and wait for its
// status code. A failure in these steps returns at once, without the soft reset that the polling
// path does below.
int ic_5741_check_touch_area_ok(const uint8_t area[12]) {
  int r = ic_5741_touch_area_load(area, 1);
  if (r == 0) r = ic_5741_detect_finger_ntx();
  if (r == 0) r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_ndrv));
  if (r == 0) r = ic_5741_check_mcu_status(0x26);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // Up to 20 polls, 2 ms apart. The low two bits decide: 3 is a touch and succeeds, 1 is a clear
  // no and stops early, 0 and 2 are undecided and polled again.
  for (int poll = 0; poll < 20; ++poll) {
    vx_util_msleep(2);
    uint16_t v = 0;
    r = ic_5741_read_register(0x2506, &v);
    VX_LOGI(kTag, "0x2506 reg: %04x", v);
    if (r) break;
    if ((v & 3) == 3) {
      VX_LOGI(kTag, "finger touch");
      return 0;
    }
    if ((v & 3) == 1) {
      VX_LOGI(kTag, "finger leave");
      break;
    }
    VX_LOGI(kTag, "finger error");
  }
  // A rejected candidate leaves a reset chip for the next one. The caller gets an error even when
  // the reset itself went well.
  r = ic_5741_soft_reset();
  return r ? r : VX_ERROR_INTERNAL;
}

namespace {

// One stage: the first candidate whose area (the other two settings 0)
// detects a touch.
bool detect_stage(const char* name, int slot, const uint32_t* cand, int n, uint32_t fallback) {
  VX_LOGI(kTag, "'%s'", name);
  for (int i = 0; i < n; ++i) {
    // The other two settings stay 0, so a touch can be put down to this slot alone.
    uint32_t v[3] = {0, 0, 0};
    v[slot] = cand[i];
    uint8_t area[12];
    area_bytes(area, v);
    if (ic_5741_check_touch_area_ok(area) == 0) {
      VX_LOGI(kTag, "break: %d", i);
      m_5741.m_unAreaCfgValue5741[slot] = cand[i];
      return true;
    }
  }
  // The slot gets a usable default even on failure, so ic_5741_init can go on with the stored
  // settings whatever the detection returned.
  m_5741.m_unAreaCfgValue5741[slot] = fallback;
  return false;
}

}  // namespace

int ic_5741_touch_area_detect(void) {
  static const uint32_t kDown[] = {0x3000, 0x1800, 0xC00, 0x600, 0x300, 0x180, 0xC0, 0x60, 0x30, 0x18};
  // Ordered outward from the default 0x180, first the neighbour above and then the one below:
  // 0x300, 0xC0, 0x600, 0x60. The other two lists simply halve from 0x3000 or double from 0x0C.
  static const uint32_t kMid[] = {0x180, 0x300, 0xC0,   0x600, 0x60,   0xC00, 0x30, 0x1800,
                                  0x18,  0x3000, 0x0C,  0x6000, 0x06,  0xC000, 0x03};
  static const uint32_t kUp[] = {0x0C, 0x18, 0x30, 0x60, 0xC0, 0x180, 0x300, 0x600, 0xC00, 0x1800};
  uint32_t* a = m_5741.m_unAreaCfgValue5741;
  a[0] = 0x0C;
  a[1] = 0x180;
  a[2] = 0x3000;
  int stage = 0;
  // A stage runs only when the one before it found a value, and a failure starts the next pass
  // from the first stage again. The number logged tells where it stopped: 1 for down, 2 for mid, 3
  // for up.
  for (int pass = 0; pass < 3; ++pass) {
    stage = 0;
    if (!detect_stage("ic_5741_touch_area_detect_down", 2, kDown, 10, 0x3000)) {
      stage = 1;
    } else {
      VX_LOGI(kTag, "cfg_down: 0x%04x", a[2]);
      if (!detect_stage("ic_5741_touch_area_detect_mid", 1, kMid, 15, 0x180)) {
        stage = 2;
      } else {
        VX_LOGI(kTag, "cfg_mid: 0x%08x", a[1]);
        if (!detect_stage("ic_5741_touch_area_detect_up", 0, kUp, 10, 0x0C))
          stage = 3;
        else
          VX_LOGI(kTag, "cfg_up: 0x%08x", a[0]);
      }
    }
    if (stage == 0) {
      VX_LOGI(kTag, "ic_5741_touch_area_detect NDRV is success.");
      return 0;
    }
    E5741("ic_5741_touch_area_detect", "%d\n", stage);
  }
  E5741("ic_5741_touch_area_detect", "ic_5741_touch_area_detect fail: %d.", stage);
  return VX_ERROR_INTERNAL;
}

// ---- serial number ---------------------------------------------------------------
int ic_5741_read_serial_number(uint32_t* serial) {
  *serial = 0;
  // Bit 7 of e[3] marks a programmed number. Without it the call succeeds with serial 0, and the
  // other three bytes are not read.
  uint8_t e[4] = {0, 0, 0, 0};
  int r = ic_5741_read_efuse(3, &e[3]);
  if (r == 0) {
    VX_LOGI(kTag, "efuse 0x03: 0x%04x", e[3]);
    if (!(e[3] & 0x80)) {
      VX_LOGI(kTag, "Warning: NO Serial Number in efuse! 0x%04x", e[3]);
      return 0;
    }
    if ((r = ic_5741_read_efuse(2, &e[2])) == 0) VX_LOGI(kTag, "efuse 0x02: 0x%04x", e[2]);
    if (r == 0 && (r = ic_5741_read_efuse(1, &e[1])) == 0)
      VX_LOGI(kTag, "efuse 0x01: 0x%04x", e[1]);
    if (r == 0 && (r = ic_5741_read_efuse(0, &e[0])) == 0)
      VX_LOGI(kTag, "efuse 0x00: 0x%04x", e[0]);
  }
  // A failed read leaves the caller's serial at 0. Otherwise 24 bits are packed from the parts in
  // use: e = {0x31, 0x02, 0x41, 0x85} gives 0x0D from e[0], 0x40 from e[1], 0x12000 from e[2] and
  // 0x140000 from e[3], together 0x15204D.
  if (r) {
    E5741_CODE("ic_5741_read_serial_number", r);
    return r;
  }
  *serial = uint32_t(e[0] & 0x03) | uint32_t((e[0] >> 4) & 0x07) << 2 | uint32_t(e[1]) << 5 |
            uint32_t(e[2] & 0x07) << 13 | uint32_t((e[2] >> 6) & 0x03) << 16 |
            uint32_t(e[3] & 0x1F) << 18 | uint32_t((e[3] >> 6) & 0x01) << 23;
  return 0;
}

// ---- image helpers --------------------------------------------------------------
int ic_5741_set_image_compress_bits_scan_times(int bits, int scan_times) {
  if (bits != 4 && bits != 6 && bits != 8 && bits != 10)
    VX_LOGE(kTag, "has not this compressBits type %d", bits);
  if (scan_times != 8 && scan_times != 16 && scan_times != 32 && scan_times != 64)
    VX_LOGE(kTag, "has not this scanTimes type %d", scan_times);
  int s = 0;
  // Turns the scan count into its power of two above 8: 8 gives 0, 16 gives 1, 32 gives 2 and 64
  // gives 3.
  for (int q = scan_times / 8; q > 1; q >>= 1) ++s;
  // The scan exponent goes in bits 4 to 6, the depth code in the low four bits (10 bits gives 1, 8
  // gives 2, 6 gives 3, 4 gives 4), and bit 7 is set for a lens module. Coating with 10 bits and
  // 16 scans gives 0x11, lens with 32 scans 0xA1.
  const uint8_t v = uint8_t(((s & 7) << 4) | ((5 - (bits - 2) / 2) & 0xF) |
                            (m_5741.m_bIsCoating5741 ? 0 : 0x80));
  const int r = write_reg(0x28E4, v);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5741_set_image_buffer_int(int percent) {
  if (percent < 0 || percent > 100) {
    VX_LOGI(kTag, "%s, warning: 0%% <= bufferInt <= 100%% and set bufferInt = 40%%", __func__);
    percent = 40;
  }
  // This fixed level of 7 is used for 0 percent, where the formula below would give -1.
  uint8_t hi = 0x00, lo = 0x07;
  if (percent != 0) {
    const fingerprint_device& d = dev();
    // The level is an offset within the image, one less than the share of its bytes: 8000 x 40 /
    // 100 - 1 = 3199, or 0x0C7F, sent as 0x0C and 0x7F. At 100 percent it is 7999, the last byte
    // of the image.
    const int32_t level =
        int32_t((uint32_t(d.cols) * d.rows * d.image_bits * 2) >> 4) * percent / 100 - 1;
    hi = uint8_t(level >> 8);
    lo = uint8_t(level);
  }
  // The writes' results are not looked at; the read-backs decide.
  write_reg(0x2740, hi);
  write_reg(0x2741, lo);
  uint16_t v = 0;
  ic_5741_read_register(0x2740, &v);
  const int r = ic_5741_read_register(0x2741, &v);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

namespace {
// A depth of 8 selects the navigation area and any other depth the image area, so the depth passed
// in also picks the chip address. A 10-bit image of 80 x 80 gives 8000 bytes.
uint32_t buffer_len(int bits, uint16_t* base) {
  const fingerprint_device& d = dev();
  if (bits == 8) {
    *base = kNavBase;
    return uint32_t(d.nav_cols) * d.nav_rows;
  }
  *base = kImageBase;
  return uint32_t(bits) * d.cols * d.rows / 8;
}
}  // namespace

int ic_5741_image_buffer_clear(int bits) {
  uint16_t base = 0;
  const uint32_t len = buffer_len(bits, &base);
  // Just the last 128 bytes are marked with 0xFF. For 8000 image bytes they start at 0x4000 + 7872
  // = 0x5EC0. ic_5741_image_buffer_check later looks at the same stretch of the image read out.
  const uint16_t first = uint16_t(base + (len >= 128 ? len - 128 : 0));
  uint8_t f[2 + 3 * 128];
  f[0] = 0x51;
  f[1] = 0xAE;
  for (int i = 0; i < 128; ++i) {
    const uint16_t a = uint16_t(first + i);
    f[2 + 3 * i] = uint8_t(a >> 8);
    f[3 + 3 * i] = uint8_t(a);
    f[4 + 3 * i] = 0xFF;
  }
  const int r = vx_spi_write_buf(f, int32_t(sizeof f));
  if (r < 0) VX_LOGE_CODE(kTag, r);
  return r < 0 ? r : 0;
}

int ic_5741_image_buffer_check(int bits, const uint8_t* data) {
  uint16_t base = 0;
  const uint32_t len = buffer_len(bits, &base);
  // Missing data or a buffer under 128 bytes passes, since there is no full tail to judge.
  if (!data || len < 128) return 0;
  for (uint32_t i = len - 128; i < len; ++i)
    if (data[i] != 0xFF) return 0;
  // The tail still holds nothing but the marker, so the chip had not filled the buffer when it was
  // read. One differing byte is enough to count as filled.
  return VX_ERROR_INTERNAL;
}

int ic_5741_cfg_device(void) {
  // A lens module runs one step lower, and the result is held in 0 to 15, so the register gets
  // 0x40 to 0x4F. A configured 8 becomes 0x48 on coating and 0x47 on lens; a 0 on lens would be -1
  // and is raised to 0.
  int32_t level = int32_t(cfg_u32(kCfgSensitivity)) - (m_5741.m_bIsCoating5741 ? 0 : 1);
  if (level < 0) level = 0;
  if (level > 15) level = 15;
  const int r = write_reg(0x28B3, uint16_t(0x40 + level));
  if (r) {
    E5741_CODE("ic_5741_set_sensitivity_level", r);
    E5741_CODE("ic_5741_cfg_device", r);
  }
  return r;
}

// ---- slots ---------------------------------------------------------------------------
int ic_5741_init_config(void) {
  VX_LOGI(kTag, "'%s' enter.", __func__);
  VX_LOGI(kTag, "'%s' leave.", __func__);
  return 0;
}

int ic_5741_config_power_mode(int mode) {
  if (mode == 0) return ic_5741_idle_mode();
  // Just mode 0 (idle) and mode 2 (sleep) act. Other values are accepted and do nothing.
  if (mode != 2) return 0;
  VX_LOGI(kTag, "set_sleep: sleep");
  int r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_pwr5811_off));
  if (r) {
    E5741_CODE("ic_5741_set_pwr5811_off", r);
  } else {
    r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_into_standby));
    if (r == 0) vx_util_msleep(1);
  }
  if (r) {
    E5741_CODE("ic_5741_sleep_mode", r);
    E5741_CODE("ic_5741_config_power_mode", r);
  }
  return r;
}

int ic_5741_check_alive(void) {
  for (int i = 0; i < 4; ++i) {
    uint16_t id = 0;
    const int r = ic_5741_read_command(0x32, &id);
    VX_LOGI(kTag, "id:%04x", id);
    // A read that works but returns another id counts as a miss, just like a failed read. Four
    // misses, 1 ms apart, are reported as the ESD error.
    if (r == 0 && id == kChipId) return r;
    vx_util_msleep(1);
  }
  VX_LOGE_CODE(kTag, VX_ERROR_ESD);
  return VX_ERROR_ESD;
}

int ic_5741_init_image_agc(const uint8_t* agc) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  // Stores the gains that agc_mode sends later. A successful gain read in ic_5741_read_sensor_data
  // overwrites this copy with the gains of that image.
  memcpy(m_5741.m_5741_private_agc, agc, VX_AGC_SIZE);
  return 0;
}

int ic_5741_get_material_value(uint16_t* value) {
  uint8_t hi = 0, lo = 0;
  int r = read_reg8(0x217E, &hi);
  if (r == 0) r = read_reg8(0x254F, &lo);
  // A failed read leaves the caller's value alone: stale bytes would feed
  // the threshold learning.
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  const uint16_t a = uint16_t(hi << 8 | lo);
  // Kept for the comparison with B in ic_5741_set_material_value. A value above 0x3FF is logged as
  // a warning but still stored and returned, and the caller may pass null to refresh just the
  // stored copy.
  m_5741.m_5741_finger_A_value = a;
  VX_LOGI(kTag, "%s: A is 0x%04x(%d)", __func__, a, a);
  if (a > 0x3FF)
    VX_LOGI(kTag, "Warning: read Material value is 0x%04x(%d), the effective rang[0x0000, 0x03ff]",
            a, a);
  if (value) *value = a;
  return 0;
}

// A value outside 0 to 0x3FF leaves the stored B alone, but the registers are written in each
// case. wait_and_scan_mode uses this by passing B itself, which puts the stored threshold back
// into the chip.
int ic_5741_set_material_value(int32_t value) {
  if (value >= 0x400) {
    VX_LOGE(kTag,
            "Warning: set Material value is 0x%04x(%d), the effective rang[0x0000, 0x03ff]. Used "
            "old value.",
            unsigned(value), int(value));
  } else if (value < 0) {
    VX_LOGI(kTag, "Used old B as material value.");
  } else {
    m_5741.m_5741_finger_B_value = uint16_t(value);
  }
  const uint16_t b = m_5741.m_5741_finger_B_value;
  const uint16_t a = m_5741.m_5741_finger_A_value;
  int r = write_reg(0x28E6, uint16_t(b >> 8));
  // The second half is written even when the first failed, and the first error is the one
  // returned. B = 0x123 is sent as 0x01 and 0x23.
  const int r2 = write_reg(0x28E7, uint16_t(b & 0xFF));
  if (r == 0) r = r2;
  VX_LOGI(kTag, "%s: B is set to 0x%04x(%d), A was 0x%04x(%d), A MUST bigger than B.", __func__, b,
          b, a, a);
  if (a < b) VX_LOGI(kTag, "Warning: A < B! This material will can't trigger the sensor INT.");
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// ---- image read-out ----------------------------------------------------------------
int ic_5741_read_sensor_data(vx_sensor_data_t* rec, int index) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  const fingerprint_device& d = dev();
  // Each refusal below resets the chip before returning, so a pending image does not keep it busy
  // for the next mode.
  if (!rec) {
    VX_LOGE(kTag, "raw_data is NULL.");
    ic_5741_soft_reset();
    return VX_ERROR_INVALID;
  }
  if (index < 0 || index >= rec->max_count) {
    VX_LOGE(kTag, "index(%d) >= raw_data->max_count(%d)", index, rec->max_count);
    ic_5741_soft_reset();
    return VX_ERROR_INVALID;
  }
  // The frame slot holds cols x rows pixels of the record; the chip sends
  // the bound geometry.
  if (rec->cols != d.cols || rec->rows != d.rows) {
    VX_LOGE(kTag, "raw_data is %ux%u, not %ux%u", unsigned(rec->cols), unsigned(rec->rows),
            unsigned(d.cols), unsigned(d.rows));
    ic_5741_soft_reset();
    return VX_ERROR_INVALID;
  }
  if (index != rec->used_count) {
    if (index != 0)
      VX_LOGI(kTag, "Warning: index(%d) != raw_data->used_count(%d). There may be a mistake!", index,
              rec->used_count);
    // The frame count follows the index: reading index 0 again drops the frames counted so far,
    // and a successful read then makes the count index + 1.
    rec->used_count = uint8_t(index);
  }
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  // The slot is sized for two bytes per pixel, 12800 bytes at 80 x 80, but the packed 10-bit data
  // fills just the first 8000. The rest stays 0.
  memset(frame, 0, size_t(rec->cols) * rec->rows * 2);
  // The image buffer and the code area share the chip's memory from 0x4000.
  m_5741.m_fw_need_update = 1;
  const uint32_t n = image_bytes();
  int r = ic_5741_clear_int();
  if (r == 0) {
    memset(rec->agc, 0, VX_AGC_SIZE);
    uint8_t v[4] = {0, 0, 0, 0};
    const uint16_t regs[4] = {0x2882, 0x2161, 0x2163, 0x2892};
    for (int i = 0; i < 4; ++i) r = ic_5741_read_buffer(regs[i], &v[i], 1);
    // The first register packs three gains: 0x5B splits into 5, 2 and 3. set_image_agc joins them
    // again in the same order, so the two must be changed together.
    rec->agc[0] = uint8_t(v[0] >> 4);
    rec->agc[2] = uint8_t((v[0] >> 2) & 3);
    rec->agc[4] = uint8_t(v[0] & 3);
    rec->agc[8] = v[1];
    rec->agc[10] = v[2];
    rec->agc[12] = v[3];
    // The gains of this image are kept so that a later scan in agc_mode can repeat them.
    memcpy(m_5741.m_5741_private_agc, rec->agc, VX_AGC_SIZE);
  }
  if (r == 0) {
    const int c = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_open_image_crc));
    if (c) E5741_CODE("ic_5741_open_image_crc", c);
    if (c < 0) r = c;
  }
  if (r == 0) {
    // The image is read in pieces five bytes smaller than the packet size. With 0x2000 that is
    // 8187, so 8000 bytes come in one read; a packet size of 4096 would split them into 4091 and
    // 3909.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_IMAGE]) - 5;
    if (piece <= 0) piece = int32_t(n);
    for (uint32_t off = 0; off < n && r == 0; off += uint32_t(piece)) {
      const uint32_t len = n - off < uint32_t(piece) ? n - off : uint32_t(piece);
      r = ic_5741_read_buffer(uint16_t(kImageBase + off), frame + off, len);
    }
  }
  if (r == 0) {
    uint8_t hw = 0;
    // The chip's CRC is fetched after the last piece and must match one computed over the same n
    // bytes, so n has to be exactly what the chip sent.
    r = ic_5741_read_command_data(0x20, &hw, 1);
    if (r) {
      E5741_CODE("ic_5741_get_hardwareCRC", r);
    } else {
      const uint8_t sw = vx_crc_8(frame, int32_t(n), 0);
      if (sw != hw) {
        E5741("ic_5741_compare_crc", "'%s' crc failed softwareCRC = %02x, hardwareCRC = %02x",
              "ic_5741_compare_crc", sw, hw);
        r = VX_ERROR_INTERNAL;
      }
    }
  }
  if (r) {
    ic_5741_soft_reset();
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGI(kTag, "crc is ok.");
  // A good CRC just proves the transfer. This looks for the 0xFF marker left at the tail, which
  // shows that the read overtook the capture.
  if (ic_5741_image_buffer_check(d.image_bits, frame) != 0) {
    VX_LOGE(kTag, "under flow: %d", m_5741.m_buffer_precent);
    ic_5741_soft_reset();
    // Raises the interrupt level by 10 points, up to 100, so that the next capture signals later,
    // with more of the image in the buffer. It takes effect when ic_5741_set_image_buffer_int runs
    // again.
    m_5741.m_buffer_precent = m_5741.m_buffer_precent + 10 > 100 ? 100 : m_5741.m_buffer_precent + 10;
    VX_LOGE_CODE(kTag, VX_ERROR_INTERNAL);
    return VX_ERROR_INTERNAL;
  }
  VX_LOGI(kTag, "%s:raw_data->agc_params: ", __func__);
  if (g_log_level < 3) vx_util_hexdump_buf(rec->agc, VX_AGC_SIZE);
  // Counted only after CRC and fill check, so used_count covers no rejected frame.
  ++rec->used_count;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

// ---- navigation ---------------------------------------------------------------------
int ic_5741_get_nav_data(vx_nav_data_t* rec) {
  // The frames are 48 x 48 bytes; a record of another shape has no room for them.
  if (!rec || rec->cols != 48 || rec->rows != 48) {
    VX_LOGE(kTag, "nav_data is not 48x48");
    ic_5741_soft_reset();
    return VX_ERROR_INVALID;
  }
  // Cleared before anything can fail, so a caller never sees the count of an earlier burst. With
  // no capacity the call ends here and the chip is left untouched.
  rec->count = 0;
  if (rec->capacity == 0) {
    VX_LOGI(kTag, "nav num: 0(+0)");
    return 0;
  }
  // A scratch copy is needed because cv_cryption_data works in place here, while the record has to
  // keep the frame as the chip sent it.
  uint8_t* work = static_cast<uint8_t*>(vx_util_malloc(kNavFrame));
  if (!work) {
    ic_5741_soft_reset();
    return VX_ERROR_NO_MEMORY;
  }
  int result = ic_5741_idle_mode();
  if (result == 0) result = ic_5741_send_int_mask_cmd();
  if (result) VX_LOGE_CODE(kTag, result);
  vx_util_timing(0);
  int32_t frame_start = 0;
  uint32_t count = 0;
  int extra = 0;
  if (result == 0) {
    // The first frame is read right after this without waiting; the wait at the end of the loop is
    // for the second frame onward.
    int r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_clear_image_int));
    if (r) E5741_CODE("ic_5741_clear_image_int", r);
    const uint16_t module_id = dev().module_id;
    const int32_t mode = int32_t(dev().nav_bits) | 0x10000;
    // Same splitting as for images: 0x2000 - 5 = 8187 is more than 2304, so a frame normally comes
    // in one read.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_NAV]) - 5;
    if (piece <= 0) piece = int32_t(kNavFrame);
    while (r == 0) {
      uint8_t* dst = vx_nav_data_frame(rec, int(count));
      for (uint32_t off = 0; off < kNavFrame && r == 0; off += uint32_t(piece)) {
        const uint32_t len = kNavFrame - off < uint32_t(piece) ? kNavFrame - off : uint32_t(piece);
        r = ic_5741_read_buffer(uint16_t(kNavBase + off), dst + off, len);
      }
      if (r) {
        E5741_CODE("ic_5741_read_nav_image", r);
        break;
      }
      // The transformed copy serves just the histogram below and is overwritten for each frame.
      memcpy(work, dst, kNavFrame);
      const int32_t c = cv_cryption_data(work, int32_t(kNavFrame), work, kNavFrame, mode, module_id);
      if (c < 0) {
        VX_LOGE(kTag, "cv_cryption_data return err: %d", int(c));
        result = c;
        break;
      }
      uint16_t stats[7] = {64, 0, 0, 0, 0, 0, 0};
      vx_util_image_histogram(work, kNavFrame, stats, 0, 255);
      const int32_t now = vx_util_timing(1);
      VX_LOGI(kTag, "nav: %dms, statMid: %d", int(now - frame_start), int(stats[VX_HIST_MID]));
      frame_start = now;
      // A middle value below 80 ends the burst. This frame is not counted in the record although
      // its bytes lie in the slot; extra just adds it to the frame rate in the log.
      if (stats[VX_HIST_MID] < 80) {
        VX_LOGI(kTag, "break on image hist");
        extra = 1;
        break;
      }
      ++count;
      // Checked before the wait, so a full record ends the burst and vx_nav_data_frame is not
      // asked for a slot past the capacity.
      if (count >= rec->capacity) break;
      // Wait for the next frame.
      const int32_t wait_start = vx_util_timing(1);
      bool next = false;
      // Only IMAGE_READY sets next; each other way out ends the burst. A timeout of 20 ms or more
      // is a normal end and leaves result alone, while a chip reset turns it into an error.
      for (;;) {
        uint32_t st = VX_DEVICE_STAT_UNDEF;
        const int q = ic_5741_query_device_status(&st);
        if (q) {
          E5741_CODE("ic_5741_wait_nav_frame", q);
          break;
        }
        if (st == VX_DEVICE_STAT_IMAGE_READY) {
          next = true;
          break;
        }
        if (st == VX_DEVICE_STAT_RESET) {
          result = VX_ERROR_INTERNAL;
          break;
        }
        if (vx_util_timing(1) - wait_start > 19) {
          VX_LOGI(kTag, "break on time out");
          break;
        }
        vx_util_msleep(1);
      }
      if (!next) break;
      // The interrupt of the frame that just arrived is cleared before it is read, so that the
      // next wait reacts to a new one.
      r = ic_5741_no_crc_write_list(IC5741_LIST(ic_5741_cfg_clear_image_int));
      if (r) E5741_CODE("ic_5741_clear_image_int", r);
    }
  }
  vx_util_free(work);
  // Runs on success and on error alike. The frames counted up to this point are reported in both
  // cases, so a caller may find a positive count beside an error.
  ic_5741_soft_reset();
  rec->count = uint8_t(count);
  const int32_t total = vx_util_timing(1);
  VX_LOGI(kTag, "get_nav_data totally consumed time: %d ms.", int(total));
  // Ten frames and one extra in 220 ms give 50.00 f/s. A total of 0 ms prints 0 and avoids the
  // division.
  VX_LOGI(kTag, "nav num: %d(+%d), Frame rate: %0.2f f/s", int(count), extra,
          total > 0 ? double(count + uint32_t(extra)) * 1000.0 / double(total) : 0.0);
  return result;
}

// ---- finger presence ---------------------------------------------------------------
int ic_5741_get_finger_status(int, uint8_t* status) {
  if (!status) return VX_ERROR_INVALID;
  *status = 0;
  int r = 0;
  // Each try enters the check mode again and waits a little longer, 4 ms up to 13 ms, 85 ms in
  // total at most. The status stays 0 if no try gives a clear answer; 1 means touch and 2 means no
  // finger.
  for (int t = 0; t < 10; ++t) {
    ic_5741_config_device_mode(VX_DEVICE_MODE_CHECK_FINGER);
    vx_util_msleep(uint32_t(4 + t));
    uint16_t v = 0;
    r = ic_5741_read_register(0x2506, &v);
    VX_LOGI(kTag, "%s: reg:%04x", __func__, v);
    if ((v & 3) == 1) {
      *status = 2;
      VX_LOGI(kTag, "finger leave");
      break;
    }
    if ((v & 3) == 3) {
      *status = 1;
      VX_LOGI(kTag, "finger touch");
      break;
    }
    VX_LOGI(kTag, "finger error");
  }
  // The interrupt is cleared whatever the outcome, and an error here takes precedence over that of
  // the last register read.
  const int c = ic_5741_clear_int();
  return c ? c : r;
}

// ---- test images ------------------------------------------------------------------------
int ic_5741_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level) {
  // Without the test configuration the capture would be an ordinary image:
  // a failing reset or configuration ends here.
  int r = ic_5741_soft_reset();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  write_reg(0x28A8, level);
  r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_sensor_diff));
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // No status is polled here: this fixed pause is the time the capture gets before the image is
  // read into frame 0 of the record.
  vx_util_msleep(25);
  r = ic_5741_read_sensor_data(rec, 0);
  if (r < 0) VX_LOGE(kTag, "err:ic_5741_read_sensor_data");
  return r;
}

int ic_5741_get_test_image(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  ic_5741_idle_mode();
  int r = 0;
  // Kinds 2 and 3 take the same difference image at levels 1 and 13. Another kind returns 0 and
  // leaves the record as it was, so success alone does not mean that a frame was stored.
  if (kind == 2)
    r = ic_5741_get_sensor_diff(rec, 1);
  else if (kind == 3)
    r = ic_5741_get_sensor_diff(rec, 13);
  if (r < 0) VX_LOGE(kTag, "err:ic_5741_get_test_image");
  return r;
}

// ---- device modes ------------------------------------------------------------------------
namespace {

// The steps shared by the finger-detection modes.
int detect_mode(const char* name, const uint8_t* flow, int32_t len, uint8_t code) {
  // Old interrupts go first, then touch area and sensitivity, and the flow list last, since it
  // starts the mode with the settings in place. The status code differs per mode and confirms that
  // the chip took it up.
  int r = ic_5741_clear_int();
  if (r == 0) r = ic_5741_detect_finger_ntx();
  if (r == 0) r = ic_5741_cfg_device();
  if (r == 0) r = ic_5741_write_list(flow, len);
  if (r == 0) r = ic_5741_check_mcu_status(code);
  if (r) E5741_CODE(name, r);
  return r;
}

int image_setup() {
  const fingerprint_device& d = dev();
  int r = ic_5741_clear_int();
  // The tail has to be marked before the flow starts. Otherwise the fill check after the read-out
  // would judge bytes left over from an earlier image or from the code.
  if (r == 0) r = ic_5741_image_buffer_clear(d.image_bits);
  if (r == 0) r = ic_5741_set_image_compress_bits_scan_times(d.image_bits, m_5741.m_scan_times);
  if (r == 0) r = ic_5741_set_image_buffer_int(m_5741.m_buffer_precent);
  return r;
}

int wait_and_scan_mode() {
  int r = image_setup();
  if (r == 0) r = ic_5741_detect_finger_ntx();
  if (r == 0) r = ic_5741_cfg_device();
  if (r == 0) r = ic_5741_set_material_value(m_5741.m_5741_finger_B_value);
  if (r == 0) {
    // A stability value of 10 is used when there is no configuration or when its byte is not zero,
    // and 0 just when the configuration turns it off. That is why g_config is tested here and not
    // left to cfg_u8.
    m_5741.m_stability = (!g_config || cfg_u8(kCfgStability)) ? 10 : 0;
    VX_LOGI(kTag, "set para %d for stability", m_5741.m_stability);
    // These writes' results are not looked at.
    write_reg(0x2817, 1);
    // Registers 0x2817 and 0x2905 are set before the two value writes and cleared in reverse order
    // after them, so the values must stay between the two pairs.
    write_reg(0x2905, 1);
    write_reg(0x298E, 0);
    write_reg(0x298F, m_5741.m_stability);
    write_reg(0x2905, 0);
    write_reg(0x2817, 0);
    r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_image));
  }
  if (r == 0) r = ic_5741_check_mcu_status(0x12);
  if (r) E5741_CODE("ic_5741_wait_and_scan_mode", r);
  return r;
}

int set_image_agc() {
  const uint8_t* g = m_5741.m_5741_private_agc;
  // The inverse of the split in ic_5741_read_sensor_data: 5, 2 and 3 become 0x5B. The masks keep
  // one gain from spilling into the bits of the next.
  const uint8_t v[4] = {uint8_t((g[0] & 0xF) << 4 | (g[2] & 3) << 2 | (g[4] & 3)), g[8], g[10],
                        g[12]};
  VX_LOGI(kTag, "%s %04x-%02x-%02x-%02x", "ic_5741_set_image_agc", v[0], v[1], v[2], v[3]);
  const uint16_t regs[4] = {0x2882, 0x2161, 0x2163, 0x2892};
  for (int i = 0; i < 4; ++i) {
    const int r = write_reg(regs[i], v[i]);
    if (r) {
      E5741_CODE("ic_5741_set_image_agc", r);
      return r;
    }
  }
  return 0;
}

// Scans with the stored gains. It sends neither the touch area nor the sensitivity and goes
// straight to its flow after image_setup.
int agc_mode() {
  int r = image_setup();
  if (r == 0) r = set_image_agc();
  if (r == 0) r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_fix_agc_image));
  if (r == 0) r = ic_5741_check_mcu_status(0x2E);
  if (r) E5741_CODE("ic_5741_wait_agc_mode", r);
  return r;
}

int fast_scan_mode() {
  // Starts by a single register write, without a flow list, buffer set-up or status check, so it
  // builds on what an earlier mode left in the chip.
  int r = ic_5741_clear_int();
  if (r == 0) r = ic_5741_send_int_mask_cmd();
  if (r == 0) r = write_reg(0x2102, 1);
  if (r) E5741_CODE("ic_5741_fast_scan_mode", r);
  return r;
}

int nav_buffer(uint32_t frames) {
  const fingerprint_device& d = dev();
  if (frames > 150) {
    VX_LOGI(kTag, "%s,warning: 1 <= scanFrames <= %d and set scanFrames = %d",
            "ic_5741_set_nav_buffer_int_scan_next_frames", 150, 150);
    frames = 150;
  }
  uint16_t v = 0;
  write_reg(0x2740, 0x10);
  write_reg(0x2741, 0x07);
  ic_5741_read_register(0x2740, &v);
  ic_5741_read_register(0x2741, &v);
  // The address of the last byte of the first navigation frame: 48 x 48 x 8 x 2 / 16 = 2304, or
  // 0x900, and 0x900 + 0x4FFF = 0x58FF. It is sent as 0x58 and 0xFF.
  const uint32_t t = ((uint32_t(d.nav_cols) * d.nav_rows * d.nav_bits * 2) >> 4) + 0x4FFF;
  write_reg(0x2742, uint16_t((t >> 8) & 0xFF));
  write_reg(0x2743, uint16_t(t & 0xFF));
  ic_5741_read_register(0x2742, &v);
  ic_5741_read_register(0x2743, &v);
  write_reg(0x2748, 1);
  write_reg(0x2746, 0);
  write_reg(0x2747, uint16_t(frames));
  ic_5741_read_register(0x2746, &v);
  // The earlier writes and read-backs are not judged; this last read decides the result.
  const int r = ic_5741_read_register(0x2747, &v);
  if (r) E5741_CODE("ic_5741_set_nav_buffer_int_scan_next_frames", r);
  return r;
}

int nav_mode() {
  int r = ic_5741_clear_int();
  // Without a configuration 100 frames are used. A configured byte can be as high as 255 and is
  // then cut to 150 in nav_buffer.
  if (r == 0) r = nav_buffer(g_config ? cfg_u8(kCfgNavFrames) : 100);
  if (r == 0) r = ic_5741_detect_finger_ntx();
  if (r == 0) r = ic_5741_cfg_device();
  if (r == 0) r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_nav));
  if (r == 0) r = ic_5741_check_mcu_status(0x1A);
  if (r) E5741_CODE("ic_5741_wait_nav_mod", r);
  return r;
}

int run_mode(int mode) {
  switch (mode) {
    case VX_DEVICE_MODE_IDLE:
      VX_LOGI(kTag, "enter IDLE mode.");
      return ic_5741_idle_mode();
    case VX_DEVICE_MODE_WAIT_AND_SCAN:
      VX_LOGI(kTag, "enter WAIT_AND_SCAN mode.");
      return wait_and_scan_mode();
    case VX_DEVICE_MODE_WAIT_TOUCH:
      VX_LOGI(kTag, "enter WAIT_TOUCH mode.");
      // IC5741_LIST supplies two arguments, the list and its length, which is how these calls fill
      // the four parameters of detect_mode.
      return detect_mode("ic_5741_wait_touch_mode", IC5741_LIST(ic_5741_cfg_flow_mode_touch), 0x16);
    case VX_DEVICE_MODE_WAIT_LEAVE:
      VX_LOGI(kTag, "enter WAIT_LEAVE mode.");
      return detect_mode("ic_5741_wait_leave_mode", IC5741_LIST(ic_5741_cfg_flow_mode_leave), 0x18);
    case VX_DEVICE_MODE_CHECK_FINGER:
      VX_LOGI(kTag, "enter CHECK_FINGER mode.");
      return detect_mode("ic_5741_finger_state_mode", IC5741_LIST(ic_5741_cfg_flow_mode_status),
                         0x14);
    case VX_DEVICE_MODE_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_SCAN mode.");
      return agc_mode();
    case VX_DEVICE_MODE_FAST_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_FAST_SCAN mode.");
      return fast_scan_mode();
    case VX_DEVICE_MODE_NAVIGATION:
      VX_LOGI(kTag, "enter NAVIGATION mode");
      return nav_mode();
    case VX_DEVICE_MODE_EXIT:
      VX_LOGI(kTag, "enter DEVICE_EXIT mode.");
      return ic_5741_soft_reset();
  }
  return 0;
}

}  // namespace

int ic_5741_config_device_mode(int mode) {
  VX_LOGI(kTag, "'%s' enter. mode is %s", __func__, name_of_device_mode(uint32_t(mode)));
  // Each change goes through idle first, even a change to the mode already active. If idle fails,
  // nothing else is tried.
  int r = ic_5741_idle_mode();
  if (r) return r;
  // Captured images overwrite the code area, so the modes that need the program check or reload it
  // first. Each of these four calls makes up to four attempts of its own.
  if (mode != VX_DEVICE_MODE_IDLE && mode != VX_DEVICE_MODE_SCAN && mode != VX_DEVICE_MODE_EXIT) {
    for (int i = 0; i < 4; ++i)
      if ((r = ic_5741_download_firmware()) == 0) break;
    if (r) {
      VX_LOGE_CODE(kTag, VX_ERROR_NO_DEVICE);
      return VX_ERROR_NO_DEVICE;
    }
  }
  if (mode < 0 || mode > int(VX_DEVICE_MODE_EXIT)) {
    VX_LOGE(kTag, "unknow device mode: %s", name_of_device_mode(uint32_t(mode)));
    // An unknown mode is recorded and reported as success without running anything. The cast keeps
    // 16 bits, so -1 is stored as 65535.
    dev().device_mode = uint16_t(mode);
    return 0;
  }
  for (int run = 0; run < 4; ++run) {
    // A mode gets four runs, and device_mode changes only after one succeeds, so it keeps the
    // former mode on failure even though the chip has already left it.
    if (run_mode(mode) == 0) {
      dev().device_mode = uint16_t(mode);
      return 0;
    }
  }
  VX_LOGE_CODE(kTag, VX_ERROR_NO_DEVICE);
  return VX_ERROR_NO_DEVICE;
}

// ---- start-up ---------------------------------------------------------------------------
namespace {

// The raw flash frames: the id, and the first two bytes of the flash.
int flash_id(uint16_t* id) {
  uint8_t h[4] = {0x90, 0x00, 0x00, 0x00};
  uint8_t b[2] = {0, 0};
  // The first byte received becomes the high one: 0x12, 0x34 gives 0x1234. On a failed transfer
  // the id is built from whatever b holds, so the result has to be checked first.
  const int r = vx_spi_write_then_read_buf(h, 4, b, 2);
  *id = uint16_t(b[0] << 8 | b[1]);
  return r;
}
int flash_head(uint8_t b[2]) {
  uint8_t h[5] = {0x0B, 0x00, 0x00, 0x00, 0x00};
  b[0] = b[1] = 0;
  return vx_spi_write_then_read_buf(h, 5, b, 2);
}

// Lens module with an SPI flash: true when the flash answered a valid id and
// the chip came back clean.
bool probe_flash() {
  fingerprint_device& d = dev();
  uint16_t id = 0;
  int r = ic_5741_soft_reset();
  if (r == 0) r = ic_5741_enter_flash_rw_state();
  if (r == 0) r = flash_id(&id);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return false;
  }
  // An all-zero or all-one answer is what an unanswered bus reads as, so neither is taken for a
  // flash.
  const bool valid = id != 0 && id != 0xFFFF;
  if (valid)
    VX_LOGI(kTag, "IC flash id is 0x%04x", id);
  else
    VX_LOGE(kTag, "IC has not flash! 0x%04x", id);
  // The reset takes the chip out of the flash state again; it is needed before the interrupt can
  // be cleared with a normal command, whether or not a flash was found.
  ic_5741_soft_reset();
  vx_util_msleep(5);
  if (ic_5741_clear_int() != 0 || !valid) return false;
  m_5741.m_bIsCoating5741 = 0;
  uint8_t b[2] = {0, 0};
  r = ic_5741_soft_reset();
  if (r == 0) r = ic_5741_enter_flash_rw_state();
  if (r == 0) r = flash_head(b);
  // One matching byte out of the two is enough. Missing data leaves d.lens at 0 but still returns
  // true, because the flash alone makes this a lens module.
  if (r == 0 && (b[0] == 0xF0 || b[1] == 0x5A)) {
    VX_LOGI(kTag, "Detect calibration data success!");
    d.lens = 1;
  } else {
    VX_LOGE(kTag, "################################################");
    VX_LOGE(kTag, "# batch production ERROR: No Calibration data! #");
    VX_LOGE(kTag, "################################################");
  }
  ic_5741_soft_reset();
  vx_util_msleep(5);
  ic_5741_clear_int();
  return true;
}

// Module type from the configuration pin's ADC.
int probe_pin() {
  // Used when no flash answered. An error here ends ic_5741_init, because buffer level, scan count
  // and sensitivity depend on the module type.
  ic_5741_soft_reset();
  if (ic_5741_write_list(IC5741_LIST(ic_5741_cfg_cfgpin_id)) != 0) {
    VX_LOGE(kTag, "has not this 0x%x module type", 0xFF);
    VX_LOGE(kTag, "Unknown IC type!");
    return VX_ERROR_INTERNAL;
  }
  uint16_t adc = 0;
  const int r = read_adc(&adc);
  if (r) {
    VX_LOGE(kTag, "Unknown IC type!");
    return r;
  }
  VX_LOGI(kTag, "cfgpin cfg_adc = %d", adc);
  ic_5741_soft_reset();
  // From 0x300 the module is type 0, a lens; 0x101 to 0x2FF is type 2 and up to 0x100 type 1. Both
  // of these count as coating.
  const int type = adc >= 0x300 ? 0 : adc > 0x100 ? 2 : 1;
  VX_LOGI(kTag, "%s: %d-%d", "ic_5741_get_module_type", type, adc);
  m_5741.m_bIsCoating5741 = type == 0 ? 0 : 1;
  return 0;
}

uint16_t probe_vendor() {
  ic_5741_soft_reset();
  if (ic_5741_write_list(IC5741_LIST(ic_5741_cfg_vendor_id)) != 0) {
    VX_LOGE(kTag, "The vendor ID is invalid!");
    return 0xFFFF;
  }
  uint16_t adc = 0;
  read_adc(&adc);
  VX_LOGI(kTag, "vendor vid_adc = %x", adc);
  ic_5741_soft_reset();
  struct Range {
    uint16_t lo, hi, cls;
  };
  static const Range kRanges[] = {
      {0x3CD, 0x3FF, 1}, {0x29C, 0x398, 5}, {0x1C4, 0x23C, 3}, {0x078, 0x12C, 4}, {0x000, 0x032, 2}};
  // The ranges have gaps, and a reading inside one is not rounded to a neighbour: 0x200 falls in
  // 0x1C4 to 0x23C and gives class 3, while 0x3A0 matches nothing and ends as 0xFFFF. The start-up
  // goes on either way.
  for (const Range& g : kRanges) {
    if (adc >= g.lo && adc <= g.hi) {
      VX_LOGI(kTag, "%s: 0x%04x-0x%04x", "ic_5741_get_vendor_id", adc, g.cls);
      return g.cls;
    }
  }
  VX_LOGE(kTag, "The vendor ID is invalid!");
  return 0xFFFF;
}

// Proves that a whole image can be captured at the chosen settings; an
// underflow raises the buffer level for the next attempt.
void image_check(vx_sensor_data_t* rec) {
  const char* name = "ic_5741_spi_speed_for_image";
  const fingerprint_device& d = dev();
  bool ok = false;
  // There is no return value: what the check leaves behind is the buffer level in m_5741, which
  // later scans use. Five failures are just logged.
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    // Needed on each attempt, since the read-out before it has written over the code area and set
    // the update flag.
    int r = ic_5741_download_firmware();
    if (r >= 0) r = ic_5741_clear_int();
    if (r >= 0) r = ic_5741_image_buffer_clear(d.image_bits);
    if (r >= 0) r = ic_5741_set_image_compress_bits_scan_times(d.image_bits, m_5741.m_scan_times);
    if (r >= 0) r = ic_5741_set_image_buffer_int(m_5741.m_buffer_precent);
    if (r >= 0) r = ic_5741_detect_finger_ntx();
    if (r >= 0) r = ic_5741_cfg_device();
    if (r >= 0) r = ic_5741_write_list(IC5741_LIST(ic_5741_cfg_flow_mode_image_direct));
    if (r < 0) {
      E5741(name, "%d\n", r);
      continue;
    }
    uint32_t st = VX_DEVICE_STAT_UNDEF;
    bool ready = false;
    // Up to 101 polls with 1 ms between them. A failed query does not stop the wait, it just uses
    // up one poll.
    for (int wait = 0; wait < 101; ++wait) {
      st = VX_DEVICE_STAT_UNDEF;
      const int q = ic_5741_query_device_status(&st);
      if (q == 0 && st == VX_DEVICE_STAT_IMAGE_READY) {
        VX_LOGI(kTag, "err = %d, wait_count = %d, int_status:0x%04x", q, wait, st);
        ready = true;
        break;
      }
      vx_util_msleep(1);
    }
    if (!ready) {
      E5741(name, "%d\n", VX_ERROR_INTERNAL);
      continue;
    }
    // After an underflow the read has already raised the level, so the next attempt runs with it:
    // 40 becomes 50. Other read errors repeat at the same level.
    if (ic_5741_read_sensor_data(rec, 0) == 0) {
      VX_LOGI(kTag, "%s,success", name);
      ok = true;
    } else {
      VX_LOGI(kTag, "%s: continue and increase to %d%%", name, m_5741.m_buffer_precent);
    }
  }
  if (!ok) E5741(name, "Detect fail.");
  VX_LOGI(kTag, "%s: precent = %d%%", name, m_5741.m_buffer_precent);
  ic_5741_soft_reset();
}

}  // namespace

// The framework's bad-point test, driven through this driver's test images;
// the chip is reset afterwards.
int ic_5741_badpoint_check(uint8_t* buf, int32_t* len) {
  const int r = ic_get_badpoint_lens(buf, len);
  VX_LOGI(kTag, "ic_get_badpoint_lens = 0x%04x ", r);
  ic_5741_soft_reset();
  return r;
}

int ic_5741_init(void) {
  // The configuration decides the interrupt mode of every soft reset and
  // the resampling: nothing is sent to the chip without one.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  // Of the steps below, just the pin probe and the firmware download can make the start-up fail.
  // Vendor, touch area, serial number and image check log their trouble and leave fallback values.
  fingerprint_device& d = dev();
  d.self_calibrate = 0;
  d.chip_variant = 0;
  d.lens = 0;
  d.image_bits = 10;
  d.nav_bits = 8;
  d.algo_rs = int8_t(cfg_u8(kCfgSelfCalibrate));
  g_stpacksize[VX_STPACK_IMAGE] = 0x2000;
  g_stpacksize[VX_STPACK_NAV] = 0x2000;
  // Two header bytes plus three bytes for each of 4096 code bytes, 12290 in total, so a download
  // frame is filled exactly.
  g_stpacksize[VX_STPACK_WRITE] = 0x3002;

  if (!probe_flash()) {
    const int r = probe_pin();
    if (r) return r;
  }
  d.self_calibrate = 1;
  if (m_5741.m_bIsCoating5741)
    VX_LOGI(kTag, "'%s' Is Coating, use calibration in phone", __func__);
  else
    VX_LOGI(kTag, "'%s' Is Lens, use calibration in phone", __func__);

  // The slots are filled before the firmware download, so they are set even when that fails. Two
  // of them stay null, as this driver has no function for them.
  fingerprint_device_ops& o = d.ops;
  o.init_config = ic_5741_init_config;
  o.clear_interrupt = ic_5741_clear_interrupt;
  o.config_power_mode = ic_5741_config_power_mode;
  o.wakeup = ic_5741_wakeup;
  o.check_alive = ic_5741_check_alive;
  o.read_buffer = ic_5741_read_buffer;
  o.write_register = ic_5741_write_register;
  o.read_register = ic_5741_read_register;
  o.send_command = ic_5741_send_command;
  o.read_sensor_data = ic_5741_read_sensor_data;
  o.config_device_mode = ic_5741_config_device_mode;
  o.query_device_status = ic_5741_query_device_status;
  o.get_finger_status = ic_5741_get_finger_status;
  o.get_nav_data = ic_5741_get_nav_data;
  o.badpoint_check = ic_5741_badpoint_check;
  o.get_test_image = ic_5741_get_test_image;
  o.get_material_value = ic_5741_get_material_value;
  o.set_material_value = ic_5741_set_material_value;
  o.soft_reset = ic_5741_soft_reset;
  o.reflesh_base = nullptr;
  o.recfg_int_mode = ic_5741_recfg_int_mode;
  o.get_touch_info = nullptr;
  o.init_image_agc = ic_5741_init_image_agc;

  d.vendor_id = probe_vendor();
  VX_LOGI(kTag, "spi_speed: %dKHz", int(kSpiHz / 1000));
  // The probes above ran at the speed in force before; the download and what follows use this one.
  vx_spi_config_speed(kSpiHz);

  int r = ic_5741_download_firmware();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }

  // The result is not needed: slots that were not detected hold their default.
  ic_5741_touch_area_detect();
  uint8_t area[12];
  area_bytes(area, m_5741.m_unAreaCfgValue5741);
  VX_LOGI(kTag, "'%s' m_unAreaCfgValue5741: ", __func__);
  if (g_log_level < 3) vx_util_hexdump_buf(area, 12);
  // d1 to d6 are the six bytes that ic_5741_touch_area_load puts in registers 0x2980 to 0x2985, in
  // that order.
  VX_LOGI(kTag, "d1: 0x%02x", area[0]);
  VX_LOGI(kTag, "d2: 0x%02x", area[1]);
  VX_LOGI(kTag, "d3: 0x%02x", area[4]);
  VX_LOGI(kTag, "d4: 0x%02x", area[5]);
  VX_LOGI(kTag, "d5: 0x%02x", area[8]);
  VX_LOGI(kTag, "d6: 0x%02x", area[9]);
  // Force is required. The list still holds the last candidate tried, with its other two settings
  // 0, and an unforced call would see it as complete and keep it.
  ic_5741_touch_area_load(area, 1);

  d.nav_cols = 48;
  d.nav_rows = 48;
  VX_LOGI(kTag, "nav info %u-%u", unsigned(d.nav_cols), unsigned(d.nav_rows));
  d.module_id = d.device_id;
  VX_LOGI(kTag, "5741 use device_id as module_id.");
  if (m_5741.m_bIsCoating5741) {
    d.coating = 1;
    d.cv_id = 0x4751;
    // Coating starts at level 0, which selects the fixed level of 7, and lens at 40 percent with
    // twice the scans. Both have to be set before image_check, which may raise the level.
    m_5741.m_buffer_precent = 0;
    m_5741.m_scan_times = 16;
  } else {
    d.coating = 0;
    d.cv_id = 0x3922;
    m_5741.m_buffer_precent = 40;
    m_5741.m_scan_times = 32;
  }
  // The geometry has to stand before the record is created and checked: buffer length, image size
  // and the shape test in ic_5741_read_sensor_data are all based on it.
  d.cols = 80;
  d.rows = 80;
  d.rs_cols = d.algo_rs ? 96 : 80;
  d.rs_rows = d.algo_rs ? 96 : 80;

  uint32_t sn = 0;
  // A failed read leaves sn at 0, the same value as for a chip without a number.
  ic_5741_read_serial_number(&sn);
  d.serial_number = sn;
  VX_LOGI(kTag, "Serial Number: 0x%06x(%d)", sn, int(sn));

  // A one-frame record used just for the image check and freed afterwards. If it cannot be had,
  // the check is skipped and the buffer level stays at its starting value.
  vx_sensor_data_t* rec = vx_sensor_data_new(d.cols, d.rows, 1);
  if (!rec) {
    VX_LOGE(kTag, "imageData is NULLL!");
  } else {
    r = ic_5741_soft_reset();
    if (r < 0) {
      VX_LOGE(kTag, "%d \n", r);
    } else {
      image_check(rec);
      r = ic_5741_soft_reset();
      if (r) VX_LOGE(kTag, "%d \n", r);
    }
    vx_sensor_data_free(&rec);
  }
  // Sets B to 0 after the last reset. wait_and_scan_mode writes this stored value again on each
  // entry until another threshold is set.
  ic_5741_set_material_value(0);
  return 0;
}
