// The second TA's sensor driver.
#include "tessmark_sensor.h"

#include <string.h>

#include "tfp_log.h"
#include "tfp_spi.h"
#include "tfp_utils.h"

// Drives the fingerprint sensor over full-duplex SPI, from identification to finished images. A
// probe reads the chip id, finds its model in kChips and leaves the geometry and a full transfer
// size in g_tfp_data. Gain and trigger configuration look the model up again by that stored id,
// rebuild the one shared register set and write it with a read-back check, so a probe has to come
// first. Frame reads clock a stream into static buffers and pick line records out of it by their
// marker bytes. The global state and buffers are shared without a lock, so calls must not overlap.
tfp_data g_tfp_data;
uint8_t tessmark_readimage_sendbuf[TFP_TRANSFER_MAX];
uint8_t tessmark_readimage_recvbuf[TFP_TRANSFER_MAX];
uint8_t image_line_buffer[TFP_FRAME_LINES * TFP_LINE_SLOT];

namespace {

constexpr uint8_t kCmdReset = 0x0C;
constexpr uint8_t kCmdWork = 0x18;
constexpr uint8_t kCmdTrigger = 0x14;
constexpr uint8_t kCmdLowPower = 0x00;
constexpr uint8_t kCmdPreRead = 0xA0;  // clcline_reg
constexpr uint8_t kCmdFrameRead = 0x90;
constexpr uint8_t kFiller = 0x66;
constexpr int kWorkAttempts = 4;

// The coarse trigger value of the last successful coarse search.
uint8_t s_coarse_trigger = 0;

// One supported sensor: its id, its image size and three functions that set up its registers.
// `base` serves the gain configuration, `nt` the normal and key trigger modes, `st` the low-power
// trigger mode.
struct ChipModel {
  uint8_t id;
  int32_t width, height;
  int (*base)(tfp_reg*);
  int (*nt)(tfp_reg*);
  int (*st)(tfp_reg*);
};
constexpr ChipModel kChips[] = {
    {0x54, 128, 54, config_ks340, config_ks340_nt, config_ks340_st},
    {0x80, 80, 56, config_ks520, config_ks520_nt, config_ks520_st},
    {0x88, 80, 80, config_ks530, config_ks530_nt, config_ks530_st},
    {0x96, 96, 96, config_ks710b, config_ks710b_nt, config_ks710b_st},
    {0x98, 96, 96, config_ks710, config_ks710_nt, config_ks710_st},
};

// An id without an entry gives null. That includes 0, the value held before a probe, so
// configuring an unprobed sensor ends in -1.
const ChipModel* find_chip(uint8_t id) {
  for (const ChipModel& c : kChips)
    if (c.id == id) return &c;
  return nullptr;
}

// A one-byte command: the transfer's code, else the byte clocked back.
int single(uint8_t cmd, uint8_t* answer) {
  // The length of 1 also bounds the answer: the byte in rx is the one clocked in while the command
  // went out.
  uint8_t tx = cmd, rx = 0;
  const int r = fp_spi_writeread(&tx, 1, &rx, 0);
  *answer = rx;
  return r;
}

// A one-byte command that must be answered 1: 0, -1 for another answer
// (logged), or the failed transfer's code (logged under `who`).
int single_checked(uint8_t cmd, const char* who) {
  uint8_t a = 0;
  const int r = single(cmd, &a);
  if (r != 0) {
    tfp_log("%s tessmark_spi_readWrite err %d\n", who, r);
    return r;
  }
  if (a != 1) {
    tfp_log("config signle instruct failed %d\n", a);
    return -1;
  }
  return 0;
}

// Where a stream's line records were found.
struct Scan {
  int pos = 0;        // position the scan reached
  int last_line = 0;  // last line number copied
  int end = 0;        // end of the last record copied
  bool line95 = false;
  bool seen[TFP_FRAME_LINES] = {};
};

}  // namespace

int spi_config_init() { return fp_spi_init(0, 0); }

int tessmark_spi_open() {
  spi_config_init();
  return 0;
}

int tessmark_spi_close() { return 0; }

void spi_config_frequence(uint32_t) {}

int tessmark_spi_readWrite(uint8_t* tx, uint8_t* rx, uint32_t tx_len, uint32_t) {
  return fp_spi_writeread(tx, tx_len, rx, 0);
}

// The parameter is not used. A wrong answer abandons the attempt and the next one starts again
// from the first reset, while a failed transfer is returned at once without a retry.
int work_mode_switch(uint8_t) {
  static const uint8_t kSequence[3] = {kCmdReset, kCmdReset, kCmdWork};
  for (int attempt = 0; attempt < kWorkAttempts; ++attempt) {
    tfp_mdelay(1);
    bool ok = true;
    for (uint8_t cmd : kSequence) {
      uint8_t a = 0;
      const int r = single(cmd, &a);
      if (r != 0) {
        tfp_log("%s tessmark_spi_readWrite err %d\n", "work_mode_switch", r);
        return r;
      }
      if (a != 1) {
        tfp_log("config signle instruct failed %d\n", a);
        ok = false;
        break;
      }
    }
    if (ok) return 0;
  }
  tfp_log("Retry %d times, failed!", kWorkAttempts);
  return -1;
}

int get_chip_id(tfp_data* data) {
  // Cleared first, so that a probe failing at either step below leaves 0 and not the id of an
  // earlier probe.
  data->chip_id = 0;
  int r = work_mode_switch(data->chip_id);
  if (r != 0) {
    tfp_log("work_mode_switch err%d\n", r);
    return r;
  }
  uint8_t buf[4] = {0x74, kFiller, kFiller, kFiller};
  // The same buffer is sent and received into; the id is the byte clocked in during the fourth one
  // sent.
  r = fp_spi_writeread(buf, sizeof buf, buf, 0);
  if (r != 0) {
    tfp_log("%s tessmark_spi_readWrite err %d\n", "get_chip_id", r);
    return r;
  }
  data->chip_id = buf[3];
  tfp_log("get_chip_id(%x)  ret %d\n", data->chip_id, 0);
  return 0;
}

int tessmark_reg_init() {
  const int r = get_chip_id(&g_tfp_data);
  if (r != 0) {
    tfp_log("%s --> get_chip_id err %d\n", "tessmark_reg_init", r);
    return -1;
  }
  // An unlisted id returns before the geometry is touched, but it stays in g_tfp_data.chip_id,
  // which is how tessmark_get_chip_id can still answer it.
  const ChipModel* chip = find_chip(g_tfp_data.chip_id);
  if (!chip) {
    tfp_log("%s err id %x\n", "tessmark_reg_init", g_tfp_data.chip_id);
    return -1;
  }
  g_tfp_data.imagewidth = chip->width;
  g_tfp_data.imagehigh = chip->height;
  g_tfp_data.imageDep = 2;
  // Back to the full size, since the stream length of the probed sensor is not known yet. The
  // first good tessmark_read_image shortens it.
  g_tfp_data.sensor_image_transfer_size = TFP_TRANSFER_MAX;
  tfp_log("tfp_reg_config success %d\n", 0);
  zeroReg(&g_tfp_data.p_tfp_reg);
  return 0;
}

uint8_t tessmark_get_chip_id() {
  tessmark_reg_init();
  return g_tfp_data.chip_id;
}

int tfp_dev_init(tfp_reg* reg, uint8_t value) {
  if (!reg) return -1;
  // Has to happen before the loop below, which sends the frames as they then stand.
  if (reg->pReg_AGC) *reg->pReg_AGC = value;
  uint8_t* const frames[5] = {reg->reg21_tx, reg->reg22_tx, reg->reg27_tx, reg->reg28_tx,
                              reg->reg2e_tx};
  const uint8_t lens[5] = {reg->reg21_len, reg->reg22_len, reg->reg27_len, reg->reg28_len,
                           reg->reg2e_len};
  // Stays -1 when all five lengths are 0, so an empty register set counts as a failure and not as
  // a successful write.
  int result = -1;
  for (int k = 0; k < 5; ++k) {
    const int len = lens[k] > sizeof reg->reg21_tx ? int(sizeof reg->reg21_tx) : lens[k];
    if (len == 0) continue;
    // Both passes send the same frame and overwrite reg_rx, so the comparison below sees the
    // answer to the second pass alone.
    for (int pass = 0; pass < 2; ++pass) {
      const int r = fp_spi_writeread(frames[k], uint32_t(len), reg->reg_rx, 0);
      if (r != 0) {
        tfp_log("%s tessmark_spi_readWrite err %d\n", "tfp_dev_init", r);
        return r;
      }
    }
    // Bytes from the first difference on; a frame with no data bytes
    // counts len - 3.
    int count = len > 3 ? 0 : len - 3;
    // The first three bytes are not compared. With len 9 and a first difference at index 5, count
    // is 4 and the write fails; with len 3 it is 0 and the frame passes; with len 2 it is -1,
    // which fails too.
    for (int i = 3; i < len; ++i)
      if (frames[k][i] != reg->reg_rx[i]) {
        count = len - i;
        break;
      }
    if (count != 0) {
      tfp_log("%s CompareReg err %d\n", "tfp_dev_init", count);
      return -1;
    }
    result = 0;
  }
  return result;
}

int tessmark_config_agc(uint8_t gain) {
  const int r = work_mode_switch(g_tfp_data.chip_id);
  if (r != 0) {
    tfp_log("work_mode_switch err%d\n", r);
    return r;
  }
  const ChipModel* chip = find_chip(g_tfp_data.chip_id);
  if (!chip) {
    tfp_log("chip id  0x%x not support!!", g_tfp_data.chip_id);
    return -1;
  }
  // Gain and trigger configuration share this register set, so it is reset and set up anew on each
  // call, and the values of the previous configuration are not kept.
  zeroReg(&g_tfp_data.p_tfp_reg);
  chip->base(&g_tfp_data.p_tfp_reg);
  return tfp_dev_init(&g_tfp_data.p_tfp_reg, gain);
}

int tessmark_config_interrupt(uint8_t trigger, int mode) {
  const int r = work_mode_switch(g_tfp_data.chip_id);
  if (r != 0) {
    tfp_log("work_mode_switch err%d\n", r);
    return r;
  }
  const ChipModel* chip = find_chip(g_tfp_data.chip_id);
  if (!chip) {
    tfp_log("chip id  0x%x not support!!", g_tfp_data.chip_id);
    return -1;
  }
  zeroReg(&g_tfp_data.p_tfp_reg);
  // CHIP_SLEEP_MODE and CHIP_TEST_INTER_MODE end in the default branch with -1. By then the sensor
  // has already been put through the work-mode switch.
  switch (mode) {
    case CHIP_NORMAL_INTER_MODE:
    case CHIP_KEY_MODE: chip->nt(&g_tfp_data.p_tfp_reg); break;
    case CHIP_LOW_POWER_INTER_MODE: chip->st(&g_tfp_data.p_tfp_reg); break;
    default: tfp_log("trigger mode %d not support!!!", mode); return -1;
  }
  return tfp_config_interrupt(&g_tfp_data.p_tfp_reg, trigger);
}

int tfp_config_interrupt(tfp_reg* reg, uint8_t trigger) {
  const int r = tfp_dev_init(reg, trigger);
  if (r != 0) {
    tfp_log("%s tfp_dev_init err %d\n", "tfp_config_interrupt", r);
    return r;
  }
  // The trigger command goes out after the registers have been written and read back correctly; a
  // failed check returns above and leaves the trigger unarmed.
  return single_checked(kCmdTrigger, "tfp_config_interrupt");
}

int tessmark_check_trigger_status() {
  int r = single_checked(kCmdWork, "tessmark_check_trigger_status");
  if (r != 0) return r;
  tfp_mdelay(1);
  uint8_t buf[4] = {0x40, kFiller, kFiller, 0x00};
  r = fp_spi_writeread(buf, sizeof buf, buf, 0);
  if (r != 0) {
    tfp_log("%s tessmark_spi_readWrite err %d\n", "tessmark_check_trigger_status", r);
    return r;
  }
  // The status is bit 0 of the fourth byte clocked in; the other bits are dropped so that the
  // answer is 0 or 1.
  return buf[3] & 1;
}

// Does not loop: it arms the trigger, sleeps once for delay_ms and samples the status once. An
// answer of 0 means the trigger did not fire in that time.
int tessmark_wait_finger_up(uint8_t trigger, uint32_t delay_ms, int mode) {
  const int r = tessmark_config_interrupt(trigger, mode);
  if (r != 0) {
    tfp_log("tessmark_wait_finger_up set agc err%d\n", r);
    return r;
  }
  tfp_mdelay(delay_ms);
  return tessmark_check_trigger_status();
}

int tessmark_read_image(uint8_t* image) {
  if (!image) return -1;
  const int size = g_tfp_data.sensor_image_transfer_size;
  uint8_t pre = kCmdPreRead, pre_rx = 0;
  int r = fp_spi_writeread(&pre, 1, &pre_rx, 0);
  if (r != 0) {
    tfp_log("tessmark_read_image: retval = %d", r);
    tfp_log("tessmark_spi_readWrite +++ tfp_error +++ retval = %d", r);
    return r;
  }
  // Before the first probe there is no transfer size to read with.
  if (size <= 0 || size > TFP_TRANSFER_MAX) {
    tfp_log("pix_count[%d], linenum[%d], SENSOR_SIZE[%d]", 0, 0, TFP_FRAME_BYTES);
    return -1;
  }
  tessmark_readimage_sendbuf[0] = kCmdFrameRead;
  memset(tessmark_readimage_sendbuf + 1, kFiller, size_t(size) - 1);
  r = fp_spi_writeread(tessmark_readimage_sendbuf, uint32_t(size), tessmark_readimage_recvbuf, 0);
  if (r != 0) {
    tfp_log("send 0x90 : retval = %d", r);
    tfp_log("send 0x90 : tessmark_spi_readWrite +++ tfp_error +++ tfp_error = %d, sensor_transfer_size = %d",
            r, size);
    return r;
  }

  const uint8_t* s = tessmark_readimage_recvbuf;
  Scan sc;
  int p = 0;
  // The bound keeps a whole record of 196 bytes inside the received data, so neither the header
  // reads nor the copy can run past the transfer.
  while (p < size - TFP_LINE_RECORD) {
    if (s[p] == 0x0A && s[p + 1] == 0xAA) {
      const int line = s[p + 3];
      if (line < TFP_FRAME_LINES) {
        // Lines go straight into the caller's buffer at the row named in the record, so a read
        // that fails later may already have replaced some rows.
        memcpy(image + line * TFP_LINE_BYTES, s + p + 4, TFP_LINE_BYTES);
        sc.last_line = line;
        sc.seen[line] = true;
        sc.end = p + TFP_LINE_RECORD;
        if (line == TFP_FRAME_LINES - 1) {
          sc.line95 = true;
          break;
        }
      }
      // Steps over the whole record, so pixel bytes that happen to be 0x0A 0xAA are not taken for
      // a header. The extra byte means that records are expected to have at least one byte between
      // them. A record with a line number of 96 or more is stepped over in the same way, without a
      // copy.
      p += TFP_LINE_RECORD + 1;
    } else {
      ++p;
    }
  }
  sc.pos = p;
  if (!sc.line95) {
    tfp_log("pix_count[%d], linenum[%d], SENSOR_SIZE[%d]", sc.pos, sc.last_line, TFP_FRAME_BYTES);
    return -1;
  }
  if (sc.end < TFP_FRAME_BYTES) {
    tfp_log("+++ pix_count[%d], SENSOR_SIZE[%d] +++", sc.end, TFP_FRAME_BYTES);
    return -1;
  }
  // A frame is whole only with every line: a missing one would leave the
  // rows of an earlier read in the image.
  for (int line = 0; line < TFP_FRAME_LINES; ++line)
    if (!sc.seen[line]) {
      tfp_log("pix_count[%d], linenum[%d], SENSOR_SIZE[%d]", sc.pos, line, TFP_FRAME_BYTES);
      return -1;
    }
  // Done once after a probe, while the size is still the full one. The end is rounded down to 1024
  // and 2048 is added, leaving 1025 to 2048 spare bytes: an end of 19000 gives 18432 + 2048 =
  // 20480. Later reads keep that size until the next probe.
  if (size == TFP_TRANSFER_MAX) {
    const int shorter = sc.end / 1024 * 1024 + 2048;
    g_tfp_data.sensor_image_transfer_size = shorter < TFP_TRANSFER_MAX ? shorter : TFP_TRANSFER_MAX;
  }
  tfp_log("get image success %d\u3000%d\n", sc.end, size);
  return 0;
}

int tessmark_tzspi_config_read_onelines(int, const uint8_t* flags, uint8_t* image) {
  if (!flags || !image) return -1;
  memset(image_line_buffer, kFiller, sizeof image_line_buffer);
  int k = 0;
  for (int i = 0; i < TFP_FRAME_LINES; ++i) {
    if (flags[i] != 1) continue;
    // Selected lines are packed one after another, so slot k belongs to the k-th flagged line and
    // not to line k. The filler behind the 9 command bytes keeps the clock running while the line
    // comes back.
    uint8_t* slot = image_line_buffer + k * TFP_LINE_SLOT;
    const uint8_t frame[9] = {0x2E, kFiller, kFiller, uint8_t(i), uint8_t(i), 0x17, 0x2F, 0x47,
                              kCmdFrameRead};
    memcpy(slot, frame, sizeof frame);
    ++k;
  }
  if (k == 0) return 0;
  const uint32_t n = uint32_t(k) * TFP_LINE_SLOT;
  // Sent and received in the same buffer: the answers replace the commands, and the scan below
  // reads them from there.
  const int r = fp_spi_writeread(image_line_buffer, n, image_line_buffer, 0);
  if (r != 0) {
    tfp_log("tessmark_tzspi_config_read_onelines send lines error %d\n", r);
    return r;
  }
  const uint8_t* s = image_line_buffer;
  // Stops 4 bytes per slot short of the end, so the header bytes read at p to p + 3 lie inside the
  // transfer. For 14 lines that is 10024 of 10080 bytes. The copy needs 196 bytes and has its own
  // check.
  const int last = (TFP_LINE_SLOT - 4) * k;
  int found = 0;
  for (int p = 0; p < last && found < k;) {
    if (s[p] == 0x0A && s[p + 1] == 0xAA) {
      const int line = s[p + 3];
      if (line < TFP_FRAME_LINES && p + 4 + TFP_LINE_BYTES <= int(n))
        memcpy(image + line * TFP_LINE_BYTES, s + p + 4, TFP_LINE_BYTES);
      ++found;
      p += TFP_LINE_RECORD + 1;
    } else {
      ++p;
    }
  }
  return 0;
}

int tessmark_read_image_by_lines(uint8_t* image) {
  if (!image) return -1;
  static const int kLines[14] = {1, 8, 15, 25, 29, 36, 43, 50, 57, 64, 73, 78, 85, 92};
  uint8_t flags[TFP_FRAME_LINES] = {};
  for (int l : kLines) flags[l] = 1;
  tessmark_tzspi_config_read_onelines(TFP_FRAME_LINES, flags, image);
  int source = 1;
  for (int line = 2; line < TFP_FRAME_LINES; ++line) {
    if (flags[line]) {
      source = line;
      continue;
    }
    memcpy(image + line * TFP_LINE_BYTES, image + source * TFP_LINE_BYTES, TFP_LINE_BYTES);
  }
  memcpy(image, image + TFP_LINE_BYTES, TFP_LINE_BYTES);
  return 0;
}

int tessmark_interrupt_calibrate(int mode) {
  // Coarse: from 255 down in steps of 16 to the first value that does not
  // fire.
  int found = 0;
  // Tries 255, 239 and so on down to 111, ten values at most.
  for (int cand = 255; cand > 95; cand -= 16) {
    const int r = tessmark_config_interrupt(uint8_t(cand), mode);
    if (r != 0) return r;
    tfp_mdelay(200);
    const int st = tessmark_check_trigger_status();
    if (st < 0) return st;
    if (st == 0) {
      found = cand;
      break;
    }
  }
  if (found) s_coarse_trigger = uint8_t(found);
  // When no value stayed quiet this time, the one kept from an earlier calibration is used;
  // without one it is 0 and the search fails.
  const int coarse = found ? found : s_coarse_trigger;
  // 255 is refused because the fine search starts 15 above the coarse value, which must fit the
  // 8-bit trigger. The highest coarse value let through is 239, giving 254.
  if (coarse == 0 || coarse == 255) {
    tfp_log("cannot find interrupt value!\n");
    return 0;
  }
  // Fine: the 15 values above the coarse one, from the top.
  tfp_log("interrupt = 0x%x\n", coarse);
  int cand = coarse + 15;
  for (; cand > coarse; --cand) {
    const int r = tessmark_config_interrupt(uint8_t(cand), mode);
    if (r != 0) return r;
    tfp_mdelay(150);
    const int st = tessmark_check_trigger_status();
    if (st < 0) return st;
    if (st == 0) {
      tfp_log("interrupt value:0x%x\n", cand);
      break;
    }
  }
  tfp_log("regval = 0x%x\n", cand);
  // If all 15 fine values fired, the loop has run down to the coarse value itself and that is the
  // answer. For a coarse value of 223 the candidates are 238 to 224, and 223 is the fallback.
  return cand;
}

int tessmark_low_power_mode() {
  tfp_log("Mirelo NORML_CONFIG");
  return single_checked(kCmdLowPower, "tfp_dev_low_power_cfg");
}

void tessmark_sensor_reset() {
  // This also zeroes the chip id and the transfer size, so configuration and full frame reads fail
  // until the next probe.
  memset(&g_tfp_data, 0, sizeof g_tfp_data);
  memset(tessmark_readimage_sendbuf, 0, sizeof tessmark_readimage_sendbuf);
  memset(tessmark_readimage_recvbuf, 0, sizeof tessmark_readimage_recvbuf);
  memset(image_line_buffer, 0, sizeof image_line_buffer);
  s_coarse_trigger = 0;
}
