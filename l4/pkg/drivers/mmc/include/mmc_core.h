// MMC and SD card layer of the storage server: command and card records,
// the status codes shared with the host controller driver (msdc.h), card
// identification, block transfers, erase, EXT_CSD switches, write
// protection and card information.  The layer is registered in the small
// driver registry of mmc_drv.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Status codes ------------------------------------------------------------------
enum : int {
  MMC_ERR_NONE = 0,
  MMC_ERR_TIMEOUT = 1,
  MMC_ERR_BADCRC = 2,
  MMC_ERR_FAILED = 4,         // refused or not supported by the card
  MMC_ERR_INVALID = 5,        // bad argument, not supported, state error
  MMC_ERR_CMDTUNEFAIL = 6,
  MMC_ERR_READTUNEFAIL = 7,
  MMC_ERR_WRITETUNEFAIL = 8,
  MMC_ERR_DAT_RETRY = 10,     // data error, retry with tuning
  MMC_ERR_ACMD_RETRY = 12,    // auto-command error, retry with tuning
};

// ---- Response formats (the code in the SDC_CMD word) --------------------------------
enum : uint32_t {
  RESP_NONE = 0,
  RESP_R1 = 1,
  RESP_R2 = 2,
  RESP_R3 = 3,
  RESP_R4 = 4,
  RESP_R5 = 5,
  RESP_R6 = 6,
  RESP_R7 = 7,
  RESP_R1B = 8,
};

// ---- Opcodes ------------------------------------------------------------------------------
constexpr uint32_t MMC_CMD_SD_FLAG = 0x80;    // the SD meaning of a number
constexpr uint32_t MMC_CMD_APP_FLAG = 0x100;  // an application command (after APP_CMD)
constexpr uint32_t MMC_CMD_NUM_MASK = 0x3F;

constexpr uint32_t MMC_CMD_GO_IDLE_STATE = 0;
constexpr uint32_t MMC_CMD_SEND_OP_COND = 1;
constexpr uint32_t MMC_CMD_ALL_SEND_CID = 2;
constexpr uint32_t MMC_CMD_SET_RELATIVE_ADDR = 3;
constexpr uint32_t MMC_CMD_SWITCH = 6;
constexpr uint32_t MMC_CMD_SELECT_CARD = 7;
constexpr uint32_t MMC_CMD_SEND_EXT_CSD = 8;
constexpr uint32_t MMC_CMD_SEND_CSD = 9;
constexpr uint32_t MMC_CMD_READ_DAT_UNTIL_STOP = 11;
constexpr uint32_t MMC_CMD_STOP_TRANSMISSION = 12;
constexpr uint32_t MMC_CMD_SEND_STATUS = 13;
constexpr uint32_t MMC_CMD_SET_BLOCKLEN = 16;
constexpr uint32_t MMC_CMD_READ_SINGLE_BLOCK = 17;
constexpr uint32_t MMC_CMD_READ_MULTIPLE_BLOCK = 18;
constexpr uint32_t MMC_CMD_WRITE_DAT_UNTIL_STOP = 20;
constexpr uint32_t MMC_CMD21 = 21;
constexpr uint32_t MMC_CMD_SET_BLOCK_COUNT = 23;
constexpr uint32_t MMC_CMD_WRITE_BLOCK = 24;
constexpr uint32_t MMC_CMD_WRITE_MULTIPLE_BLOCK = 25;
constexpr uint32_t MMC_CMD_SET_WRITE_PROT = 28;
constexpr uint32_t MMC_CMD_CLR_WRITE_PROT = 29;
constexpr uint32_t MMC_CMD_SEND_WRITE_PROT = 30;
constexpr uint32_t MMC_CMD_SEND_WRITE_PROT_TYPE = 31;
constexpr uint32_t MMC_CMD_ERASE_WR_BLK_START = 32;
constexpr uint32_t MMC_CMD_ERASE_WR_BLK_END = 33;
constexpr uint32_t MMC_CMD_ERASE_GROUP_START = 35;
constexpr uint32_t MMC_CMD_ERASE_GROUP_END = 36;
constexpr uint32_t MMC_CMD_ERASE = 38;
constexpr uint32_t MMC_CMD_GO_IRQ_STATE = 40;
constexpr uint32_t MMC_CMD50 = 50;
constexpr uint32_t MMC_CMD_APP_CMD = 55;

constexpr uint32_t SD_CMD_SWITCH = 6 | MMC_CMD_SD_FLAG;
constexpr uint32_t SD_CMD_SEND_IF_COND = 8 | MMC_CMD_SD_FLAG;
constexpr uint32_t SD_CMD_VOL_SWITCH = 11 | MMC_CMD_SD_FLAG;
constexpr uint32_t SD_CMD_SEND_TUNING_BLOCK = 19 | MMC_CMD_SD_FLAG;
constexpr uint32_t SD_IO_RW_DIRECT = 52 | MMC_CMD_SD_FLAG;
constexpr uint32_t SD_IO_RW_EXTENDED = 53 | MMC_CMD_SD_FLAG;

constexpr uint32_t SD_ACMD_SET_BUSWIDTH = 6 | MMC_CMD_APP_FLAG;
constexpr uint32_t SD_ACMD_SEND_OP_COND = 41 | MMC_CMD_APP_FLAG;
constexpr uint32_t SD_ACMD_SET_CLR_CD = 42 | MMC_CMD_APP_FLAG;
constexpr uint32_t SD_ACMD_SEND_SCR = 51 | MMC_CMD_APP_FLAG;

// Timeouts (ms).
constexpr uint32_t CMD_TIMEOUT = 100;
constexpr uint32_t CSD_TIMEOUT = 10000;

// Card status word.
constexpr uint32_t R1_SWITCH_ERROR = 1u << 7;
constexpr uint32_t R1_READY_FOR_DATA = 1u << 8;
constexpr uint32_t R1_APP_CMD = 1u << 5;
constexpr uint32_t R1_CURRENT_STATE(uint32_t s) { return (s >> 9) & 0xF; }
enum : uint32_t {
  CARD_IDLE = 0, CARD_READY = 1, CARD_IDENT = 2, CARD_STBY = 3, CARD_TRAN = 4,
  CARD_DATA = 5, CARD_RCV = 6, CARD_PRG = 7, CARD_DIS = 8,
};

// OCR
constexpr uint32_t MMC_OCR_HCS = 1u << 30;
constexpr uint32_t MMC_OCR_READY = 1u << 31;

// Command classes (CSD CCC bits).
constexpr uint32_t CCC_ERASE = 1u << 5;
constexpr uint32_t CCC_WRITE_PROT = 1u << 6;
constexpr uint32_t CCC_SWITCH = 1u << 10;

// EXT_CSD bytes.
enum : uint32_t {
  EXT_CSD_ENH_START_ADDR = 136,     // 4 bytes
  EXT_CSD_ENH_SIZE_MULT = 140,      // 3 bytes
  EXT_CSD_GP_SIZE_MULT = 143,       // 4 x 3 bytes
  EXT_CSD_PART_SET_COMPL = 155,
  EXT_CSD_PART_ATTR = 156,
  EXT_CSD_ERASE_GRP_DEF = 175,
  EXT_CSD_BOOT_BUS_WIDTH = 177,
  EXT_CSD_PART_CFG = 179,
  EXT_CSD_BUS_WIDTH = 183,
  EXT_CSD_HS_TIMING = 185,
  EXT_CSD_REV = 192,
  EXT_CSD_CARD_TYPE = 196,
  EXT_CSD_SEC_CNT = 212,            // 4 bytes, little-endian
  EXT_CSD_HC_WP_GPR_SIZE = 221,
  EXT_CSD_HC_ERASE_GRP_SIZE = 224,
  EXT_CSD_SEC_FEATURE_SUPPORT = 231,
};
constexpr uint32_t EXT_CSD_CMD_SET_NORMAL = 0;
constexpr uint32_t MMC_SWITCH_MODE_WRITE_BYTE = 3;
constexpr uint32_t EXT_CSD_BUS_WIDTH_8 = 2;
constexpr uint32_t EXT_CSD_BUS_WIDTH_8_DDR = 6;
// SEC_FEATURE_SUPPORT bits and the ERASE arguments they allow.
constexpr uint32_t EXT_CSD_SEC_ER_EN = 1u << 0;
constexpr uint32_t EXT_CSD_SEC_GB_CL_EN = 1u << 4;
constexpr uint32_t MMC_ERASE_SECURE = 0x80000000u;
constexpr uint32_t MMC_ERASE_TRIM = 0x00000001u;

// ---- Records ---------------------------------------------------------------------------------
struct mmc_command {
  uint32_t opcode;
  uint32_t arg;
  uint32_t rsptyp;
  uint32_t resp[4];
  uint32_t timeout;  // ms
  uint32_t retries;
  int error;
};

struct mmc_cid {
  uint32_t manfid;
  uint32_t oemid;
  char prod_name[8];
  uint32_t hwrev, fwrev;  // revision
  uint32_t serial;
  uint32_t month, year;
};

struct mmc_csd {
  uint32_t csd_struct;
  uint32_t mmca_vsn;
  uint32_t max_dtr;     // Hz, from the transfer speed
  uint32_t read_blkbits;
  uint32_t c_size;
  uint32_t c_size_mult;
  uint32_t cmdclass;
  uint32_t erase_grp_size, erase_grp_mult;  // MMC
  uint32_t erase_blk_en, sector_size;       // SD
  uint32_t wp_grp_size;
  uint32_t perm_wp, tmp_wp;
};

// SD switch results.
struct sd_switch_caps {
  uint32_t hs_max_dtr;  // 25 or 50 MHz
  uint32_t ddr;         // DDR50 offered
};

enum : uint32_t { MMC_TYPE_MMC = 1, MMC_TYPE_SD = 2 };
// Card state flags.
constexpr uint32_t MMC_STATE_BLKADDR = 1u << 0;
constexpr uint32_t MMC_STATE_HIGHSPEED = 1u << 1;
constexpr uint32_t MMC_STATE_DDR = 1u << 2;      // the card offers DDR
constexpr uint32_t MMC_STATE_DDR_BUS = 1u << 3;  // the bus runs at dual data rate
constexpr uint32_t MMC_STATE_READONLY = 1u << 4;
constexpr uint32_t MMC_STATE_SD_V2 = 1u << 5;

struct msdc_host;
struct mmc_card {
  msdc_host* host;
  uint64_t nblks;     // capacity in 512-byte blocks
  uint32_t blklen;    // 512
  uint32_t maxhz;
  uint32_t rca;
  uint32_t type;      // MMC_TYPE_*
  uint32_t state;     // MMC_STATE_*
  uint32_t ocr;
  uint32_t raw_cid[4];
  mmc_cid cid;
  uint32_t raw_csd[4];
  mmc_csd csd;
  uint8_t raw_ext_csd[512];
  sd_switch_caps sw_caps;
  uint32_t initialized;
};

// Information record of get info.
struct mmc_info {
  uint32_t type;       // kind of device: 1
  uint32_t host_id;
  uint32_t clk;        // host clock (Hz)
  uint32_t bus_width;
  uint32_t ddr;
  mmc_cid cid;
  mmc_csd csd;
  uint64_t capacity;   // bytes
};

// Buffer record of the block operations: the second word is the data address.
struct mmc_buffer {
  uint32_t size;
  void* data;
};

extern mmc_card g_mmc_card[4];

// ---- Operations ---------------------------------------------------------------------------------
int mmc_enable(void);
int mmc_init(uint32_t id);
int mmc_init_card(msdc_host* host, mmc_card* card);
int mmc_init_mem_card(msdc_host* host, mmc_card* card, uint32_t ocr);
int mmc_decode_csd(mmc_card* card);
int mmc_decode_cid(mmc_card* card);
// Issues a command on the card's host (application commands after APP_CMD).
int mmc_cmd(msdc_host* host, mmc_command* cmd);
int mmc_send_status(msdc_host* host, mmc_card* card, uint32_t* status);
// Polls SEND_STATUS until the card is ready for data and out of the
// programming state; 1 after `timeout_ms`.
int mmc_wait_ready(msdc_host* host, mmc_card* card, uint32_t timeout_ms);
int mmc_set_clock(msdc_host* host, uint32_t ddr, uint32_t hz);
int mmc_read_ext_csd(msdc_host* host, mmc_card* card);

int mmc_block_read(uint32_t id, uint64_t start, uint32_t blkcnt, uint8_t* dst);
int mmc_block_write(uint32_t id, uint64_t start, uint32_t blkcnt, const uint8_t* src);
int mmc_dev_bread(mmc_card* card, uint32_t blknr, uint32_t blkcnt, uint8_t* dst);
int mmc_dev_bwrite(mmc_card* card, uint32_t blknr, uint32_t blkcnt, const uint8_t* src);

int mmc_erase_start(mmc_card* card, uint64_t addr);
int mmc_erase_end(mmc_card* card, uint64_t addr);
int mmc_erase(mmc_card* card, uint32_t arg);
uint64_t mmc_erase_unit(mmc_card* card);  // bytes

int mmc_switch(msdc_host* host, mmc_card* card, uint8_t set, uint8_t index, uint8_t value);
int mmc_switch_verify(msdc_host* host, mmc_card* card, uint8_t set, uint8_t index, uint8_t value);
int mmc_set_erase_grp_def(mmc_card* card, uint8_t enable);
int mmc_set_boot_bus(mmc_card* card, uint8_t value);
int mmc_set_part_config(mmc_card* card, uint8_t value);
int mmc_set_part_attr(mmc_card* card, uint8_t value);
int mmc_set_part_setting_completed(mmc_card* card);
int mmc_set_enh_area(mmc_card* card, uint32_t start, uint32_t size);
int mmc_set_gp_size(mmc_card* card, uint32_t part, uint64_t bytes);

int mmc_set_write_prot(mmc_card* card, uint32_t addr);
int mmc_clr_write_prot(mmc_card* card, uint32_t addr);
int mmc_send_write_prot(mmc_card* card, uint32_t addr, uint32_t* bits);
int mmc_send_write_prot_type(mmc_card* card, uint32_t addr, uint8_t type[8]);

int mmc_get_sandisk_fwid(mmc_card* card, uint8_t* buf);  // 512 bytes
int get_mmc_info(mmc_info* info);

void mmc_core_reset_state();
