// MSDC host controller driver (see msdc.h).
#include "msdc.h"

#include <string.h>

#include <atomic>

#include "l4host/l4.h"
#include "log_msg.h"

// The ## before __VA_ARGS__ drops the comma when a call passes only a format string, as several
// lines of the register dump do.
#define MSDC_PRINT(fmt, ...) kx_console_printf(fmt, ##__VA_ARGS__)
// __func__ and __LINE__ expand where the macro is used, so a warning from wait_bit_clear names
// that helper and not the reset or FIFO clear that called it.
#define MSDC_WARN_ON()                                                                      \
  log_msg(2, 2, "[D][%s:%d/%s]!!!WARN ON!!!!\n", "msdc", __LINE__, __func__)

// The base field of an entry must be filled in before msdc_init, which keeps it and rebuilds
// everything else. msdc_reset_state zeroes it along with the rest.
msdc_host g_msdc_host[MSDC_MAX_HOSTS];
// Zero means that no GPIO window is mapped; gpio_write then drops its writes.
uintptr_t g_msdc_gpio_base;

namespace {

// The board of this design: both bus widths wired, medium drive strengths,
// pulled-up command and data lines, rising-edge sampling; no vendor block.
constexpr msdc_board kBoard = {
    MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA, 4, 3, 3, MSDC_PIN_UP, MSDC_PIN_UP, 0, 0, 0, 0, {}};
// Null selects kBoard. The pointer is kept without a copy, so a board set here must stay valid
// while it is in use.
const msdc_board* g_board = nullptr;

// The limits named Ms below count polls with a sleep of 1 between them, so the real wait also
// includes the time of the register reads.
constexpr uint32_t kResetPolls = 1000;
constexpr uint32_t kResetRounds = 5;
constexpr uint32_t kWaitRspMs = 65535;
constexpr uint32_t kSdcBusyMs = 1000;
constexpr uint32_t kClkStableMs = CMD_TIMEOUT;

inline void dsb() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Without a GPIO base the write is skipped silently, so msdc_init still runs through but pulls and
// drive strengths keep their present values.
void gpio_write(uint32_t off, uint32_t v) {
  if (!g_msdc_gpio_base) return;
  l4io_write32(g_msdc_gpio_base + off, v);
  dsb();
}

// A value too large for its field is cut by the mask and cannot spill into the neighbours: with
// mask 0x1F00 and shift 8, v = 0x21 becomes 0x2100 and is stored as 0x0100.
uint32_t set_field(uint32_t reg, uint32_t mask, uint32_t shift, uint32_t v) {
  return (reg & ~mask) | ((v << shift) & mask);
}

// This is a separate read and write with no lock, as are the two bit helpers below. Two users of
// the same register must not interleave, or one change is lost.
void msdc_set_field(msdc_host* host, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v) {
  msdc_writel(host, off, set_field(msdc_readl(host, off), mask, shift, v));
}

uint32_t get_field(msdc_host* host, uint32_t off, uint32_t mask, uint32_t shift) {
  return (msdc_readl(host, off) & mask) >> shift;
}

void msdc_set_bits(msdc_host* host, uint32_t off, uint32_t bits) {
  msdc_writel(host, off, msdc_readl(host, off) | bits);
}
void msdc_clr_bits(msdc_host* host, uint32_t off, uint32_t bits) {
  msdc_writel(host, off, msdc_readl(host, off) & ~bits);
}

// The receive count sits in the lowest bits of FIFOCS and needs no shift; the transmit count
// starts at bit 16. The PIO loops treat both as byte counts.
uint32_t rx_count(msdc_host* host) { return msdc_readl(host, OFFSET_MSDC_FIFOCS) & MSDC_FIFOCS_RXCNT; }
uint32_t tx_count(msdc_host* host) {
  return (msdc_readl(host, OFFSET_MSDC_FIFOCS) & MSDC_FIFOCS_TXCNT) >> 16;
}

// Polls a self-clearing bit: 5 rounds of 1,000 reads with 200 us pauses.
int wait_bit_clear(msdc_host* host, uint32_t off, uint32_t bit) {
  // A bit that clears quickly costs no sleep. The worst case is 5,000 reads and five pauses, 1 ms
  // of pauses in all, before the timeout is reported.
  for (uint32_t r = 0; r < kResetRounds; ++r) {
    for (uint32_t i = 0; i < kResetPolls; ++i)
      if (!(msdc_readl(host, off) & bit)) return MMC_ERR_NONE;
    l4_usleep(200);
  }
  MSDC_WARN_ON();
  return MMC_ERR_TIMEOUT;
}

// Pending bits are cleared by writing ones to them, so writing back the value just read clears
// exactly the events that were seen; one that arrives between the two accesses stays pending.
void clr_int(msdc_host* host) {
  uint32_t v = msdc_readl(host, OFFSET_MSDC_INT);
  msdc_writel(host, OFFSET_MSDC_INT, v);
}

// Only the up mode takes the board's own pulls, which may differ for command and data; other modes
// go to both unchanged. Command occupies the low four bits and data starts at bit 4: with the
// codes listed in the log line, down gives 0x11 and up on both gives 0x22.
void pin_mode(msdc_host* host, uint32_t mode) {
  const msdc_board* b = msdc_board_config(host->id);
  uint32_t cmd = mode, dat = mode;
  if (mode == MSDC_PIN_UP) {
    cmd = b->cmd_pull;
    dat = b->dat_pull;
  }
  gpio_write(msdc_gpio_pull_off(host->id), cmd | (dat << 4));
  MSDC_PRINT("[SD%d] Pins mode(%d), none(0), down(1), up(2), keep(3)\n", host->id, mode);
}

void host_clock(msdc_host* host, bool on) {
  if (on)
    msdc_set_bits(host, OFFSET_MSDC_CFG, MSDC_CFG_CKPDN);
  else
    msdc_clr_bits(host, OFFSET_MSDC_CFG, MSDC_CFG_CKPDN);
  MSDC_PRINT("[SD%d] Turn %s %s clock \n", host->id, on ? "on" : "off", "host");
}

// The card's and the host's supplies are regulators outside the controller.
void power(msdc_host* host, const char* who, bool on) {
  MSDC_PRINT("[SD%d] Turn %s %s power \n", host->id, on ? "on" : "off", who);
}

// Default for the optional hooks, so that they can be called through the host without a null test
// and report success.
int noop(msdc_host*) { return MMC_ERR_NONE; }

// Application commands carry a flag above the command number, which keeps them distinct from plain
// commands with the same number. MMC_CMD_NUM_MASK strips it before the number goes to the
// hardware.
bool is_app(const mmc_command* cmd) { return cmd->opcode & MMC_CMD_APP_FLAG; }

// Waits until the controller can take a command, then starts it without waiting for the answer;
// msdc_wait_rsp must follow to collect it. On a busy timeout nothing has been sent, and the error
// is both stored in cmd and returned.
int msdc_send_cmd(msdc_host* host, mmc_command* cmd) {
  uint32_t op = cmd->opcode & MMC_CMD_NUM_MASK;
  uint32_t raw = msdc_cmd_rawcmd(host, cmd);
  MSDC_PRINT("[SD%d] CMD(%d): ARG(0x%x), RAW(0x%x), RSP(%d)\n", host->id, op, cmd->arg, raw,
             cmd->rsptyp);
  // A status query waits only for the command path, so it can go out while the data path is still
  // busy. Its limit is cmd->timeout, and a limit of 0 gives up on the first busy reading. Other
  // commands wait for the whole controller under the fixed kSdcBusyMs.
  if (cmd->opcode == MMC_CMD_SEND_STATUS) {
    uint32_t waited = 0;
    while (msdc_readl(host, OFFSET_SDC_STS) & SDC_STS_CMDBUSY) {
      if (waited++ >= cmd->timeout) {
        MSDC_PRINT("[SD%d] CMD(%d): SDC_IS_CMD_BUSY timeout\n", host->id, op);
        return cmd->error = MMC_ERR_TIMEOUT;
      }
      l4_sleep(1);
    }
  } else {
    uint32_t waited = 0;
    while (msdc_readl(host, OFFSET_SDC_STS) & SDC_STS_SDCBUSY) {
      if (waited++ >= kSdcBusyMs) {
        MSDC_PRINT("[SD%d] CMD(%d): SDC_IS_BUSY timeout\n", host->id, op);
        return cmd->error = MMC_ERR_TIMEOUT;
      }
      l4_sleep(1);
    }
  }
  // The argument must be in place first, because the write to SDC_CMD is what starts the command.
  msdc_writel(host, OFFSET_SDC_ARG, cmd->arg);
  msdc_writel(host, OFFSET_SDC_CMD, raw);
  return MMC_ERR_NONE;
}

// Waits for data line 0 to go high after a busy response.
int wait_dat0(msdc_host* host, mmc_command* cmd) {
  uint32_t waited = 0;
  // Here a timeout of 0 means the default CMD_TIMEOUT, unlike in msdc_send_cmd, where it means no
  // waiting.
  uint32_t limit = cmd->timeout ? cmd->timeout : CMD_TIMEOUT;
  while (!(msdc_readl(host, OFFSET_MSDC_PS) & MSDC_PS_DAT0)) {
    if (waited++ >= limit) return MMC_ERR_TIMEOUT;
    l4_sleep(1);
  }
  return MMC_ERR_NONE;
}

// Polls the interrupt register for a command event, acknowledges it, and turns it into response
// words and an error code. It does not need a preceding msdc_send_cmd: the block functions also
// pass it a stop command that was never sent, to collect the answer to the stop the controller
// issued by itself.
int msdc_wait_rsp(msdc_host* host, mmc_command* cmd) {
  uint32_t op = cmd->opcode & MMC_CMD_NUM_MASK;
  uint32_t mask = MSDC_INT_CMD_MASK;
  if (op == MMC_CMD_GO_IRQ_STATE) mask |= MSDC_INT_MMCIRQ;
  uint32_t ints = 0;
  uint32_t waited = 0;
  for (;;) {
    ints = msdc_readl(host, OFFSET_MSDC_INT);
    if (ints & mask) break;
    // The limit is fixed at 65,535 polls, a little over a minute with 1 ms sleeps. cmd->timeout
    // plays no part in this loop, only in the busy wait further down.
    if (waited++ >= kWaitRspMs) {
      MSDC_PRINT("[%s]: failed to get event\n", __func__);
      msdc_dump_register(host);
      return cmd->error = MMC_ERR_TIMEOUT;
    }
    l4_sleep(1);
  }
  MSDC_PRINT("[%s]: INT(0x%x)\n", __func__, ints);
  // Data events may already be pending when the response is read, as a short transfer can end
  // early, so they are not reported as unexpected.
  uint32_t data_bits = MSDC_INT_XFER_COMPL | MSDC_INT_DATTMO | MSDC_INT_DATCRCERR;
  if (ints & ~mask & ~data_bits)
    MSDC_PRINT("[SD%d]<CHECKME> Unexpected INT(0x%x)\n", host->id, ints & ~mask & ~data_bits);
  // Only the bits in mask are acknowledged. A data event outside it stays pending for
  // msdc_pio_read or msdc_pio_write, which would otherwise wait for something already cleared.
  msdc_writel(host, OFFSET_MSDC_INT, ints & mask);

  int err;
  // The ready bits are tested before the error bits, so a ready bit decides the result when both
  // kinds are set.
  uint32_t rdy = ints & (MSDC_INT_CMDRDY | MSDC_INT_ACMDRDY | MSDC_INT_ACMD19_DONE);
  if (rdy) {
    // Without CMDRDY the ready event belongs to a command the controller added itself, and a short
    // response must then be read from SDC_ACMD_RESP. After a multiple read with automatic stop,
    // for example, ACMDRDY leads to resp[0] holding the stop's status.
    bool autocmd = !(ints & MSDC_INT_CMDRDY);
    // The long response fills all four words in reverse register order, so resp[0] comes from
    // SDC_RESP3. Other response types set resp[0] alone and leave the remaining words as they
    // were; RESP_NONE sets none.
    if (cmd->rsptyp == RESP_R2) {
      cmd->resp[0] = msdc_readl(host, OFFSET_SDC_RESP3);
      cmd->resp[1] = msdc_readl(host, OFFSET_SDC_RESP2);
      cmd->resp[2] = msdc_readl(host, OFFSET_SDC_RESP1);
      cmd->resp[3] = msdc_readl(host, OFFSET_SDC_RESP0);
      MSDC_PRINT("[SD%d] CMD(%d): RSP(%d) = 0x%x 0x%x 0x%x 0x%x\n", host->id, op, cmd->rsptyp,
                 cmd->resp[0], cmd->resp[1], cmd->resp[2], cmd->resp[3]);
    } else if (cmd->rsptyp != RESP_NONE) {
      cmd->resp[0] = msdc_readl(host, autocmd ? OFFSET_SDC_ACMD_RESP : OFFSET_SDC_RESP0);
      MSDC_PRINT("[SD%d] CMD(%d): RSP(%d) = 0x%x AUTO(%d)\n", host->id, op, cmd->rsptyp,
                 cmd->resp[0], autocmd ? 1 : 0);
    }
    err = MMC_ERR_NONE;
  } else if (ints & (MSDC_INT_RSPCRCERR | MSDC_INT_ACMDCRCERR)) {
    MSDC_PRINT("[SD%d] CMD(%d): RSP(%d) ERR(BADCRC)\n", host->id, op, cmd->rsptyp);
    // Tuning provokes many CRC errors on purpose, so the long dump appears only at every fifth
    // one. The counter belongs to the host and runs on across commands.
    if (++host->cmd_crc_cnt % 5 == 0) msdc_dump_register(host);
    err = MMC_ERR_BADCRC;
  } else if (ints & (MSDC_INT_CMDTMO | MSDC_INT_ACMDTMO)) {
    bool autocmd = ints & MSDC_INT_ACMDTMO;
    MSDC_PRINT("[SD%d] CMD(%d): RSP(%d) ERR(CMDTO) AUTO(%d)\n", host->id, op, cmd->rsptyp,
               autocmd ? 1 : 0);
    // SEND_IF_COND, command 5 and APP_CMD time out on cards that lack them.
    if (cmd->opcode != SD_CMD_SEND_IF_COND && op != 5 && cmd->opcode != MMC_CMD_APP_CMD)
      msdc_dump_register(host);
    err = MMC_ERR_TIMEOUT;
  } else {
    MSDC_PRINT("[SD%d] CMD(%d): RSP(%d) ERR(INVALID), Status:%x\n", host->id, op, cmd->rsptyp,
               ints);
    err = MMC_ERR_INVALID;
  }
  // The busy wait applies only after a good response. It runs after the acknowledgement above, and
  // its timeout replaces the success code.
  if (err == MMC_ERR_NONE && cmd->rsptyp == RESP_R1B) err = wait_dat0(host, cmd);
  // The argument of a successful APP_CMD is remembered so that msdc_tune_cmdrsp can send it again
  // before each retry of the application command that follows. msdc_cmd drops the mark after that
  // command.
  if (err == MMC_ERR_NONE && cmd->opcode == MMC_CMD_APP_CMD) {
    host->app_cmd = 1;
    host->app_cmd_arg = cmd->arg;
  }
  return cmd->error = err;
}

// One command without tuning.
int msdc_do_command(msdc_host* host, mmc_command* cmd) {
  int err = msdc_send_cmd(host, cmd);
  if (err) return err;
  return msdc_wait_rsp(host, cmd);
}

// Re-sends the pending APP_CMD before an application command.
int reissue(msdc_host* host, mmc_command* cmd, uint32_t app, uint32_t app_arg) {
  // An APP_CMD covers just the one command after it, so a retried application command needs a
  // fresh one. It is built in a local command to leave the caller's untouched. If it fails, its
  // error is returned in place of the command's, and a bad CRC then counts as a failed tuning
  // step. With app = 0 only the command itself is sent.
  if (app) {
    mmc_command a = {};
    a.opcode = MMC_CMD_APP_CMD;
    a.arg = app_arg;
    a.rsptyp = RESP_R1;
    a.timeout = CMD_TIMEOUT;
    int err = msdc_do_command(host, &a);
    if (err) return err;
  }
  return msdc_do_command(host, cmd);
}

void set_rd_dly(msdc_host* host, unsigned line, uint32_t v) {
  uint32_t off = line < 4 ? OFFSET_DAT_RD_DLY0 : OFFSET_DAT_RD_DLY1;
  unsigned sh = 8 * (line % 4);
  msdc_set_field(host, off, DAT_RD_DLY_MASK << sh, sh, v);
}
uint32_t get_rd_dly(msdc_host* host, unsigned line) {
  uint32_t off = line < 4 ? OFFSET_DAT_RD_DLY0 : OFFSET_DAT_RD_DLY1;
  unsigned sh = 8 * (line % 4);
  return (msdc_readl(host, off) >> sh) & DAT_RD_DLY_MASK;
}

// One block read: command, data, and the stop of a multiple read.
int bread_once(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks, bool* data_err) {
  *data_err = false;
  bool multi = nblks > 1;
  // Count, length and timeout must be set before msdc_cmd: the command starts the data phase, and
  // the block length is part of the command word. The timeout is worked out anew for each read
  // because it depends on the present clock.
  msdc_set_blknum(host, nblks);
  msdc_set_blklen(host, 512);
  msdc_set_timeout(host, 100000000, 0);
  mmc_command cmd = {};
  cmd.opcode = multi ? MMC_CMD_READ_MULTIPLE_BLOCK : MMC_CMD_READ_SINGLE_BLOCK;
  // The address is passed on as given. Whether the card counts in blocks or bytes has to be
  // settled by the caller.
  cmd.arg = src;
  cmd.rsptyp = RESP_R1;
  cmd.timeout = CMD_TIMEOUT;
  int err = msdc_cmd(host, &cmd);
  if (err) {
    MSDC_PRINT("[SD%d] Read error (%d)\n", host->id, err);
    return err;
  }
  // Failures from here on concern data, and data_err tells the callers so: they abort and tune for
  // those only. Command errors have already been through tuning in msdc_cmd.
  err = msdc_pio_read(host, dst, nblks * 512);
  if (err) {
    MSDC_PRINT("[SD%d] Read data error (%d)\n", host->id, err);
    *data_err = true;
    return err;
  }
  if (multi) {
    // The controller sends the stop by itself after the last block. This stop command is not sent;
    // it only tells msdc_wait_rsp which response type to expect and how long to wait for busy to
    // end.
    if (host->autocmd == MSDC_AUTOCMD12) {
      mmc_command stop = {};
      stop.opcode = MMC_CMD_STOP_TRANSMISSION;
      stop.rsptyp = RESP_R1B;
      stop.timeout = CMD_TIMEOUT;
      err = msdc_wait_rsp(host, &stop);
      // The data has already arrived intact, so a bad CRC on the stop's answer gets its own code.
      // data_err stays false, and neither abort nor data tuning follows.
      if (err == MMC_ERR_BADCRC) err = MMC_ERR_ACMD_RETRY;
      if (err) return err;
    } else if (host->autocmd == MSDC_AUTOCMD_NONE) {
      mmc_command stop = {};
      stop.opcode = MMC_CMD_STOP_TRANSMISSION;
      stop.rsptyp = RESP_R1B;
      stop.timeout = CMD_TIMEOUT;
      if (msdc_cmd(host, &stop)) return MMC_ERR_FAILED;
    }
  }
  MSDC_PRINT("[SD%d] Read data %d bytes from 0x%x\n", host->id, nblks * 512, src);
  return MMC_ERR_NONE;
}

// After a data error the FIFO may hold leftovers and the card may still be sending, so both are
// brought back to rest before anyone retries. A failed abort is only logged; the caller gets the
// error of the read itself.
int bread_with_abort(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks, bool* data_err) {
  int err = bread_once(host, dst, src, nblks, data_err);
  if (err && *data_err) {
    if (msdc_abort_handler(host, 1)) MSDC_PRINT("[SD%d] abort failed\n", host->id);
  }
  return err;
}

}  // namespace

// ---- Accessors and board -------------------------------------------------------------
uint32_t msdc_readl(msdc_host* host, uint32_t off) { return l4io_read32(host->base + off); }

void msdc_writel(msdc_host* host, uint32_t off, uint32_t value) {
  l4io_write32(host->base + off, value);
  dsb();
}

// The id is ignored: all hosts share one board description.
const msdc_board* msdc_board_config(uint32_t) { return g_board ? g_board : &kBoard; }
// Null goes back to the default board. msdc_init copies the bus widths and programs pins and edges
// from the board, so a new board takes full effect only after another msdc_init.
void msdc_set_board(const msdc_board* board) { g_board = board; }

// The selected board is kept. Host bases and the GPIO base are lost and must be set again before
// the next msdc_init.
void msdc_reset_state() {
  memset(g_msdc_host, 0, sizeof g_msdc_host);
  g_msdc_gpio_base = 0;
}

// ---- Controller set-up -----------------------------------------------------------------
int msdc_reset(msdc_host* host) {
  // The controller clears this bit itself when the reset is done, and msdc_clr_fifo relies on the
  // same behaviour. Both return MMC_ERR_TIMEOUT if the bit stays set.
  msdc_set_bits(host, OFFSET_MSDC_CFG, MSDC_CFG_RST);
  return wait_bit_clear(host, OFFSET_MSDC_CFG, MSDC_CFG_RST);
}

int msdc_clr_fifo(msdc_host* host) {
  msdc_set_bits(host, OFFSET_MSDC_FIFOCS, MSDC_FIFOCS_CLR);
  return wait_bit_clear(host, OFFSET_MSDC_FIFOCS, MSDC_FIFOCS_CLR);
}

// Widths of 8, 4 and 1 become the field codes 2, 1 and 0; any other width falls back to one line.
// Only the host side changes here, so the card must be switched to the same width separately.
void msdc_config_bus(msdc_host* host, uint32_t width) {
  uint32_t v = width == 8 ? 2 : width == 4 ? 1 : 0;
  msdc_set_field(host, OFFSET_SDC_CFG, SDC_CFG_BUSWIDTH, SDC_CFG_BUSWIDTH_SHIFT, v);
  host->bus_width = width == 8 ? 8 : width == 4 ? 4 : 1;
  MSDC_PRINT("[SD%d] Bus Width: %d\n", host->id, host->bus_width);
}

// Nothing is written to the hardware yet. The length travels in the next command word, where
// msdc_cmd_rawcmd keeps its low 12 bits, so it must be set before msdc_cmd.
void msdc_set_blklen(msdc_host* host, uint32_t blklen) { host->blklen = blklen; }

void msdc_set_blknum(msdc_host* host, uint32_t blknum) {
  msdc_writel(host, OFFSET_SDC_BLK_NUM, blknum);
}

// Picks mode and divider for the wanted rate. At single data rate the divider is rounded up, so
// that the result does not exceed the request: with a 200 MHz source, 26 MHz gives (200 + 104 - 1)
// / 104 = 2 in whole numbers, and 200 / 4 / 2 = 25 MHz. From half the source rate up, the fixed
// modes s / 2 and s are used instead.
int msdc_config_clock(msdc_host* host, uint32_t ddr, uint32_t hz) {
  // Raising a low request to f_min also keeps hz away from 0, which the divisions below rely on,
  // so f_min must not be zero.
  if (hz < host->f_min) hz = host->f_min;
  if (hz > host->f_max) hz = host->f_max;
  uint32_t s = host->src_clk;
  uint32_t mode, div, sclk;
  if (ddr) {
    mode = MSDC_CKMOD_DDR;
    if (hz >= s / 4) {
      div = 0;
      sclk = s / 4;
    } else {
      uint32_t d = (s + 4 * hz - 1) / (4 * hz);
      sclk = s / 4 / d;
      div = d >> 1;
    }
  } else if (hz >= s) {
    mode = MSDC_CKMOD_SRC;
    div = 0;
    sclk = s;
  } else if (hz >= s / 2) {
    mode = MSDC_CKMOD_DIV;
    div = 0;
    sclk = s / 2;
  } else {
    mode = MSDC_CKMOD_DIV;
    div = (s + 4 * hz - 1) / (4 * hz);
    sclk = s / 4 / div;
  }
  // req_clk is the request after clamping and cur_clk the rate really reached. msdc_set_timeout
  // and both tuning functions go by cur_clk. These fields are updated even if the clock does not
  // become stable below.
  host->req_clk = hz;
  host->cur_clk = sclk;
  host->clk_mode = mode;
  host->ddr = ddr ? 1 : 0;
  uint32_t field = ((mode << MSDC_CFG_CKMOD_SHIFT) | (div << MSDC_CFG_CKDIV_SHIFT)) &
                   MSDC_CFG_CKDIV_CKMOD;
  // Mode and divider change in one write, so the controller does not run with the new mode and the
  // old divider in between.
  msdc_writel(host, OFFSET_MSDC_CFG,
              (msdc_readl(host, OFFSET_MSDC_CFG) & ~MSDC_CFG_CKDIV_CKMOD) | field);
  uint32_t waited = 0;
  int err = MMC_ERR_NONE;
  // Commands must wait until the new clock is stable. On a timeout the settings stay in place and
  // are still logged, and the error is returned.
  while (!(msdc_readl(host, OFFSET_MSDC_CFG) & MSDC_CFG_CKSTB)) {
    if (waited++ >= kClkStableMs) {
      err = MMC_ERR_TIMEOUT;
      break;
    }
    l4_sleep(1);
  }
  uint32_t iocon = msdc_readl(host, OFFSET_MSDC_IOCON);
  MSDC_PRINT("[SD%d] SET_CLK(%dkHz): SCLK(%dkHz) MODE(%d) DDR(%d) DIV(%d) DS(%d) RS(%d)\n",
             host->id, hz / 1000, sclk / 1000, mode, ddr ? 1 : 0, div,
             (iocon & MSDC_IOCON_DSPL) ? 1 : 0, (iocon & MSDC_IOCON_RSPL) ? 1 : 0);
  return err;
}

// Converts a time plus extra clocks into units of 2^20 cycles, rounded up; the register holds
// units minus one. For 100,000,000 ns at 50 MHz a clock lasts 20 ns, giving 5,000,000 cycles, 5
// units and a field of 4. In DDR mode the units double to 10 and the field is 9. The result fits
// only the current clock, so it must be computed again after msdc_config_clock.
void msdc_set_timeout(msdc_host* host, uint32_t ns, uint32_t clks) {
  host->timeout_ns = ns;
  host->timeout_clks = clks;
  // The period is cut to whole nanoseconds, which can only raise the cycle count and lengthen the
  // timeout. Both guards keep the divisor below from being 0: one for a clock not yet set, one for
  // rates above 1 GHz.
  uint64_t clk_ns = host->cur_clk ? 1000000000ull / host->cur_clk : 1;
  if (clk_ns == 0) clk_ns = 1;
  uint64_t cycles = uint64_t(clks) + (uint64_t(ns) + clk_ns - 1) / clk_ns;
  uint64_t units = (cycles + (1u << 20) - 1) >> 20;
  if (host->ddr) units *= 2;
  uint64_t field = units <= 1 ? 0 : units - 1;
  // The largest setting is 256 units. Longer times are cut to it, while the log line still shows
  // the uncut number.
  if (field > 255) field = 255;
  msdc_set_field(host, OFFSET_SDC_CFG, SDC_CFG_DTOC, SDC_CFG_DTOC_SHIFT, uint32_t(field));
  MSDC_PRINT(
      "[SD%d] Set read data timeout: %dns %dclks -> %d x 1048576 cycles, mode:%d, "
      "clk_freq=%dKHz \n",
      host->id, ns, clks, uint32_t(units), host->clk_mode, host->cur_clk / 1000);
}

// Brings a host from any state to one data line at the lowest clock, ready for card
// identification. The caller provides only host->base. A non-zero return means that set-up stopped
// part way and the later registers were not programmed.
int msdc_init(uint32_t id, msdc_host* host) {
  MSDC_PRINT("[%s]: msdc%d Host controller intialization start in preloader\n", __func__, id);
  // The base must survive the memset, as every register access goes through it. The card pointer,
  // the error counters and a pending APP_CMD are cleared.
  uintptr_t base = host->base;
  memset(host, 0, sizeof *host);
  host->id = id;
  host->base = base;
  host->src_clk = MSDC_SRC_CLK;
  host->f_min = MSDC_MIN_CLK;
  host->f_max = MSDC_MAX_CLK;
  host->max_blks = MSDC_MAX_BLKS;
  host->blklen = 512;
  host->ocr_avail = MSDC_OCR_AVAIL;
  host->autocmd = MSDC_AUTOCMD12;
  const msdc_board* b = msdc_board_config(id);
  // The board decides only on the bus widths; the speed, DDR and automatic stop capabilities are
  // the same for every board.
  host->caps = (b->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)) | MMC_CAP_SD_HIGHSPEED |
               MMC_CAP_MMC_HIGHSPEED | MMC_CAP_DDR | MMC_CAP_AUTO_STOP;
  host->blk_read = msdc_pio_bread;
  host->blk_write = msdc_pio_bwrite;
  host->card_detect = noop;
  host->hw_reset = noop;
  host->set_power = noop;
  host->switch_voltage = noop;

  // Power cycle of card and host.
  host_clock(host, false);
  // The lines are pulled down while the supplies are off, since a line held high could feed an
  // unpowered card. They go up again after the supplies and before the clock restarts.
  pin_mode(host, MSDC_PIN_DOWN);
  power(host, "card", false);
  power(host, "host", false);
  l4_sleep(10);
  power(host, "host", true);
  power(host, "card", true);
  pin_mode(host, MSDC_PIN_UP);
  host_clock(host, true);

  // PIO mode is needed because the data moves through the FIFO registers in msdc_pio_read and
  // msdc_pio_write.
  msdc_set_bits(host, OFFSET_MSDC_CFG, MSDC_CFG_MODE | MSDC_CFG_PIO);
  // Interrupt bits are cleared after the reset and the FIFO clear, so events from before or during
  // them are not taken for the answer to the first command. If the reset fails, the FIFO clear is
  // not tried.
  if (msdc_reset(host) || msdc_clr_fifo(host)) return MMC_ERR_FAILED;
  clr_int(host);
  if (msdc_readl(host, OFFSET_MSDC_INT)) MSDC_PRINT("[ASSERT] MSDC_INT is NOT clear");
  // Delays start from zero, and command tuning begins its search at whatever stands here. A new
  // msdc_init therefore discards the sampling points found by earlier tuning.
  msdc_writel(host, OFFSET_PAD_TUNE, 0);
  msdc_writel(host, OFFSET_DAT_RD_DLY0, 0);
  msdc_writel(host, OFFSET_DAT_RD_DLY1, 0);
  msdc_writel(host, OFFSET_MSDC_IOCON, 0);
  msdc_writel(host, OFFSET_PATCH_BIT1, 0xFFFF00C9);
  msdc_set_bits(host, OFFSET_SDC_CFG, SDC_CFG_SDIO);
  msdc_clr_bits(host, OFFSET_SDC_CFG, SDC_CFG_SDIOIDE);
  // Each strength has four bits: clock lowest, then command, then data. Strengths of 4, 3 and 3 in
  // that order give 0x334.
  gpio_write(msdc_gpio_drv_off(id), b->clk_drv | (b->cmd_drv << 4) | (b->dat_drv << 8));
  gpio_write(msdc_gpio_pull_off(id), b->cmd_pull | (b->dat_pull << 4));
  msdc_clr_bits(host, OFFSET_EMMC_CFG0, EMMC_CFG0_BIT15);
  uint32_t iocon = msdc_readl(host, OFFSET_MSDC_IOCON) & ~(MSDC_IOCON_RSPL | MSDC_IOCON_DSPL);
  if (b->rsp_edge) iocon |= MSDC_IOCON_RSPL;
  if (b->dat_edge) iocon |= MSDC_IOCON_DSPL;
  msdc_writel(host, OFFSET_MSDC_IOCON, iocon);
  if (b->pb0_edge)
    msdc_set_bits(host, OFFSET_PATCH_BIT0, MSDC_PB0_EDGE);
  else
    msdc_clr_bits(host, OFFSET_PATCH_BIT0, MSDC_PB0_EDGE);
  // After power-up a card listens on one data line and at a low clock until it has been
  // identified, so wider and faster settings come later.
  msdc_config_bus(host, 1);
  if (msdc_config_clock(host, 0, MSDC_MIN_CLK)) return MMC_ERR_TIMEOUT;
  msdc_writel(host, OFFSET_MSDC_INTEN, MSDC_INTEN_DEFAULT);
  // This follows the clock set-up because the conversion uses cur_clk, which is 0 until then.
  msdc_set_timeout(host, 100000000, 0);
  MSDC_PRINT("[%s]: msdc%d Host controller intialization done in preloader\n", __func__, id);
  return MMC_ERR_NONE;
}

// ---- Commands ---------------------------------------------------------------------------------
uint32_t msdc_cmd_rawcmd(msdc_host* host, const mmc_command* cmd) {
  // Builds the word for SDC_CMD from the command number, the response type, the host's block
  // length and the data direction. The switch compares the full opcode including the application
  // flag, so an application command does not match a plain one with the same number. Opcodes not
  // listed move no data and get no extra bits.
  uint32_t op = cmd->opcode & MMC_CMD_NUM_MASK;
  uint32_t raw = op | (cmd->rsptyp << SDC_CMD_RSPTYP_SHIFT) |
                 ((host->blklen & 0xFFF) << SDC_CMD_BLKLEN_SHIFT);
  // The automatic command is added only to multiple block reads and writes; a single block ends
  // without a stop.
  uint32_t autostop = host->autocmd == MSDC_AUTOCMD12   ? SDC_CMD_AUTO_CMD12
                      : host->autocmd == MSDC_AUTOCMD23 ? SDC_CMD_AUTO_CMD23
                                                        : 0;
  switch (cmd->opcode) {
    // These all return exactly one block of data, whose length the caller must have set with
    // msdc_set_blklen.
    case MMC_CMD_READ_SINGLE_BLOCK:
    case MMC_CMD_SEND_WRITE_PROT:
    case MMC_CMD_SEND_WRITE_PROT_TYPE:
    case SD_CMD_SWITCH:
    case SD_ACMD_SEND_SCR:
    case MMC_CMD_SEND_EXT_CSD:
    case MMC_CMD21:
      raw |= SDC_CMD_SINGLE_READ;
      break;
    case MMC_CMD_READ_MULTIPLE_BLOCK:
      raw |= SDC_CMD_MULTI_READ | autostop;
      break;
    case MMC_CMD_WRITE_BLOCK:
    case MMC_CMD50:
      raw |= SDC_CMD_SINGLE_WRITE;
      break;
    case MMC_CMD_WRITE_MULTIPLE_BLOCK:
      raw |= SDC_CMD_MULTI_WRITE | autostop;
      break;
    case MMC_CMD_READ_DAT_UNTIL_STOP:
      raw |= SDC_CMD_STREAM_READ;
      break;
    case MMC_CMD_WRITE_DAT_UNTIL_STOP:
      raw |= SDC_CMD_STREAM_WRITE;
      break;
    case MMC_CMD_STOP_TRANSMISSION:
      raw |= SDC_CMD_STOP;
      // A stop carries no data, so the length left in host->blklen by the transfer is removed.
      raw &= ~(0xFFFu << SDC_CMD_BLKLEN_SHIFT);
      break;
    case MMC_CMD_GO_IRQ_STATE:
      raw |= SDC_CMD_GOIRQ;
      break;
    case SD_CMD_VOL_SWITCH:
      raw |= SDC_CMD_VOLSWTH;
      break;
    case SD_CMD_SEND_TUNING_BLOCK:
      raw |= SDC_CMD_SINGLE_READ;
      if (host->autocmd != MSDC_AUTOCMD_NONE) raw |= SDC_CMD_AUTO_CMD12 | SDC_CMD_AUTO_CMD23;
      break;
    case SD_IO_RW_EXTENDED:
      if (cmd->arg & 0x80000000u) raw |= 0x2000;                       // write
      raw |= (cmd->arg & 0x08000000u) ? SDC_CMD_MULTI_READ : SDC_CMD_SINGLE_READ;  // block mode
      break;
    default:
      break;
  }
  return raw;
}

// Sends a command and, on a bad response CRC, hands it to msdc_tune_cmdrsp, which repeats it with
// other sampling settings. A command without the application flag gets app = 0, so the repeats are
// not preceded by an APP_CMD even if one was pending.
int msdc_cmd(msdc_host* host, mmc_command* cmd) {
  uint32_t app = is_app(cmd) ? host->app_cmd : 0;
  uint32_t app_arg = host->app_cmd_arg;
  int err = msdc_do_command(host, cmd);
  // A stop is not repeated by tuning; its CRC error goes straight to the caller.
  if (err == MMC_ERR_BADCRC && cmd->opcode != MMC_CMD_STOP_TRANSMISSION) {
    host->app_cmd = app;
    host->app_cmd_arg = app_arg;
    err = msdc_tune_cmdrsp(host, cmd);
  }
  // An APP_CMD counts only for the very next command, so any other command uses it up, whether it
  // succeeded or not.
  if (cmd->opcode != MMC_CMD_APP_CMD) host->app_cmd = 0;
  return cmd->error = err;
}

// ---- Programmed I/O ---------------------------------------------------------------------------
int msdc_pio_read(msdc_host* host, uint8_t* buf, uint32_t size) {
  // Each pass looks at the error bits first and then drains the FIFO. There is no poll limit in
  // this loop: if data stops coming, the controller's own data timeout ends it, so
  // msdc_set_timeout must have been called before. With size 0 only the wait for completion
  // remains.
  uint32_t left = size;
  uint8_t* p = buf;
  int err = MMC_ERR_NONE;
  while (left) {
    uint32_t ints = msdc_readl(host, OFFSET_MSDC_INT);
    if (ints & MSDC_INT_DATCRCERR) {
      // Every pending event is cleared here, including one for an automatic stop. The block
      // functions do not wait for that stop after a data error but call msdc_abort_handler.
      msdc_writel(host, OFFSET_MSDC_INT, ints);
      MSDC_PRINT("[SD%d] DAT CRC error (0x%x), Left:%d/%d bytes, RXFIFO:%d\n", host->id, ints,
                 left, size, rx_count(host));
      if (++host->dat_crc_cnt % 5 == 0) msdc_dump_register(host);
      err = MMC_ERR_BADCRC;
      break;
    }
    if (ints & MSDC_INT_DATTMO) {
      msdc_writel(host, OFFSET_MSDC_INT, ints);
      MSDC_PRINT("[SD%d] DAT TMO error (0x%x), Left: %d/%d bytes, RXFIFO:%d\n", host->id, ints,
                 left, size, rx_count(host));
      msdc_dump_register(host);
      err = MMC_ERR_TIMEOUT;
      break;
    }
    uint32_t cnt = rx_count(host);
    // While at least a FIFO's worth is missing, data is taken only in full FIFO loads, so the
    // count need not be read again for each word.
    if (left >= MSDC_FIFO_SZ && cnt >= MSDC_FIFO_SZ) {
      for (uint32_t i = 0; i < MSDC_FIFO_SZ; i += 4) {
        uint32_t w = msdc_readl(host, OFFSET_MSDC_RXDATA);
        // memcpy allows a destination that is not aligned to four bytes.
        memcpy(p + i, &w, 4);
      }
      p += MSDC_FIFO_SZ;
      left -= MSDC_FIFO_SZ;
      MSDC_PRINT("[SD%d] Read %d bytes, RXFIFOCNT: %d,  Left: %d/%d\n", host->id, MSDC_FIFO_SZ,
                 cnt, left, size);
    } else if (left < MSDC_FIFO_SZ && cnt > 0) {
      // The tail takes whatever has arrived. With 6 bytes left and 8 in the FIFO, the first word
      // stores 4 bytes and the second 2, and cnt goes 8, 4, 0.
      while (left && cnt) {
        uint32_t w = msdc_readl(host, OFFSET_MSDC_RXDATA);
        // A last partial word is copied byte by byte: nothing is stored
        // past the caller's buffer.
        uint32_t n = left < 4 ? left : 4;
        memcpy(p, &w, n);
        p += n;
        left -= n;
        // The count is unsigned, so fewer than 4 bytes must go to 0 and not wrap round.
        cnt = cnt >= 4 ? cnt - 4 : 0;
      }
      MSDC_PRINT("[SD%d] Read left bytes, RXFIFOCNT: %d, Left: %d/%d\n", host->id, cnt, left, size);
    }
  }
  if (err == MMC_ERR_NONE) {
    // The transfer ends with transfer complete or a late data error.
    uint32_t waited = 0;
    for (;;) {
      uint32_t ints = msdc_readl(host, OFFSET_MSDC_INT);
      uint32_t bits = ints & (MSDC_INT_XFER_COMPL | MSDC_INT_DATCRCERR | MSDC_INT_DATTMO);
      if (bits) {
        // Only the data bits are cleared. The ready bit of an automatic stop may be pending too,
        // and msdc_wait_rsp still needs it after this function returns.
        msdc_writel(host, OFFSET_MSDC_INT, bits);
        // An error outranks transfer complete when both are set, so a bad last block is not
        // reported as good.
        if (bits & MSDC_INT_DATCRCERR) {
          MSDC_PRINT("[SD%d] DAT CRC error (0x%x), Left:%d/%d bytes, RXFIFO:%d\n", host->id, ints,
                     0, size, rx_count(host));
          err = MMC_ERR_BADCRC;
        } else if (bits & MSDC_INT_DATTMO) {
          MSDC_PRINT("[SD%d] DAT TMO error (0x%x), Left: %d/%d bytes, RXFIFO:%d\n", host->id, ints,
                     0, size, rx_count(host));
          err = MMC_ERR_TIMEOUT;
        }
        break;
      }
      if (waited++ >= kWaitRspMs) {
        err = MMC_ERR_TIMEOUT;
        break;
      }
      l4_sleep(1);
    }
  }
  return err;
}

// One loop both fills the FIFO and waits for the end. Success is reported only on transfer
// complete, not when the last byte has been queued, since queued data may not have reached the
// card yet.
int msdc_pio_write(msdc_host* host, const uint8_t* buf, uint32_t size) {
  uint32_t left = size;
  const uint8_t* p = buf;
  int err = MMC_ERR_NONE;
  bool done = false;
  while (!done) {
    uint32_t ints = msdc_readl(host, OFFSET_MSDC_INT);
    if (ints & MSDC_INT_DATCRCERR) {
      msdc_writel(host, OFFSET_MSDC_INT, ints);
      MSDC_PRINT("[SD%d] DAT CRC error (0x%x), Left DAT: %d bytes\n", host->id, ints, left);
      if (++host->dat_crc_cnt % 5 == 0) msdc_dump_register(host);
      err = MMC_ERR_BADCRC;
      break;
    }
    if (ints & MSDC_INT_DATTMO) {
      msdc_writel(host, OFFSET_MSDC_INT, ints);
      MSDC_PRINT("[SD%d] DAT TMO error (0x%x), Left DAT: %d bytes\n", host->id, ints, left);
      msdc_dump_register(host);
      err = MMC_ERR_TIMEOUT;
      break;
    }
    if (ints & MSDC_INT_XFER_COMPL) {
      msdc_writel(host, OFFSET_MSDC_INT, MSDC_INT_XFER_COMPL);
      if (left)
        MSDC_PRINT("[SD%d]<CHECKME> XFER_COMPL before all data written\n", host->id);
      else
        MSDC_PRINT("[SD%d] all data flushed to card\n", host->id);
      done = true;
      break;
    }
    // Everything is queued; the loop goes on polling until the controller reports completion or an
    // error.
    if (left == 0) continue;
    uint32_t room = MSDC_FIFO_SZ - tx_count(host);
    // Room for a whole load means an empty FIFO, so full loads are written without checking again
    // for each word.
    if (left >= MSDC_FIFO_SZ && room >= MSDC_FIFO_SZ) {
      for (uint32_t i = 0; i < MSDC_FIFO_SZ; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        msdc_writel(host, OFFSET_MSDC_TXDATA, w);
      }
      p += MSDC_FIFO_SZ;
      left -= MSDC_FIFO_SZ;
    } else if (left < MSDC_FIFO_SZ && room >= left) {
      while (left) {
        uint32_t n = left < 4 ? left : 4;
        uint32_t w = 0;
        memcpy(&w, p, n);  // a last partial word is read byte by byte
        msdc_writel(host, OFFSET_MSDC_TXDATA, w);
        p += n;
        left -= n;
      }
    }
  }
  return err;
}

// ---- Block operations -----------------------------------------------------------------------
int msdc_pio_bread(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks) {
  bool data_err = false;
  int err = bread_with_abort(host, dst, src, nblks, &data_err);
  // Only a CRC error in the data starts tuning, because other sampling delays cannot cure a
  // timeout or a refused command. Tuning repeats the whole read, so success here means that dst
  // has been filled completely again.
  if (err && data_err && err == MMC_ERR_BADCRC) err = msdc_tune_bread(host, dst, src, nblks);
  if (err && data_err) MSDC_PRINT("[SD%d] PIO Read Error (%d)\n", host->id, err);
  return err;
}

int msdc_pio_bwrite(msdc_host* host, uint32_t dst, const uint8_t* src, uint32_t nblks) {
  bool multi = nblks > 1;
  // Unlike a read, a write does not set the data timeout; the last value programmed stays in
  // force.
  msdc_set_blknum(host, nblks);
  msdc_set_blklen(host, 512);
  mmc_command cmd = {};
  cmd.opcode = multi ? MMC_CMD_WRITE_MULTIPLE_BLOCK : MMC_CMD_WRITE_BLOCK;
  cmd.arg = dst;
  cmd.rsptyp = RESP_R1;
  cmd.timeout = CMD_TIMEOUT;
  int err = msdc_cmd(host, &cmd);
  if (err) {
    MSDC_PRINT("[SD%d] Write error (%d)\n", host->id, err);
    return err;
  }
  err = msdc_pio_write(host, src, nblks * 512);
  if (err) {
    MSDC_PRINT("[SD%d] Write data error (%d)\n", host->id, err);
    // As with reads, the host and card are brought back to rest, but a failed write is not tuned
    // or repeated. The caller receives the data error, and some of the blocks may already have
    // been written.
    if (msdc_abort_handler(host, 1)) MSDC_PRINT("[SD%d] abort failed\n", host->id);
    MSDC_PRINT("[SD%d] PIO Write Error (%d)\n", host->id, err);
    return err;
  }
  if (multi) {
    mmc_command stop = {};
    stop.opcode = MMC_CMD_STOP_TRANSMISSION;
    stop.rsptyp = RESP_R1B;
    stop.timeout = CMD_TIMEOUT;
    if (host->autocmd == MSDC_AUTOCMD12) {
      err = msdc_wait_rsp(host, &stop);
      if (err == MMC_ERR_BADCRC) err = MMC_ERR_ACMD_RETRY;
      if (err) return err;
    } else if (host->autocmd == MSDC_AUTOCMD_NONE) {
      if (msdc_cmd(host, &stop)) return MMC_ERR_FAILED;
    }
  }
  MSDC_PRINT("[SD%d] Write data %d bytes to 0x%x\n", host->id, nblks * 512, dst);
  return MMC_ERR_NONE;
}

// ---- Stop and abort ---------------------------------------------------------------------------
int msdc_abort_handler(msdc_host* host, int abort_card) {
  // Cleans up the host first, since the card can only be asked for its state through a working
  // controller. The FIFO is cleared even if the reset failed, but any host failure ends the abort
  // before a command is sent.
  int err = msdc_reset(host);
  if (msdc_clr_fifo(host)) err = MMC_ERR_FAILED;
  uint32_t fifocs = msdc_readl(host, OFFSET_MSDC_FIFOCS);
  MSDC_PRINT("[SD%d] Abort: MSDC_FIFOCS=%xh MSDC_PS=%xh SDC_STS=%xh\n", host->id, fifocs,
             msdc_readl(host, OFFSET_MSDC_PS), msdc_readl(host, OFFSET_SDC_STS));
  uint32_t tx = (fifocs & MSDC_FIFOCS_TXCNT) >> 16, rx = fifocs & MSDC_FIFOCS_RXCNT;
  if (tx || rx) MSDC_PRINT("[SD%d] Abort: TXFIFO(%d), RXFIFO(%d) != 0\n", host->id, tx, rx);
  // Stale events must go, or the next msdc_wait_rsp would take them for its own answer.
  clr_int(host);
  if (err) return err;
  if (!abort_card) return MMC_ERR_NONE;
  // A card in the data or receive state is stopped; a few rounds at most.
  for (int round = 0; round < 4; ++round) {
    mmc_command st = {};
    st.opcode = MMC_CMD_SEND_STATUS;
    // The card's relative address belongs in the upper 16 bits; an address of 1 gives 0x10000.
    st.arg = host->card ? host->card->rca << 16 : 0;
    st.rsptyp = RESP_R1;
    st.timeout = CMD_TIMEOUT;
    // msdc_do_command is used here and not msdc_cmd, so a CRC error during an abort does not start
    // command tuning, which would move the sampling settings in the middle of data tuning.
    if (msdc_do_command(host, &st)) {
      MSDC_PRINT("Get card status failed");
      return st.error;
    }
    uint32_t state = R1_CURRENT_STATE(st.resp[0]);
    MSDC_PRINT("check card state<%d>\n", state);
    if (state == CARD_DATA || state == CARD_RCV) {
      MSDC_PRINT("state<%d> need cmd12 to stop\n", state);
      mmc_command stop = {};
      stop.opcode = MMC_CMD_STOP_TRANSMISSION;
      stop.rsptyp = RESP_R1B;
      stop.timeout = CMD_TIMEOUT;
      if (msdc_do_command(host, &stop)) return stop.error;
      continue;
    }
    if (state == CARD_TRAN) return MMC_ERR_NONE;
    MSDC_PRINT("state<%d> ??? \n", state);
    return MMC_ERR_FAILED;
  }
  return MMC_ERR_FAILED;
}

// ---- Tuning ---------------------------------------------------------------------------------------
int msdc_tune_cmdrsp(msdc_host* host, mmc_command* cmd) {
  // Repeats the command with other sampling settings until one gives a good response, and leaves
  // that setting in place for later commands. The sampling edge and the 32 delays form one ring of
  // 64 points; above 100 MHz the latch select and the response turnaround are varied as well. At
  // most 63 tries are made on slower clocks and 4,095 on faster ones.
  uint32_t app = host->app_cmd, app_arg = host->app_cmd_arg;
  bool wide = host->cur_clk > 100000000;
  uint32_t rspl0 = (msdc_readl(host, OFFSET_MSDC_IOCON) & MSDC_IOCON_RSPL) ? 1 : 0;
  uint32_t dly0 = get_field(host, OFFSET_PAD_TUNE, PAD_TUNE_CMDRRDLY, PAD_TUNE_CMDRRDLY_SHIFT);
  uint32_t c0 = rspl0 * 32 + dly0;
  uint32_t lat_n = wide ? 8 : 1, ta_n = wide ? 8 : 1;
  uint32_t lat0 = get_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                            PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT);
  uint32_t ta0 = msdc_readl(host, OFFSET_PATCH_BIT1) & PATCH_BIT1_CMD_RSP_TA_CNTR;
  uint32_t count = 0;
  for (uint32_t li = 0; li < lat_n; ++li) {
    if (wide && li) {
      uint32_t lat = (lat0 + li) % 8;
      msdc_set_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                     PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT, lat);
    }
    for (uint32_t ti = 0; ti < ta_n; ++ti) {
      if (wide && ti) {
        uint32_t ta = (ta0 + ti) % 8;
        msdc_set_field(host, OFFSET_PATCH_BIT1, PATCH_BIT1_CMD_RSP_TA_CNTR, 0, ta);
      }
      for (uint32_t k = 1; k <= 64; ++k) {
        // The walk begins just after the present point and wraps round. From edge 0 and delay 30,
        // c0 is 30: k = 1 gives delay 31, k = 2 gives c = 32, which is edge 1 with delay 0, and k
        // = 34 returns to edge 0 with delay 0.
        uint32_t c = (c0 + k) % 64;
        if (k == 64 && !(wide && (li || ti))) break;  // the starting point failed already
        uint32_t rspl = c / 32, dly = c % 32;
        uint32_t iocon = msdc_readl(host, OFFSET_MSDC_IOCON) & ~MSDC_IOCON_RSPL;
        msdc_writel(host, OFFSET_MSDC_IOCON, iocon | (rspl ? MSDC_IOCON_RSPL : 0));
        msdc_set_field(host, OFFSET_PAD_TUNE, PAD_TUNE_CMDRRDLY, PAD_TUNE_CMDRRDLY_SHIFT, dly);
        ++count;
        int err = reissue(host, cmd, app, app_arg);
        bool pass = err == MMC_ERR_NONE;
        MSDC_PRINT("[SD%d] <TUNE_CMD><%d><%s> CMDRRDLY=%d, RSPL=%dh\n", host->id, count,
                   pass ? "PASS" : "FAIL", dly, rspl);
        if (wide) {
          MSDC_PRINT("[SD%d] <TUNE_CMD><%d><%s> CMD_RSP_TA_CNTR=%xh\n", host->id, count,
                     pass ? "PASS" : "FAIL",
                     msdc_readl(host, OFFSET_PATCH_BIT1) & PATCH_BIT1_CMD_RSP_TA_CNTR);
          MSDC_PRINT("[SD%d] <TUNE_CMD><%d><%s> INT_DAT_LATCH_CK_SEL=%xh\n", host->id, count,
                     pass ? "PASS" : "FAIL",
                     get_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                               PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT));
        }
        if (pass) return MMC_ERR_NONE;
        // Any error other than a bad CRC ends the search, because sampling is not its cause. The
        // registers keep the setting of the last try, here and when every try has failed.
        if (err != MMC_ERR_BADCRC) return err;
      }
    }
  }
  return MMC_ERR_CMDTUNEFAIL;
}

int msdc_tune_bread(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks) {
  // The number of repeats grows with the clock, as more settings take part above 100 MHz.
  uint32_t limit = host->cur_clk <= 100000000 ? 64
                   : host->clk_mode == MSDC_CKMOD_SRC ? 16384
                                                      : 2048;
  bool wide = host->cur_clk > 100000000;
  for (uint32_t step = 1; step <= limit; ++step) {
    uint32_t dcrc = msdc_readl(host, OFFSET_SDC_DATCRC_STS) & 0xFF;
    MSDC_PRINT("[SD%d] <TUNE_BREAD_%d><%s> DCRC=%xh\n", host->id, step, "FAIL", dcrc);
    bool wrapped = false;
    for (unsigned line = 0; line < 8; ++line) {
      if (!(dcrc & (1u << line))) continue;
      uint32_t d = get_rd_dly(host, line) + 1;
      if (d > DAT_RD_DLY_MASK) {
        d = 0;
        wrapped = true;
      }
      set_rd_dly(host, line, d);
    }
    // One line running past its largest delay is enough to switch the edge for all lines. The
    // lines that did not wrap keep the delay they had.
    if (wrapped) {
      // Every delay tried: the other sampling edge, and on fast clocks the
      // clock-edge delay and the latch select.
      uint32_t iocon = msdc_readl(host, OFFSET_MSDC_IOCON) ^ MSDC_IOCON_DSPL;
      msdc_writel(host, OFFSET_MSDC_IOCON, iocon);
      if (wide) {
        uint32_t cke = get_field(host, OFFSET_PAD_TUNE, PAD_TUNE_DATRRDLY, PAD_TUNE_DATRRDLY_SHIFT);
        msdc_set_field(host, OFFSET_PAD_TUNE, PAD_TUNE_DATRRDLY, PAD_TUNE_DATRRDLY_SHIFT,
                       (cke + 1) & 0x1F);
        uint32_t lat = get_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                                 PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT);
        msdc_set_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                       PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT, (lat + 1) & 7);
      }
      MSDC_PRINT("[SD%d] <TUNE_BREAD_%d><%s> INT_DAT_LATCH_CK_SEL=%xh, DSMPL=%xh\n", host->id,
                 step, "FAIL",
                 get_field(host, OFFSET_PATCH_BIT0, PATCH_BIT0_INT_DAT_LATCH_CK_SEL,
                           PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT),
                 (iocon & MSDC_IOCON_DSPL) ? 1 : 0);
    }
    bool data_err = false;
    // The complete read is repeated, command included, and writes dst from its start. A failure in
    // the data also runs the abort, so the next step begins with an empty FIFO and an idle card.
    int err = bread_with_abort(host, dst, src, nblks, &data_err);
    MSDC_PRINT("[SD%d] <TUNE_BREAD_%d><%s> DATRDDLY0=%xh, DATRDDLY1=%xh\n", host->id, step,
               err ? "FAIL" : "PASS", msdc_readl(host, OFFSET_DAT_RD_DLY0),
               msdc_readl(host, OFFSET_DAT_RD_DLY1));
    if (!err) return MMC_ERR_NONE;
    // Only another data CRC error justifies a further step; a command error or a timeout goes back
    // to the caller at once.
    if (!(data_err && err == MMC_ERR_BADCRC)) return err;
  }
  return MMC_ERR_READTUNEFAIL;
}

// ---- Register dump ----------------------------------------------------------------------------------
void msdc_dump_register(msdc_host* host) {
  static const struct {
    uint32_t off;
    const char* name;
  } regs[] = {
      {OFFSET_MSDC_CFG, "MSDC_CFG"},         {OFFSET_MSDC_IOCON, "MSDC_IOCON"},
      {OFFSET_MSDC_PS, "MSDC_PS"},           {OFFSET_MSDC_INT, "MSDC_INT"},
      {OFFSET_MSDC_INTEN, "MSDC_INTEN"},     {OFFSET_MSDC_FIFOCS, "MSDC_FIFOCS"},
      {OFFSET_MSDC_TXDATA, "MSDC_TXDATA"},   {OFFSET_MSDC_RXDATA, "MSDC_RXDATA"},
      {OFFSET_SDC_CFG, "SDC_CFG"},           {OFFSET_SDC_CMD, "SDC_CMD"},
      {OFFSET_SDC_ARG, "SDC_ARG"},           {OFFSET_SDC_STS, "SDC_STS"},
      {OFFSET_SDC_RESP0, "SDC_RESP0"},       {OFFSET_SDC_RESP1, "SDC_RESP1"},
      {OFFSET_SDC_RESP2, "SDC_RESP2"},       {OFFSET_SDC_RESP3, "SDC_RESP3"},
      {OFFSET_SDC_BLK_NUM, "SDC_BLK_NUM"},   {OFFSET_SDC_CSTS, "SDC_CSTS"},
      {OFFSET_SDC_CSTS_EN, "SDC_CSTS_EN"},   {OFFSET_SDC_DATCRC_STS, "SDC_DATCRC_STS"},
      {OFFSET_EMMC_CFG0, "EMMC_CFG0"},       {OFFSET_EMMC_CFG1, "EMMC_CFG1"},
      {OFFSET_EMMC_STS, "EMMC_STS"},         {OFFSET_EMMC_IOCON, "EMMC_IOCON"},
      {OFFSET_SDC_ACMD_RESP, "SDC_ACMD_RESP"}, {OFFSET_SDC_ACMD19_TRG, "SDC_ACMD19_TRG"},
      {OFFSET_SDC_ACMD19_STS, "SDC_ACMD19_STS"}, {OFFSET_DMA_SA, "DMA_SA"},
      {OFFSET_DMA_CA, "DMA_CA"},             {OFFSET_DMA_CTRL, "DMA_CTRL"},
      {OFFSET_DMA_CFG, "DMA_CFG"},           {OFFSET_SW_DBG_SEL, "SW_DBG_SEL"},
      {OFFSET_SW_DBG_OUT, "SW_DBG_OUT"},     {OFFSET_PATCH_BIT0, "PATCH_BIT0"},
      {OFFSET_PATCH_BIT1, "PATCH_BIT1"},     {OFFSET_PAD_TUNE, "PAD_TUNE"},
      {OFFSET_DAT_RD_DLY0, "DAT_RD_DLY0"},   {OFFSET_DAT_RD_DLY1, "DAT_RD_DLY1"},
      {OFFSET_HW_DBG_SEL, "HW_DBG_SEL"},     {OFFSET_MAIN_VER, "MAIN_VER"},
      {OFFSET_EMMC50_CFG0, "EMMC50_CFG0"},   {OFFSET_EMMC50_CFG1, "EMMC50_CFG1"},
      {OFFSET_EMMC50_CFG2, "EMMC50_CFG2"},   {OFFSET_EMMC50_CFG3, "EMMC50_CFG3"},
      {OFFSET_EMMC50_CFG4, "EMMC50_CFG4"},
  };
  for (const auto& r : regs) {
    // Reading the receive port takes a word out of the FIFO, as msdc_pio_read relies on, so a dump
    // must not touch the data ports. Pending interrupt bits survive the dump, since they are
    // cleared by writing and not by reading.
    if (r.off == OFFSET_MSDC_TXDATA || r.off == OFFSET_MSDC_RXDATA)
      MSDC_PRINT("Reg[%x] %-15s= not read\n", r.off, r.name);
    else
      MSDC_PRINT("Reg[%x] %-15s= 0x%x\n", r.off, r.name, msdc_readl(host, r.off));
  }
  // The clock, clock-gate and power-IC words lie outside the windows this
  // driver maps.
  MSDC_PRINT(" pll[0x1020925c][bit0~1 should be 0x1]=not read\n");
  MSDC_PRINT(" pll[0x10209250][bit0 should be 0x1]=not read\n");
  MSDC_PRINT(" mux[0x10000070][should be 0x02060301]=not read\n");
  MSDC_PRINT(" clk[0x10003018][bit13 for msdc0, bit14 for msdc1]=not read\n");
  MSDC_PRINT(" VEMC_EN[0x552][bit10 should be 1]=not read, VEMC_VOL[0x56a][bit6 should be 1]=not read\n");
  // The debug output shows one internal word at a time, chosen by the selector, so each of the 40
  // values needs a write before its read. The selector is the only register the dump changes, and
  // it is set to 0 at the end.
  for (uint32_t i = 0; i <= 39; ++i) {
    msdc_writel(host, OFFSET_SW_DBG_SEL, i);
    MSDC_PRINT("SW_DBG_SEL: write reg[%x] to 0x%x\n", OFFSET_SW_DBG_SEL, i);
    MSDC_PRINT("SW_DBG_OUT: read  reg[%x] to 0x%x\n", OFFSET_SW_DBG_OUT,
               msdc_readl(host, OFFSET_SW_DBG_OUT));
  }
  msdc_writel(host, OFFSET_SW_DBG_SEL, 0);
}
