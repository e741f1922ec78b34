// MMC and SD card layer (see mmc_core.h).
#include "mmc_core.h"

#include <string.h>

#include "l4host/l4.h"
#include "log_msg.h"
#include "msdc.h"

// Brings MMC and SD cards up, then serves block transfers, erase, write protection and EXT_CSD
// changes on top of the msdc host layer. mmc_init starts the host; mmc_init_card then clears the
// card record, links it to the host and runs identification, which fills in type, address,
// registers, capacity and addressing mode. Later calls rely on that state in g_mmc_card: a record
// that is still zeroed has block length 0 and command class 0, so transfers and erases on it are
// refused. Commands built here pass through mmc_cmd, and those with a short data phase through
// cmd_read_data or cmd_write_data.
#define MMC_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "mmc_core", __LINE__, __func__, ##__VA_ARGS__)
#define MMC_LOGI(fmt, ...) \
  log_msg(2, 3, "[I][%s:%d/%s]" fmt, "mmc_core", __LINE__, __func__, ##__VA_ARGS__)

// Indexed by host id, so entry n belongs to g_msdc_host[n].
mmc_card g_mmc_card[4];

namespace {

// With the 10 ms sleep between polls this allows a card about one second to power up.
constexpr uint32_t kOpCondTries = 100;
// Counts repeats, not tries: a transfer runs at most four times.
constexpr uint32_t kRetries = 3;

// Extracts a field from a 128-bit register by its bit number in the card specification. Example:
// start 62, size 12 gives off 2 and shft 30, so the low 2 bits come from resp[2] and the other 10
// from resp[1] shifted left by 2.
uint32_t unstuff_bits(const uint32_t resp[4], unsigned start, unsigned size) {
  // resp[0] holds bits 127..96.
  uint32_t mask = size < 32 ? (1u << size) - 1 : 0xFFFFFFFFu;
  unsigned off = 3 - start / 32;
  unsigned shft = start & 31;
  uint32_t res = resp[off] >> shft;
  // The next higher word matters only when the field crosses a word boundary; off > 0 keeps the
  // index from going below resp[0].
  if (size + shft > 32 && off > 0) res |= resp[off - 1] << ((32 - shft) % 32);
  return res & mask;
}

mmc_command make_cmd(uint32_t op, uint32_t arg, uint32_t rsp, uint32_t timeout = CMD_TIMEOUT) {
  mmc_command c = {};
  c.opcode = op;
  c.arg = arg;
  c.rsptyp = rsp;
  c.timeout = timeout;
  return c;
}

bool is_sd(const mmc_card* c) { return c->type == MMC_TYPE_SD; }
bool is_mmc(const mmc_card* c) { return c->type == MMC_TYPE_MMC; }
bool blkaddr(const mmc_card* c) { return c->state & MMC_STATE_BLKADDR; }

int go_idle(msdc_host* host) {
  mmc_command c = make_cmd(MMC_CMD_GO_IDLE_STATE, 0, RESP_NONE);
  return mmc_cmd(host, &c);
}

// SD SEND_IF_COND: a timeout means no SD v2 card; a wrong echo fails.
int send_if_cond(msdc_host* host, mmc_card* card) {
  // The low byte is a check pattern that the card must echo. Bit 8 announces 2.7-3.6 V and is set
  // when the host offers any of OCR bits 15 to 23.
  uint32_t arg = (host->ocr_avail & 0x00FF8000) ? 0x1AA : 0xAA;
  mmc_command c = make_cmd(SD_CMD_SEND_IF_COND, arg, RESP_R7);
  int err = mmc_cmd(host, &c);
  if (err == MMC_ERR_TIMEOUT) return MMC_ERR_NONE;
  if (err) return err;
  if ((c.resp[0] & 0xFF) != 0xAA) return MMC_ERR_INVALID;
  card->state |= MMC_STATE_SD_V2;
  return MMC_ERR_NONE;
}

// card->type must be set before the call, because it picks the SD or the MMC opcode. With ocr 0
// the card only reports its voltage range; with a voltage window it starts or continues its
// power-up.
int send_op_cond(msdc_host* host, mmc_card* card, uint32_t ocr, uint32_t* rocr) {
  mmc_command c = make_cmd(is_sd(card) ? SD_ACMD_SEND_OP_COND : MMC_CMD_SEND_OP_COND, ocr, RESP_R3);
  int err = mmc_cmd(host, &c);
  if (!err && rocr) *rocr = c.resp[0];
  return err;
}

// Reads `len` bytes of data that a command returns.
int cmd_read_data(msdc_host* host, mmc_command* c, uint8_t* buf, uint32_t len) {
  // Kept so that the host gets its former block length back whether or not the transfer works. The
  // block count stays at 1.
  uint32_t saved = host->blklen;
  msdc_set_blknum(host, 1);
  msdc_set_blklen(host, len);
  msdc_set_timeout(host, 100000000, 0);
  int err = mmc_cmd(host, c);
  if (!err) {
    err = msdc_pio_read(host, buf, len);
    // Only a failure in the data phase needs the abort; a command that failed never got that far.
    if (err) msdc_abort_handler(host, 1);
  }
  msdc_set_blklen(host, saved);
  return err;
}

// Counterpart of cmd_read_data for data sent to the card. It does not wait until the card has
// finished programming, so its caller polls with mmc_wait_ready.
int cmd_write_data(msdc_host* host, mmc_command* c, const uint8_t* buf, uint32_t len) {
  uint32_t saved = host->blklen;
  msdc_set_blknum(host, 1);
  msdc_set_blklen(host, len);
  int err = mmc_cmd(host, c);
  if (!err) {
    err = msdc_pio_write(host, buf, len);
    if (err) msdc_abort_handler(host, 1);
  }
  msdc_set_blklen(host, saved);
  return err;
}

// Mode 0 only asks what the card would do, mode 1 switches. Groups count from 0 with four bits
// each, and 0xF leaves a group unchanged. Example: mode 1, group 0, value 1 gives the argument
// 0x80FFFFF1.
int sd_switch(msdc_host* host, mmc_card*, uint32_t mode, uint32_t group, uint32_t value,
              uint8_t status[64]) {
  uint32_t arg = (mode << 31) | 0x00FFFFFFu;
  arg &= ~(0xFu << (group * 4));
  arg |= value << (group * 4);
  mmc_command c = make_cmd(SD_CMD_SWITCH, arg, RESP_R1);
  return cmd_read_data(host, &c, status, 64);
}

int sd_init_switch(msdc_host* host, mmc_card* card) {
  uint8_t st[64];
  // The query comes first because its status block lists the supported functions without changing
  // the card's timing.
  int err = sd_switch(host, card, 0, 0, 1, st);
  if (err) return err;
  // Support bits of the first function group, high byte first; bit n stands for function n. Bytes
  // 0x80 0x03 give 0x8003, so functions 0 (default) and 1 (high speed) are present.
  uint32_t support = (uint32_t(st[12]) << 8) | st[13];
  card->sw_caps.hs_max_dtr = 25000000;
  if (support & 0x1) MMC_LOGD("[SD%d] Support: Default/SDR12\n\n", host->id);
  if (support & 0x2) {
    MMC_LOGD("[SD%d] Support: HS/SDR25\n\n", host->id);
    card->sw_caps.hs_max_dtr = 50000000;
  }
  if (support & 0x10) {
    MMC_LOGD("[SD%d] Support: DDR50\n\n", host->id);
    card->sw_caps.ddr = 1;
    card->sw_caps.hs_max_dtr = 50000000;
  }
  // Both sides must support high speed. If either does not, the function still succeeds and maxhz
  // keeps the value decoded from the CSD.
  if ((host->caps & MMC_CAP_SD_HIGHSPEED) && (support & 0x2)) {
    err = sd_switch(host, card, 1, 0, 1, st);
    if (err) return err;
    // The low nibble of byte 16 is the function the card really selected. A card can accept the
    // command and still refuse the switch, so state and maxhz change only after this test.
    if ((st[16] & 0xF) == 1) {
      MMC_LOGD("[SD%d] Switch to HS mode!\n\n", host->id);
      card->state |= MMC_STATE_HIGHSPEED;
      card->maxhz = 50000000;
    } else {
      MMC_LOGD("[SD%d] HS mode not supported!\n\n", host->id);
      return MMC_ERR_FAILED;
    }
  }
  return MMC_ERR_NONE;
}

// EXT_CSD exists only on MMC cards from version 4 on. mmca_vsn is filled in by mmc_decode_csd, so
// the card must have been identified before.
int mmc_check_v4(mmc_card* card) {
  if (!is_mmc(card) || card->csd.mmca_vsn < 4) return MMC_ERR_FAILED;
  return MMC_ERR_NONE;
}

// Goes through mmc_switch_verify, so each byte set costs a switch plus a 512-byte EXT_CSD read,
// and raw_ext_csd is up to date after success.
int set_ext_csd(mmc_card* card, uint8_t index, uint8_t value) {
  int err = mmc_check_v4(card);
  if (err) return err;
  return mmc_switch_verify(card->host, card, EXT_CSD_CMD_SET_NORMAL, index, value);
}

// The block length test also turns away a card that was never set up, before the callers use
// card->host.
int check_rw_args(mmc_card* card, uint64_t start, uint32_t blkcnt) {
  // The whole request must lie inside the user area.
  // 64-bit arithmetic on the bounded start: no product can wrap.
  bool bad = card->blklen == 0 || start > card->nblks;
  // With 512-byte blocks and nblks 1000, start 996 with count 4 reaches 1000 and passes, while
  // count 5 reaches 1001 and fails.
  if (!bad) bad = (start + blkcnt) * (card->blklen / 512) > card->nblks;
  if (bad) {
    MMC_LOGD("[SD%d] Out of block range: blknr(%d) > sd_blknr(%d)\n\n",
             card->host ? card->host->id : 0, uint32_t(start), uint32_t(card->nblks));
    return MMC_ERR_INVALID;
  }
  return MMC_ERR_NONE;
}

bool retry_after(mmc_card* card, int err, int attempt) {
  if (err != MMC_ERR_BADCRC && err != MMC_ERR_DAT_RETRY && err != MMC_ERR_ACMD_RETRY) return false;
  if (attempt >= int(kRetries)) return false;
  msdc_host* host = card->host;
  if (host->cur_clk > host->f_max / 16) mmc_set_clock(host, host->ddr, host->cur_clk / 2);
  return true;
}

// The transfer loops ask this before retry_after, so a tuning failure ends the loop without a
// repeat or a clock change.
bool tune_failed(mmc_card* card, int err) {
  const char* what = err == MMC_ERR_CMDTUNEFAIL    ? "cmd tune failed!\n"
                     : err == MMC_ERR_READTUNEFAIL ? "read tune failed!\n"
                     : err == MMC_ERR_WRITETUNEFAIL ? "write tune failed!\n"
                                                    : nullptr;
  if (!what) return false;
  MMC_LOGD("[SD%d] Fail to tuning,%s\n", card->host->id, what);
  return true;
}

}  // namespace

void mmc_core_reset_state() { memset(g_mmc_card, 0, sizeof g_mmc_card); }

// ---- Commands ---------------------------------------------------------------------------------------
int mmc_cmd(msdc_host* host, mmc_command* cmd) {
  // A card takes an application command only right after APP_CMD. Until the card has an address,
  // rca is 0, which is the address it answers to during identification. The prefix is sent with
  // msdc_cmd, so there is no recursion.
  if (cmd->opcode & MMC_CMD_APP_FLAG) {
    mmc_command app = make_cmd(MMC_CMD_APP_CMD, host->card ? host->card->rca << 16 : 0, RESP_R1);
    int err = msdc_cmd(host, &app);
    // The prefix has its own command record, so its error is copied into the caller's.
    if (err) return cmd->error = err;
  }
  return msdc_cmd(host, cmd);
}

int mmc_send_status(msdc_host* host, mmc_card* card, uint32_t* status) {
  mmc_command c = make_cmd(MMC_CMD_SEND_STATUS, card->rca << 16, RESP_R1);
  int err = mmc_cmd(host, &c);
  if (!err && status) *status = c.resp[0];
  return err;
}

// Polls about once per millisecond and sends at least one status request, even with a timeout of
// 0. Only the sleeps are counted, so the real wait can be longer than timeout_ms.
int mmc_wait_ready(msdc_host* host, mmc_card* card, uint32_t timeout_ms) {
  for (uint32_t waited = 0;; ++waited) {
    uint32_t st = 0;
    int err = mmc_send_status(host, card, &st);
    if (err) return err;
    // Both tests are needed: a card may have buffer space again while it is still programming
    // earlier data.
    if ((st & R1_READY_FOR_DATA) && R1_CURRENT_STATE(st) != CARD_PRG) return MMC_ERR_NONE;
    if (waited >= timeout_ms) return MMC_ERR_TIMEOUT;
    l4_sleep(1);
  }
}

int mmc_set_clock(msdc_host* host, uint32_t ddr, uint32_t hz) {
  return msdc_config_clock(host, ddr, hz);
}

// ---- Registers -------------------------------------------------------------------------------------
int mmc_decode_csd(mmc_card* card) {
  static const uint32_t tran_exp[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
  // Mantissas are scaled by ten and exponents divided by ten to avoid fractions. Example: e 2 and
  // m 6 give 1000000 * 25 = 25 MHz. Exponent codes 4 to 7 give 0.
  static const uint32_t tran_mant[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
  mmc_csd* csd = &card->csd;
  const uint32_t* r = card->raw_csd;
  memset(csd, 0, sizeof *csd);
  csd->csd_struct = unstuff_bits(r, 126, 2);
  uint32_t e = unstuff_bits(r, 96, 3), m = unstuff_bits(r, 99, 4);
  csd->max_dtr = tran_exp[e] * tran_mant[m];
  csd->cmdclass = unstuff_bits(r, 84, 12);
  csd->read_blkbits = unstuff_bits(r, 80, 4);
  csd->perm_wp = unstuff_bits(r, 13, 1);
  csd->tmp_wp = unstuff_bits(r, 12, 1);
  if (is_sd(card)) {
    if (csd->csd_struct == 0) {
      csd->c_size = unstuff_bits(r, 62, 12);
      csd->c_size_mult = unstuff_bits(r, 47, 3);
      uint64_t blocks = uint64_t(csd->c_size + 1) << (csd->c_size_mult + 2);
      // The shift converts native blocks to 512-byte units. Example: c_size 4095, c_size_mult 7
      // and read_blkbits 10 give 4096 << 9 = 2097152 blocks of 1024 bytes, stored as 4194304.
      card->nblks = csd->read_blkbits >= 9 ? blocks << (csd->read_blkbits - 9)
                                           : blocks >> (9 - csd->read_blkbits);
    } else if (csd->csd_struct == 1) {
      // This CSD version belongs to high-capacity cards, which take block numbers instead of byte
      // addresses.
      card->state |= MMC_STATE_BLKADDR;
      csd->read_blkbits = 9;
      csd->c_size = unstuff_bits(r, 48, 22);
      // Here c_size counts units of 512 KiB, or 1024 blocks. Example: c_size 7579 gives 7580 *
      // 1024 = 7761920 blocks.
      card->nblks = uint64_t(csd->c_size + 1) << 10;
    } else {
      MMC_LOGD("[SD%d] Unknown CSD ver %d\n\n", card->host->id, csd->csd_struct);
      MMC_LOGD("[SD%d] Fail in decode csd\n\n", card->host->id);
      return MMC_ERR_INVALID;
    }
    csd->erase_blk_en = unstuff_bits(r, 46, 1);
    csd->sector_size = unstuff_bits(r, 39, 7);
    csd->wp_grp_size = unstuff_bits(r, 32, 7);
  } else {
    csd->mmca_vsn = unstuff_bits(r, 122, 4);
    csd->c_size = unstuff_bits(r, 62, 12);
    csd->c_size_mult = unstuff_bits(r, 47, 3);
    uint64_t blocks = uint64_t(csd->c_size + 1) << (csd->c_size_mult + 2);
    card->nblks = csd->read_blkbits >= 9 ? blocks << (csd->read_blkbits - 9)
                                         : blocks >> (9 - csd->read_blkbits);
    csd->erase_grp_size = unstuff_bits(r, 42, 5);
    csd->erase_grp_mult = unstuff_bits(r, 37, 5);
    csd->wp_grp_size = unstuff_bits(r, 32, 5);
  }
  // Either the permanent or the temporary flag is enough to mark the card read-only.
  if (csd->perm_wp || csd->tmp_wp) card->state |= MMC_STATE_READONLY;
  // Starting value only; a successful high-speed switch during identification replaces it.
  card->maxhz = csd->max_dtr;
  return MMC_ERR_NONE;
}

// Must run after mmc_decode_csd, because the MMC layout depends on mmca_vsn. An unknown MMC
// version leaves the fields zero and still returns success.
int mmc_decode_cid(mmc_card* card) {
  const uint32_t* r = card->raw_cid;
  mmc_cid* cid = &card->cid;
  memset(cid, 0, sizeof *cid);
  if (is_sd(card)) {
    cid->manfid = unstuff_bits(r, 120, 8);
    cid->oemid = unstuff_bits(r, 104, 16);
    // One character per byte, from the highest bits down: i 0 reads bits 103..96 and i 4 reads
    // bits 71..64.
    for (unsigned i = 0; i < 5; ++i) cid->prod_name[i] = char(unstuff_bits(r, 96 - 8 * i, 8));
    cid->hwrev = unstuff_bits(r, 60, 4);
    cid->fwrev = unstuff_bits(r, 56, 4);
    cid->serial = unstuff_bits(r, 24, 32);
    cid->year = unstuff_bits(r, 12, 8) + 2000;
    cid->month = unstuff_bits(r, 8, 4);
    return MMC_ERR_NONE;
  }
  switch (card->csd.mmca_vsn) {
    case 0:
    case 1:
      cid->manfid = unstuff_bits(r, 104, 24);
      for (unsigned i = 0; i < 7; ++i) cid->prod_name[i] = char(unstuff_bits(r, 96 - 8 * i, 8));
      cid->hwrev = unstuff_bits(r, 44, 4);
      cid->fwrev = unstuff_bits(r, 40, 4);
      cid->serial = unstuff_bits(r, 16, 24);
      break;
    case 2:
    case 3:
    case 4:
      cid->manfid = unstuff_bits(r, 120, 8);
      cid->oemid = unstuff_bits(r, 104, 16);
      for (unsigned i = 0; i < 6; ++i) cid->prod_name[i] = char(unstuff_bits(r, 96 - 8 * i, 8));
      cid->hwrev = unstuff_bits(r, 52, 4);
      cid->fwrev = unstuff_bits(r, 48, 4);
      cid->serial = unstuff_bits(r, 16, 32);
      break;
    default:
      MMC_LOGD("[SD%d] Unknown MMCA version %d\n\n", card->host->id, card->csd.mmca_vsn);
      return MMC_ERR_NONE;
  }
  cid->month = unstuff_bits(r, 12, 4);
  // Four bits counted from 1997, so the result lies between 1997 and 2012.
  cid->year = unstuff_bits(r, 8, 4) + 1997;
  return MMC_ERR_NONE;
}

// Refreshes the cached copy that mmc_erase, mmc_erase_unit and mmc_set_gp_size consult without
// asking the card again.
int mmc_read_ext_csd(msdc_host* host, mmc_card* card) {
  mmc_command c = make_cmd(MMC_CMD_SEND_EXT_CSD, 0, RESP_R1);
  return cmd_read_data(host, &c, card->raw_ext_csd, 512);
}

// ---- Identification -----------------------------------------------------------------------------------
int mmc_init_mem_card(msdc_host* host, mmc_card* card, uint32_t ocr) {
  uint32_t id = host->id;
  int err = go_idle(host);
  if (err) return err;
  err = send_if_cond(host, card);
  if (err) return err;

  uint32_t card_ocr = 0;
  // The type is set before the call because send_op_cond picks its opcode from it. SD is tried
  // first; a card that fails the SD command is tried as MMC.
  card->type = MMC_TYPE_SD;
  err = send_op_cond(host, card, 0, &card_ocr);
  if (err) {
    card->type = MMC_TYPE_MMC;
    err = send_op_cond(host, card, 0, &card_ocr);
    if (err) {
      card->type = 0;
      MMC_LOGD("[SD%d] Fail in SEND_IF_COND cmd\n\n", id);
      return err;
    }
  }

  uint32_t common = card_ocr & ocr & 0x00FFFF80u;
  if (!common) return MMC_ERR_FAILED;
  // Keeps the lowest voltage window both sides share, plus the next one up if it is shared too.
  // Example: common 0x00FF8000 has its lowest bit at 15, so the mask 0x18000 leaves bits 15 and
  // 16.
  unsigned bit = __builtin_ctz(common);
  common &= 3u << bit;

  // The voltage query is over and the card starts again from idle. The reset also drops the
  // interface condition, so an SD card must be given it again before it is asked to power up.
  if ((err = go_idle(host))) return err;
  if (is_sd(card) && (err = send_if_cond(host, card))) return err;
  uint32_t rocr = 0;
  err = MMC_ERR_TIMEOUT;
  for (uint32_t i = 0; i < kOpCondTries; ++i) {
    err = send_op_cond(host, card, common | MMC_OCR_HCS, &rocr);
    if (err) break;
    if (rocr & MMC_OCR_READY) break;
    // Set again on each busy pass, so that running out of tries is reported as a timeout and not
    // as the success of the last command.
    err = MMC_ERR_TIMEOUT;
    l4_sleep(10);
  }
  if (err) {
    MMC_LOGD("[SD%d] Fail in SEND_OP_COND cmd\n\n", id);
    return err;
  }
  card->ocr = rocr;
  // A card that returns this bit is addressed by block number, not by byte.
  if (rocr & MMC_OCR_HCS) card->state |= MMC_STATE_BLKADDR;

  mmc_command c = make_cmd(MMC_CMD_ALL_SEND_CID, 0, RESP_R2);
  if ((err = mmc_cmd(host, &c))) {
    MMC_LOGD("[SD%d] Fail in SEND_CID cmd\n\n", id);
    return err;
  }
  memcpy(card->raw_cid, c.resp, sizeof card->raw_cid);

  if (is_mmc(card)) {
    // The host assigns an MMC card its address, while an SD card picks its own and returns it in
    // the upper half of the R6 response. Address 0 is the reset default, hence 1.
    c = make_cmd(MMC_CMD_SET_RELATIVE_ADDR, 1u << 16, RESP_R1);
    err = mmc_cmd(host, &c);
    if (!err) card->rca = 1;
  } else {
    c = make_cmd(MMC_CMD_SET_RELATIVE_ADDR, 0, RESP_R6);
    err = mmc_cmd(host, &c);
    if (!err) card->rca = c.resp[0] >> 16;
  }
  if (err) {
    MMC_LOGD("[SD%d] Fail in SEND_RCA cmd\n\n", id);
    return err;
  }

  // The CSD can be read only in stand-by state, so this has to come before SELECT_CARD moves the
  // card to transfer state.
  c = make_cmd(MMC_CMD_SEND_CSD, card->rca << 16, RESP_R2, CSD_TIMEOUT);
  if ((err = mmc_cmd(host, &c))) {
    MMC_LOGD("[SD%d] Fail in SEND_CSD cmd\n\n", id);
    return err;
  }
  memcpy(card->raw_csd, c.resp, sizeof card->raw_csd);
  if ((err = mmc_decode_csd(card))) return err;
  mmc_decode_cid(card);

  c = make_cmd(MMC_CMD_SELECT_CARD, card->rca << 16, RESP_R1B);
  if ((err = mmc_cmd(host, &c))) {
    MMC_LOGD("[SD%d] Fail in select card cmd\n\n", id);
    return err;
  }

  if (is_sd(card)) {
    if (card->csd.cmdclass & CCC_SWITCH) {
      if ((err = sd_init_switch(host, card))) return err;
    }
    if (host->caps & MMC_CAP_4_BIT_DATA) {
      // Argument 2 means four data lines. The host follows only after the card has accepted, so a
      // refused command leaves both at the old width.
      c = make_cmd(SD_ACMD_SET_BUSWIDTH, 2, RESP_R1);
      if ((err = mmc_cmd(host, &c))) return err;
      msdc_config_bus(host, 4);
    }
  } else if (card->csd.mmca_vsn >= 4) {
    if ((err = mmc_read_ext_csd(host, card))) {
      MMC_LOGD("[SD%d] Fail in SEND_EXT_CSD cmd\n\n", id);
      return err;
    }
    const uint8_t* ext = card->raw_ext_csd;
    // The sector count is stored low byte first: bytes 00 00 E9 00 give 0xE90000, or 15269888
    // sectors.
    uint32_t sec = uint32_t(ext[EXT_CSD_SEC_CNT]) | uint32_t(ext[EXT_CSD_SEC_CNT + 1]) << 8 |
                   uint32_t(ext[EXT_CSD_SEC_CNT + 2]) << 16 |
                   uint32_t(ext[EXT_CSD_SEC_CNT + 3]) << 24;
    if (sec) {
      card->state |= MMC_STATE_BLKADDR;
      card->nblks = sec;
    }
    uint32_t type = ext[EXT_CSD_CARD_TYPE];
    uint32_t hs = 0;
    // A card sets a bit for each mode it supports, so the fastest is tested first: 0xC covers dual
    // data rate at 52 MHz, 0x2 is 52 MHz and 0x1 is 26 MHz.
    if (type & 0xC) {
      hs = 52000000;
      card->state |= MMC_STATE_DDR;
    } else if (type & 0x2) {
      hs = 52000000;
    } else if (type & 0x1) {
      hs = 26000000;
    } else {
      MMC_LOGD("[SD%d] MMCv4 but HS unsupported\n\n", id);
    }
    // If the host lacks high speed, the card keeps its old timing and maxhz stays at the CSD
    // value.
    if (hs && (host->caps & MMC_CAP_MMC_HIGHSPEED)) {
      if ((err = mmc_switch(host, card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 1))) return err;
      MMC_LOGD("[SD%d] Switch to High-Speed mode!\n\n", id);
      card->state |= MMC_STATE_HIGHSPEED;
      card->maxhz = hs;
    }
    if (host->caps & MMC_CAP_8_BIT_DATA) {
      // Dual data rate requires high-speed timing to be active already, so this has to follow the
      // HS_TIMING switch. Card and host must both support it.
      bool ddr = (card->state & MMC_STATE_DDR) && (card->state & MMC_STATE_HIGHSPEED) &&
                 (host->caps & MMC_CAP_DDR);
      uint32_t val = ddr ? EXT_CSD_BUS_WIDTH_8_DDR : EXT_CSD_BUS_WIDTH_8;
      if ((err = mmc_switch(host, card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, uint8_t(val)))) {
        MMC_LOGD("[SD%d] Switch to bus width(%d) failed\n\n", id, 8);
        return err;
      }
      msdc_config_bus(host, 8);
      if (ddr) card->state |= MMC_STATE_DDR_BUS;
    }
  } else {
    MMC_LOGD("[SD%d] MMCA_VSN: %d. Skip EXT_CSD\n\n", id, card->csd.mmca_vsn);
  }

  // SET_BLOCKLEN is illegal in dual data rate mode, where the block size is fixed at 512 bytes.
  if (!(is_mmc(card) && (card->state & MMC_STATE_DDR_BUS))) {
    c = make_cmd(MMC_CMD_SET_BLOCKLEN, 512, RESP_R1);
    if ((err = mmc_cmd(host, &c))) {
      MMC_LOGD("[SD%d] Fail in set blklen cmd\n\n", id);
      return err;
    }
  }
  if (is_sd(card)) {
    c = make_cmd(SD_ACMD_SET_CLR_CD, 0, RESP_R1);
    if ((err = mmc_cmd(host, &c))) return err;
  }

  // Stored only after the setup commands have succeeded; until then it is 0 and check_rw_args
  // refuses the card.
  card->blklen = 512;
  msdc_set_blklen(host, 512);
  MMC_LOGD("[SD%d] Size: %d MB, Max.Speed: %d kHz, blklen(%d), nblks(%d), ro(%d)\n\n", id,
           uint32_t((card->nblks * 512) >> 20), card->maxhz / 1000, card->blklen,
           uint32_t(card->nblks), (card->state & MMC_STATE_READONLY) ? 1 : 0);
  MMC_LOGD("[SD%d] Initialized\n\n", id);
  // The clock is set last, when card timing and bus width are settled. The ddr argument follows
  // the bus mode the card accepted, not merely what it supports.
  return mmc_set_clock(host, (card->state & MMC_STATE_DDR_BUS) ? 1 : 0, card->maxhz);
}

// Clearing the record drops state flags left from an earlier card. Both links are set before
// identification, because mmc_cmd reads host->card for the address and the decoders log through
// card->host.
int mmc_init_card(msdc_host* host, mmc_card* card) {
  memset(card, 0, sizeof *card);
  card->host = host;
  host->card = card;
  int err = mmc_init_mem_card(host, card, host->ocr_avail);
  if (!err) card->initialized = 1;
  return err;
}

int mmc_init(uint32_t id) {
  if (id >= MSDC_MAX_HOSTS) return MMC_ERR_INVALID;
  msdc_host* host = &g_msdc_host[id];
  MMC_LOGD("[%s]: msdc%d start in Preloader\n\n", __func__, id);
  MMC_LOGD("[%s]: msdc%d, start mmc_init_host() in Preloader\n\n", __func__, id);
  int err = msdc_init(id, host);
  MMC_LOGD("[%s]  =====================555========err %d=====\n\n", __func__, err);
  if (err == MMC_ERR_NONE) {
    MMC_LOGD("[%s]: msdc%d start mmc_init_card() in Preloader\n\n", __func__, id);
    MMC_LOGD("[%s]  =====================333======%d=======\n\n", __func__, id);
    err = mmc_init_card(host, &g_mmc_card[id]);
  }
  MMC_LOGD("[%s]  =====================4===================\n\n", __func__);
  MMC_LOGD("[%s]: msdc%d init done in Preloader, err=%d\n\n", __func__, id, err);
  return err;
}

// ---- Block transfers -----------------------------------------------------------------------------------
int mmc_dev_bread(mmc_card* card, uint32_t blknr, uint32_t blkcnt, uint8_t* dst) {
  msdc_host* host = card->host;
  int err = MMC_ERR_NONE;
  for (int attempt = 0;; ++attempt) {
    err = host->blk_read(host, dst, blknr, blkcnt);
    if (!err || tune_failed(card, err) || !retry_after(card, err, attempt)) break;
  }
  return err;
}

int mmc_dev_bwrite(mmc_card* card, uint32_t blknr, uint32_t blkcnt, const uint8_t* src) {
  msdc_host* host = card->host;
  int err = MMC_ERR_NONE;
  for (int attempt = 0;; ++attempt) {
    // Note the argument order: blk_write takes the address before the buffer, blk_read the buffer
    // before the address.
    err = host->blk_write(host, blknr, src, blkcnt);
    if (!err || tune_failed(card, err) || !retry_after(card, err, attempt)) break;
  }
  if (err) return err;
  // The card may still be programming after the data has been sent; waiting here means that
  // success covers that phase too.
  err = mmc_wait_ready(host, card, CMD_TIMEOUT);
  if (err) MMC_LOGD("[SD%d] Fail to send status %d\n\n", host->id, err);
  return err;
}

// start counts blocks, whatever addressing the card uses. A count of 0 succeeds before the card is
// looked at.
int mmc_block_read(uint32_t id, uint64_t start, uint32_t blkcnt, uint8_t* dst) {
  if (id >= MSDC_MAX_HOSTS) return MMC_ERR_INVALID;
  mmc_card* card = &g_mmc_card[id];
  if (blkcnt == 0) return MMC_ERR_NONE;
  int err = check_rw_args(card, start, blkcnt);
  if (err) return err;
  msdc_host* host = card->host;
  uint32_t max = host->max_blks;
  uint64_t blk = start;
  uint32_t left = blkcnt;
  while (left) {
    // Splits the request by the host's limit, which must not be 0 or the loop would not advance.
    // Example: 20 blocks with a limit of 8 go out as 8, 8 and 4.
    uint32_t n = left > max ? max : left;
    // Block 2048 is sent as 2048 to a block-addressed card and as 1048576 to a byte-addressed one
    // with 512-byte blocks.
    uint64_t addr = blkaddr(card) ? blk : blk * card->blklen;
    if ((err = mmc_dev_bread(card, uint32_t(addr), n, dst))) return err;
    dst += uint64_t(n) * card->blklen;
    blk += n;
    left -= n;
  }
  return MMC_ERR_NONE;
}

// Splits and addresses like mmc_block_read. If a later chunk fails, the earlier ones have already
// been written.
int mmc_block_write(uint32_t id, uint64_t start, uint32_t blkcnt, const uint8_t* src) {
  if (id >= MSDC_MAX_HOSTS) return MMC_ERR_INVALID;
  mmc_card* card = &g_mmc_card[id];
  if (blkcnt == 0) return MMC_ERR_NONE;
  int err = check_rw_args(card, start, blkcnt);
  if (err) return err;
  msdc_host* host = card->host;
  uint32_t max = host->max_blks;
  uint64_t blk = start;
  uint32_t left = blkcnt;
  while (left) {
    uint32_t n = left > max ? max : left;
    uint64_t addr = blkaddr(card) ? blk : blk * card->blklen;
    if ((err = mmc_dev_bwrite(card, uint32_t(addr), n, src))) return err;
    src += uint64_t(n) * card->blklen;
    blk += n;
    left -= n;
  }
  MMC_LOGD("[SD%d] Write %d bytes (DONE)\n\n", host->id, blkcnt * card->blklen);
  return MMC_ERR_NONE;
}

// ---- Erase ----------------------------------------------------------------------------------------------
int mmc_erase_start(mmc_card* card, uint64_t addr) {
  if (!(card->csd.cmdclass & CCC_ERASE)) {
    MMC_LOGD("[SD%d] Card doesn't support Erase commands\n\n", card->host ? card->host->id : 0);
    return MMC_ERR_INVALID;
  }
  if (blkaddr(card)) addr /= 512;
  mmc_command c = make_cmd(is_sd(card) ? MMC_CMD_ERASE_WR_BLK_START : MMC_CMD_ERASE_GROUP_START,
                           uint32_t(addr), RESP_R1);
  return mmc_cmd(card->host, &c);
}

// addr is again in bytes and names the last block or group to erase, which is itself included in
// the range.
int mmc_erase_end(mmc_card* card, uint64_t addr) {
  if (!(card->csd.cmdclass & CCC_ERASE)) {
    MMC_LOGD("[SD%d] Card doesn't support Erase commands\n\n", card->host ? card->host->id : 0);
    return MMC_ERR_INVALID;
  }
  if (blkaddr(card)) addr /= 512;
  mmc_command c = make_cmd(is_sd(card) ? MMC_CMD_ERASE_WR_BLK_END : MMC_CMD_ERASE_GROUP_END,
                           uint32_t(addr), RESP_R1);
  return mmc_cmd(card->host, &c);
}

// Erases the range set by mmc_erase_start and mmc_erase_end, then waits for the card to finish.
// The secure and trim bits are refused unless the card is MMC and its cached EXT_CSD lists the
// feature.
int mmc_erase(mmc_card* card, uint32_t arg) {
  uint32_t id = card->host ? card->host->id : 0;
  if (!(card->csd.cmdclass & CCC_ERASE)) {
    MMC_LOGD("[SD%d] Erase isn't supported\n\n", id);
    return MMC_ERR_INVALID;
  }
  uint8_t feat = card->raw_ext_csd[EXT_CSD_SEC_FEATURE_SUPPORT];
  bool ok = true;
  if ((arg & MMC_ERASE_SECURE) && !(is_mmc(card) && (feat & EXT_CSD_SEC_ER_EN))) ok = false;
  if ((arg & MMC_ERASE_TRIM) && !(is_mmc(card) && (feat & EXT_CSD_SEC_GB_CL_EN))) ok = false;
  if (!ok) {
    MMC_LOGD("[SD%d] Erase isn't supported\n\n", id);
    return MMC_ERR_INVALID;
  }
  mmc_command c = make_cmd(MMC_CMD_ERASE, arg, RESP_R1B);
  int err = mmc_cmd(card->host, &c);
  if (err) return err;
  return mmc_wait_ready(card->host, card, CMD_TIMEOUT);
}

uint64_t mmc_erase_unit(mmc_card* card) {
  if (is_mmc(card) && card->raw_ext_csd[EXT_CSD_ERASE_GRP_DEF])
    return uint64_t(card->raw_ext_csd[EXT_CSD_HC_WP_GPR_SIZE]) *
           card->raw_ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] * 512 * 1024;
  // The result is in bytes. The field holds the size minus one: sector_size 127 gives 128 * 512 =
  // 65536.
  if (is_sd(card)) return uint64_t(card->csd.sector_size + 1) * 512;
  // Both fields are stored minus one: 31 and 31 give 32 * 32 * 512 = 524288 bytes.
  return uint64_t(card->csd.erase_grp_size + 1) * (card->csd.erase_grp_mult + 1) * 512;
}

// ---- EXT_CSD switch ---------------------------------------------------------------------------------------
int mmc_switch(msdc_host* host, mmc_card* card, uint8_t set, uint8_t index, uint8_t value) {
  uint32_t arg = (MMC_SWITCH_MODE_WRITE_BYTE << 24) | (uint32_t(index) << 16) |
                 (uint32_t(value) << 8) | set;
  mmc_command c = make_cmd(MMC_CMD_SWITCH, arg, RESP_R1B);
  int err = mmc_cmd(host, &c);
  if (err) return err;
  uint32_t st = 0;
  // Polls here instead of calling mmc_wait_ready because the last status word is needed afterwards
  // for the switch error bit.
  for (uint32_t waited = 0;; ++waited) {
    if ((err = mmc_send_status(host, card, &st))) return err;
    if ((st & R1_READY_FOR_DATA) && R1_CURRENT_STATE(st) != CARD_PRG) break;
    if (waited >= c.timeout) return MMC_ERR_TIMEOUT;
    l4_sleep(1);
  }
  if (st & R1_SWITCH_ERROR) {
    MMC_LOGD("[SD%d] switch error. arg(0x%x)\n\n", host->id, arg);
    return MMC_ERR_FAILED;
  }
  return MMC_ERR_NONE;
}

int mmc_switch_verify(msdc_host* host, mmc_card* card, uint8_t set, uint8_t index, uint8_t value) {
  // Bytes from 192 up are the read-only properties segment, so a switch there could not succeed.
  if (index >= 192) return MMC_ERR_INVALID;
  int err = mmc_switch(host, card, set, index, value);
  if (err) return err;
  // Reading the register back catches a value that the card dropped without raising a switch
  // error.
  if ((err = mmc_read_ext_csd(host, card))) return err;
  return card->raw_ext_csd[index] == value ? MMC_ERR_NONE : MMC_ERR_FAILED;
}

int mmc_set_erase_grp_def(mmc_card* card, uint8_t enable) {
  return set_ext_csd(card, EXT_CSD_ERASE_GRP_DEF, enable);
}
int mmc_set_boot_bus(mmc_card* card, uint8_t value) {
  return set_ext_csd(card, EXT_CSD_BOOT_BUS_WIDTH, value);
}
int mmc_set_part_config(mmc_card* card, uint8_t value) {
  return set_ext_csd(card, EXT_CSD_PART_CFG, value);
}
int mmc_set_part_attr(mmc_card* card, uint8_t value) {
  return set_ext_csd(card, EXT_CSD_PART_ATTR, value & 0x1F);
}
int mmc_set_part_setting_completed(mmc_card* card) {
  return set_ext_csd(card, EXT_CSD_PART_SET_COMPL, 1);
}

// Writes start as four bytes and the low 24 bits of size as three, low byte first. An error stops
// at once and leaves the bytes before it written.
int mmc_set_enh_area(mmc_card* card, uint32_t start, uint32_t size) {
  int err = mmc_check_v4(card);
  if (err) return err;
  for (unsigned i = 0; i < 4; ++i)
    if ((err = set_ext_csd(card, uint8_t(EXT_CSD_ENH_START_ADDR + i), uint8_t(start >> (8 * i)))))
      return err;
  for (unsigned i = 0; i < 3; ++i)
    if ((err = set_ext_csd(card, uint8_t(EXT_CSD_ENH_SIZE_MULT + i), uint8_t(size >> (8 * i)))))
      return err;
  return MMC_ERR_NONE;
}

int mmc_set_gp_size(mmc_card* card, uint32_t part, uint64_t bytes) {
  // The version test comes before the unit calculation, because raw_ext_csd is filled only for
  // cards that have an EXT_CSD.
  int err = mmc_check_v4(card);
  if (err) return err;
  if (part < 1 || part > 4) return MMC_ERR_INVALID;
  uint64_t unit = uint64_t(card->raw_ext_csd[EXT_CSD_HC_WP_GPR_SIZE]) *
                  card->raw_ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] * 512 * 1024;
  if (unit == 0) return MMC_ERR_INVALID;
  // Rounds down to whole units. Example: group sizes 16 and 1 make a unit of 8 MiB, so 20 MiB
  // becomes 2 units. The register has three bytes, hence the limit below.
  uint64_t units = bytes / unit;
  if (units > 0xFFFFFF) return MMC_ERR_INVALID;
  // Each partition has three consecutive bytes, so partition 3 starts 6 bytes after the first.
  uint8_t base = uint8_t(EXT_CSD_GP_SIZE_MULT + (part - 1) * 3);
  for (unsigned i = 0; i < 3; ++i)
    if ((err = set_ext_csd(card, uint8_t(base + i), uint8_t(units >> (8 * i))))) return err;
  return MMC_ERR_NONE;
}

// ---- Write protection ---------------------------------------------------------------------------------------
int mmc_set_write_prot(mmc_card* card, uint32_t addr) {
  if (!(card->csd.cmdclass & CCC_WRITE_PROT)) return MMC_ERR_INVALID;
  mmc_command c = make_cmd(MMC_CMD_SET_WRITE_PROT, addr, RESP_R1B);
  int err = mmc_cmd(card->host, &c);
  if (err) return err;
  return mmc_wait_ready(card->host, card, CMD_TIMEOUT);
}

int mmc_clr_write_prot(mmc_card* card, uint32_t addr) {
  if (!(card->csd.cmdclass & CCC_WRITE_PROT)) return MMC_ERR_INVALID;
  mmc_command c = make_cmd(MMC_CMD_CLR_WRITE_PROT, addr, RESP_R1B);
  int err = mmc_cmd(card->host, &c);
  if (err) return err;
  return mmc_wait_ready(card->host, card, CMD_TIMEOUT);
}

int mmc_send_write_prot(mmc_card* card, uint32_t addr, uint32_t* bits) {
  if (!(card->csd.cmdclass & CCC_WRITE_PROT)) return MMC_ERR_INVALID;
  uint8_t b[4];
  mmc_command c = make_cmd(MMC_CMD_SEND_WRITE_PROT, addr, RESP_R1);
  int err = cmd_read_data(card->host, &c, b, 4);
  if (!err && bits)
    *bits = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return err;
}

int mmc_send_write_prot_type(mmc_card* card, uint32_t addr, uint8_t type[8]) {
  if (!(card->csd.cmdclass & CCC_WRITE_PROT)) return MMC_ERR_INVALID;
  mmc_command c = make_cmd(MMC_CMD_SEND_WRITE_PROT_TYPE, addr, RESP_R1);
  return cmd_read_data(card->host, &c, type, 8);
}

// ---- Vendor firmware id ---------------------------------------------------------------------------------------
int mmc_get_sandisk_fwid(mmc_card* card, uint8_t* buf) {
  msdc_host* host = card->host;
  if (!host) return MMC_ERR_INVALID;
  const msdc_board* board = msdc_board_config(host->id);
  if (board->vendor_len == 0) return MMC_ERR_FAILED;
  bool ready = false;
  // Allows four status checks. Stopping a transfer or waiting out programming uses up a round, and
  // only a later check that sees transfer state sets ready.
  for (int round = 0; round < 4 && !ready; ++round) {
    uint32_t st = 0;
    int err = mmc_send_status(host, card, &st);
    if (err) return err;
    uint32_t state = R1_CURRENT_STATE(st);
    MMC_LOGD("check card state<%d>\n\n", state);
    if (state == CARD_DATA || state == CARD_RCV) {
      MMC_LOGD("state<%d> need cmd12 to stop\n\n", state);
      mmc_command stop = make_cmd(MMC_CMD_STOP_TRANSMISSION, 0, RESP_R1B);
      if ((err = mmc_cmd(host, &stop))) return err;
    } else if (state == CARD_PRG) {
      MMC_LOGD("state<%d> card is busy\n\n", state);
      l4_sleep(100);
    } else if (state == CARD_TRAN) {
      ready = true;
    } else {
      MMC_LOGD("state<%d> ??? \n\n", state);
      return MMC_ERR_INVALID;
    }
  }
  if (!ready) return MMC_ERR_INVALID;
  uint8_t block[512] = {};
  // At most 19 bytes of the board's vendor data are used; the rest of the block stays zero.
  memcpy(block, board->vendor, board->vendor_len > 19 ? 19 : board->vendor_len);
  mmc_command c = make_cmd(MMC_CMD50, 0, RESP_R1);
  int err = cmd_write_data(host, &c, block, 512);
  if (!err) err = mmc_wait_ready(host, card, CMD_TIMEOUT);
  if (err) {
    MMC_LOGD("[SD%d] Fail to send(CMD50) sandisk fwid %d\n\n", host->id, err);
    return err;
  }
  c = make_cmd(MMC_CMD21, 0, RESP_R1);
  err = cmd_read_data(host, &c, buf, 512);
  if (err) MMC_LOGD("[SD%d] Fail to get(CMD21) sandisk fwid %d\n\n", host->id, err);
  return err;
}

// ---- Information ------------------------------------------------------------------------------------------------
int get_mmc_info(mmc_info* info) {
  if (!info) return MMC_ERR_INVALID;
  mmc_card* card = &g_mmc_card[0];
  msdc_host* host = &g_msdc_host[0];
  memset(info, 0, sizeof *info);
  info->type = 1;
  info->host_id = host->id;
  info->clk = host->cur_clk;
  info->bus_width = host->bus_width;
  info->ddr = host->ddr;
  info->cid = card->cid;
  info->csd = card->csd;
  info->capacity = card->nblks * uint64_t(card->blklen);
  log_msg(2, 3, "[I][%s:%d/%s]====mmc_info->capacity %llx\n", "mmc_core", __LINE__, "get_mmc_info",
          (unsigned long long)info->capacity);
  return MMC_ERR_NONE;
}
