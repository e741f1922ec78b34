// Host side of the MMC/SD layer: the SoC's MSDC memory-card controller
// driven through its register window (clock, bus width, read timeout,
// command issue and response collection, programmed I/O through the FIFO,
// sampling tuning after CRC errors, stop and abort).  One caller at a time
// per controller.  The SDC_CMD word and the tuning fields are described in
// this folder's README.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mmc_core.h"

// ---- Register window ---------------------------------------------------------------
enum : uint32_t {
  OFFSET_MSDC_CFG = 0x00,
  OFFSET_MSDC_IOCON = 0x04,
  OFFSET_MSDC_PS = 0x08,
  OFFSET_MSDC_INT = 0x0C,
  OFFSET_MSDC_INTEN = 0x10,
  OFFSET_MSDC_FIFOCS = 0x14,
  OFFSET_MSDC_TXDATA = 0x18,
  OFFSET_MSDC_RXDATA = 0x1C,
  OFFSET_SDC_CFG = 0x30,
  OFFSET_SDC_CMD = 0x34,
  OFFSET_SDC_ARG = 0x38,
  OFFSET_SDC_STS = 0x3C,
  OFFSET_SDC_RESP0 = 0x40,
  OFFSET_SDC_RESP1 = 0x44,
  OFFSET_SDC_RESP2 = 0x48,
  OFFSET_SDC_RESP3 = 0x4C,
  OFFSET_SDC_BLK_NUM = 0x50,
  OFFSET_SDC_CSTS = 0x58,
  OFFSET_SDC_CSTS_EN = 0x5C,
  OFFSET_SDC_DATCRC_STS = 0x60,
  OFFSET_EMMC_CFG0 = 0x70,
  OFFSET_EMMC_CFG1 = 0x74,
  OFFSET_EMMC_STS = 0x78,
  OFFSET_EMMC_IOCON = 0x7C,
  OFFSET_SDC_ACMD_RESP = 0x80,
  OFFSET_SDC_ACMD19_TRG = 0x84,
  OFFSET_SDC_ACMD19_STS = 0x88,
  OFFSET_DMA_SA = 0x90,
  OFFSET_DMA_CA = 0x94,
  OFFSET_DMA_CTRL = 0x98,
  OFFSET_DMA_CFG = 0x9C,
  OFFSET_SW_DBG_SEL = 0xA0,
  OFFSET_SW_DBG_OUT = 0xA4,
  OFFSET_PATCH_BIT0 = 0xB0,
  OFFSET_PATCH_BIT1 = 0xB4,
  OFFSET_PAD_TUNE = 0xEC,
  OFFSET_DAT_RD_DLY0 = 0xF0,
  OFFSET_DAT_RD_DLY1 = 0xF4,
  OFFSET_HW_DBG_SEL = 0xF8,
  OFFSET_MAIN_VER = 0x100,
  OFFSET_EMMC50_CFG0 = 0x208,
  OFFSET_EMMC50_CFG1 = 0x20C,
  OFFSET_EMMC50_CFG2 = 0x21C,
  OFFSET_EMMC50_CFG3 = 0x220,
  OFFSET_EMMC50_CFG4 = 0x224,
  MSDC_WINDOW_SIZE = 0x1000,
};

// MSDC_CFG
constexpr uint32_t MSDC_CFG_MODE = 1u << 0;    // card mode (SD/MMC)
constexpr uint32_t MSDC_CFG_CKPDN = 1u << 1;   // host clock kept running
constexpr uint32_t MSDC_CFG_RST = 1u << 2;     // controller reset, self-clearing
constexpr uint32_t MSDC_CFG_PIO = 1u << 3;     // programmed I/O
constexpr uint32_t MSDC_CFG_CKSTB = 1u << 7;   // clock stable
constexpr uint32_t MSDC_CFG_CKDIV_CKMOD = 0x1BFF00u;
constexpr unsigned MSDC_CFG_CKDIV_SHIFT = 8;   // divider, bits 8-15
constexpr unsigned MSDC_CFG_CKMOD_SHIFT = 16;  // mode, bits 16-17
constexpr uint32_t MSDC_CFG_CKMOD = 3u << 16;
// Clock modes.
constexpr uint32_t MSDC_CKMOD_DIV = 0;     // divided (divider 0: half the source)
constexpr uint32_t MSDC_CKMOD_SRC = 1;     // the source undivided
constexpr uint32_t MSDC_CKMOD_DDR = 2;     // dual data rate

// MSDC_IOCON
constexpr uint32_t MSDC_IOCON_RSPL = 1u << 1;    // response latch edge
constexpr uint32_t MSDC_IOCON_DSPL = 1u << 2;    // data latch edge
constexpr uint32_t MSDC_IOCON_DDLSEL = 1u << 3;  // data sampling choice

constexpr uint32_t MSDC_PS_DAT0 = 1u << 16;

// MSDC_FIFOCS
constexpr uint32_t MSDC_FIFOCS_RXCNT = 0xFFu;
constexpr uint32_t MSDC_FIFOCS_TXCNT = 0xFFu << 16;
constexpr uint32_t MSDC_FIFOCS_CLR = 1u << 31;
constexpr uint32_t MSDC_FIFO_SZ = 128;

// MSDC_INT
constexpr uint32_t MSDC_INT_ACMDRDY = 0x8;
constexpr uint32_t MSDC_INT_ACMDTMO = 0x10;
constexpr uint32_t MSDC_INT_ACMDCRCERR = 0x20;
constexpr uint32_t MSDC_INT_CMDRDY = 0x100;
constexpr uint32_t MSDC_INT_CMDTMO = 0x200;
constexpr uint32_t MSDC_INT_RSPCRCERR = 0x400;
constexpr uint32_t MSDC_INT_XFER_COMPL = 0x1000;
constexpr uint32_t MSDC_INT_DATTMO = 0x4000;
constexpr uint32_t MSDC_INT_DATCRCERR = 0x8000;
constexpr uint32_t MSDC_INT_ACMD19_DONE = 0x10000;
constexpr uint32_t MSDC_INT_MMCIRQ = 0x1;
constexpr uint32_t MSDC_INTEN_DEFAULT = 0x1FF7B;
constexpr uint32_t MSDC_INT_CMD_MASK = 0x10738;

// SDC_CFG
constexpr unsigned SDC_CFG_BUSWIDTH_SHIFT = 16;
constexpr uint32_t SDC_CFG_BUSWIDTH = 3u << 16;
constexpr uint32_t SDC_CFG_SDIO = 1u << 19;
constexpr uint32_t SDC_CFG_SDIOIDE = 1u << 20;
constexpr unsigned SDC_CFG_DTOC_SHIFT = 24;
constexpr uint32_t SDC_CFG_DTOC = 0xFFu << 24;

constexpr uint32_t SDC_STS_SDCBUSY = 1u << 0;
constexpr uint32_t SDC_STS_CMDBUSY = 1u << 1;

constexpr uint32_t EMMC_CFG0_BIT15 = 1u << 15;
constexpr uint32_t MSDC_PB0_EDGE = 1u << 30;  // PATCH_BIT0 sampling edge choice

// Tuning fields.
constexpr unsigned PAD_TUNE_CMDRRDLY_SHIFT = 16;  // 5 bits
constexpr uint32_t PAD_TUNE_CMDRRDLY = 0x1Fu << 16;
constexpr unsigned PAD_TUNE_DATRRDLY_SHIFT = 8;   // 5 bits, the clock-edge delay
constexpr uint32_t PAD_TUNE_DATRRDLY = 0x1Fu << 8;
constexpr uint32_t PATCH_BIT1_CMD_RSP_TA_CNTR = 0x7u;  // bits 0-2
constexpr unsigned PATCH_BIT0_INT_DAT_LATCH_CK_SEL_SHIFT = 7;  // bits 7-9
constexpr uint32_t PATCH_BIT0_INT_DAT_LATCH_CK_SEL = 0x7u << 7;
// Read delay of data line n: 5 bits at 8 * (n % 4) of DAT_RD_DLY0 (lines
// 0-3) or DAT_RD_DLY1 (lines 4-7).
constexpr uint32_t DAT_RD_DLY_MASK = 0x1F;

// ---- SDC_CMD word --------------------------------------------------------------------
constexpr unsigned SDC_CMD_RSPTYP_SHIFT = 7;
constexpr unsigned SDC_CMD_BLKLEN_SHIFT = 16;
constexpr uint32_t SDC_CMD_SINGLE_READ = 0x800;
constexpr uint32_t SDC_CMD_MULTI_READ = 0x1000;
constexpr uint32_t SDC_CMD_SINGLE_WRITE = 0x2800;
constexpr uint32_t SDC_CMD_MULTI_WRITE = 0x3000;
constexpr uint32_t SDC_CMD_STREAM_READ = 0x1800;
constexpr uint32_t SDC_CMD_STREAM_WRITE = 0x3800;
constexpr uint32_t SDC_CMD_STOP = 0x4000;
constexpr uint32_t SDC_CMD_GOIRQ = 0x8000;
constexpr uint32_t SDC_CMD_AUTO_CMD12 = 0x10000000;
constexpr uint32_t SDC_CMD_AUTO_CMD23 = 0x20000000;
constexpr uint32_t SDC_CMD_VOLSWTH = 0x40000000;

// Auto-stop choice of a host.
enum : uint32_t { MSDC_AUTOCMD_NONE = 0, MSDC_AUTOCMD12 = 1, MSDC_AUTOCMD23 = 2 };

// ---- Host record -----------------------------------------------------------------------
constexpr uint32_t MSDC_MAX_HOSTS = 4;
constexpr uint32_t MSDC_SRC_CLK = 200000000;
constexpr uint32_t MSDC_MIN_CLK = 260000;
constexpr uint32_t MSDC_MAX_CLK = 100000000;
constexpr uint32_t MSDC_MAX_BLKS = 256;
constexpr uint32_t MSDC_OCR_AVAIL = 0x00FF8000;  // 2.7 V to 3.6 V

// Capability flags.
constexpr uint32_t MMC_CAP_4_BIT_DATA = 1u << 0;
constexpr uint32_t MMC_CAP_8_BIT_DATA = 1u << 1;
constexpr uint32_t MMC_CAP_SD_HIGHSPEED = 1u << 2;
constexpr uint32_t MMC_CAP_MMC_HIGHSPEED = 1u << 3;
constexpr uint32_t MMC_CAP_DDR = 1u << 4;
constexpr uint32_t MMC_CAP_AUTO_STOP = 1u << 5;

struct msdc_host;
typedef int (*msdc_bread_fn)(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks);
typedef int (*msdc_bwrite_fn)(msdc_host* host, uint32_t dst, const uint8_t* src, uint32_t nblks);
typedef int (*msdc_noop_fn)(msdc_host* host);

struct msdc_host {
  uint32_t id;
  uintptr_t base;        // register window (0: not mapped)
  uint32_t src_clk;      // 200 MHz
  uint32_t f_min;        // 260 kHz
  uint32_t f_max;        // 100 MHz
  uint32_t cur_clk;      // clock the card runs at (Hz)
  uint32_t req_clk;      // last clock asked for (Hz)
  uint32_t clk_mode;     // MSDC_CKMOD_*
  uint32_t ddr;          // dual data rate in use
  uint32_t blklen;       // current block length
  uint32_t max_blks;     // 256 blocks per request
  uint32_t caps;         // MMC_CAP_*
  uint32_t ocr_avail;    // voltages the host offers
  uint32_t autocmd;      // MSDC_AUTOCMD_*
  uint32_t bus_width;    // 1, 4 or 8
  uint32_t timeout_ns;   // read data timeout
  uint32_t timeout_clks;
  mmc_card* card;
  msdc_bread_fn blk_read;
  msdc_bwrite_fn blk_write;
  // Operations of the record that do nothing on this controller.
  msdc_noop_fn card_detect;
  msdc_noop_fn hw_reset;
  msdc_noop_fn set_power;
  msdc_noop_fn switch_voltage;
  uint32_t app_cmd;      // the last command was APP_CMD
  uint32_t app_cmd_arg;
  uint32_t dat_crc_cnt;  // data CRC errors seen
  uint32_t cmd_crc_cnt;  // response CRC errors seen
};

// ---- Board configuration -----------------------------------------------------------------
struct msdc_board {
  uint32_t caps;           // MMC_CAP_* of the board's wiring (bus widths 4 and 8)
  uint8_t clk_drv, cmd_drv, dat_drv;  // pad drive strengths
  uint8_t cmd_pull, dat_pull;         // pull settings while powered (MSDC_PIN_*)
  uint8_t rsp_edge, dat_edge;         // response and data sampling edges
  uint8_t pb0_edge;                   // PATCH_BIT0 bit 30
  // The vendor block of command 50 (19 bytes); `vendor_len` 0 when the
  // board has none.
  uint8_t vendor_len;
  uint8_t vendor[19];
};
// Pin modes.
enum : uint32_t { MSDC_PIN_NONE = 0, MSDC_PIN_DOWN = 1, MSDC_PIN_UP = 2, MSDC_PIN_KEEP = 3 };
// Registers of a controller's pads in the pin controller "NWL3410_GPIO".
constexpr uint32_t msdc_gpio_drv_off(uint32_t id) { return 0x100 + id * 0x20; }
constexpr uint32_t msdc_gpio_pull_off(uint32_t id) { return 0x104 + id * 0x20; }
constexpr uint32_t MSDC_GPIO_WINDOW_SIZE = 0x1000;

// The board in use (the driver's constant table unless replaced).
const msdc_board* msdc_board_config(uint32_t id);
void msdc_set_board(const msdc_board* board);  // null: the driver's own table

// ---- Globals ---------------------------------------------------------------------------------
extern msdc_host g_msdc_host[MSDC_MAX_HOSTS];
extern uintptr_t g_msdc_gpio_base;
void msdc_reset_state();

// ---- Operations ---------------------------------------------------------------------------------
int msdc_init(uint32_t id, msdc_host* host);
// Clock: returns 0, or 1 when the clock never became stable.
int msdc_config_clock(msdc_host* host, uint32_t ddr, uint32_t hz);
void msdc_set_timeout(msdc_host* host, uint32_t ns, uint32_t clks);
void msdc_config_bus(msdc_host* host, uint32_t width);
void msdc_set_blklen(msdc_host* host, uint32_t blklen);
void msdc_set_blknum(msdc_host* host, uint32_t blknum);
uint32_t msdc_cmd_rawcmd(msdc_host* host, const mmc_command* cmd);
// Issues one command and collects its response; a response CRC error runs
// the command tuning.
int msdc_cmd(msdc_host* host, mmc_command* cmd);
int msdc_pio_read(msdc_host* host, uint8_t* buf, uint32_t size);
int msdc_pio_write(msdc_host* host, const uint8_t* buf, uint32_t size);
int msdc_pio_bread(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks);
int msdc_pio_bwrite(msdc_host* host, uint32_t dst, const uint8_t* src, uint32_t nblks);
int msdc_abort_handler(msdc_host* host, int abort_card);
int msdc_reset(msdc_host* host);
int msdc_clr_fifo(msdc_host* host);
int msdc_tune_cmdrsp(msdc_host* host, mmc_command* cmd);
int msdc_tune_bread(msdc_host* host, uint8_t* dst, uint32_t src, uint32_t nblks);
void msdc_dump_register(msdc_host* host);

// Register accessors (every write is followed by a barrier).
uint32_t msdc_readl(msdc_host* host, uint32_t off);
void msdc_writel(msdc_host* host, uint32_t off, uint32_t value);
