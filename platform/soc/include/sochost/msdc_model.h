// Models of the SoC's memory-card controllers "NWL3410_MMC0" to
// "NWL3410_MMC3", the card behind a controller and the pin controller
// "NWL3410_GPIO".
//
// The controller decodes the SDC_CMD word by its own copy of the field
// table (bits 0-5 opcode, 7-10 response format, 11-12 data kind, 13 write,
// 14 stop, 15 GO_IRQ, 16-27 block length, 28 auto CMD12, 29 auto CMD23,
// 30 voltage switch), answers in SDC_RESP0..3 and SDC_ACMD_RESP and moves
// data through a 128-byte FIFO in each direction, which it fills and drains
// in random chunks as registers are read.  MSDC_INT is write-1-to-clear; the
// reset and FIFO-clear bits clear themselves; clock-stable follows a write
// of the clock field; SDC_STS shows busy; MSDC_PS bit 16 shows data line 0;
// SDC_DATCRC_STS names the lines that failed.
//
// Sampling: a response with a CRC fails while PAD_TUNE CMDRRDLY (bits
// 16-20) lies outside the command window, read data fails while a line's
// read delay (5 bits at 8 * (line % 4) of DAT_RD_DLY0 for lines 0-3,
// DAT_RD_DLY1 for 4-7) lies outside that line's window.  A command whose
// response fails its CRC is not carried out by the card.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <deque>
#include <vector>

#include "l4host/host.h"

namespace sochost {

constexpr uint32_t kMsdcPhys[4] = {0x11230000u, 0x11240000u, 0x11250000u, 0x11260000u};
constexpr uint32_t kMsdcWindow = 0x1000;
constexpr uint32_t kGpioPhys = 0x10005000u;
constexpr uint32_t kGpioWindow = 0x1000;

// Writes `size` bits of `value` at bit `start` of a 128-bit register held
// as four words, word 0 holding bits 127..96.
void reg128_put(uint32_t w[4], unsigned start, unsigned size, uint32_t value);

struct CardConfig {
  bool sd = false;
  uint32_t ocr = 0;          // the card's OCR without the ready bit
  uint32_t cid[4] = {};
  uint32_t csd[4] = {};
  std::array<uint8_t, 512> ext_csd{};
  std::array<uint8_t, 64> switch_status{};  // SD: answer of a check-mode switch
  bool sd_grant_hs = true;   // SD: a set-mode switch to high speed is granted
  int32_t if_cond_echo = -1; // SD: the byte SEND_IF_COND echoes (-1: the host's)
  uint16_t sd_rca = 0x1234;
  uint64_t user_blocks = 0;  // blocks of 512 bytes of the user area
  bool block_addressing = true;
  uint32_t op_cond_busy = 2;     // op-cond polls answered busy
  uint32_t program_polls = 2;    // status polls or line reads a programming step takes
  std::array<uint8_t, 19> vendor_key{};  // command 50's block that unlocks command 21
  std::array<uint8_t, 512> vendor_answer{};
};

// An eMMC with 8-bit DDR at 52 MHz, EXT_CSD sector count `sectors`.
CardConfig ddr_emmc(uint32_t sectors = 0x00E90000u);
// An eMMC whose CSD SPEC_VERS is 3 (no EXT_CSD), byte-addressed, 1 GiB.
CardConfig emmc_v3();
// An SDHC card of `blocks` blocks (CSD version 2).
CardConfig sdhc(uint32_t blocks = 0x00EE0000u);

// The card: identification states, registers, status word, user area.
class CardModel {
 public:
  explicit CardModel(CardConfig c);

  struct Answer {
    bool responds = false;
    uint32_t r[4] = {};       // R2: words for SDC_RESP3..0; else r[0]
    bool data = false;        // the command starts a data phase the card accepts
  };
  Answer command(uint32_t op, uint32_t arg);
  // Data of the current read phase, `len` bytes.
  std::vector<uint8_t> read_data(uint32_t len);
  // Data of the current write phase; false when refused.
  bool write_data(const std::vector<uint8_t>& bytes, bool multi);
  // Ends a data phase with a CRC failure: the card stays in its state.
  void data_crc_failed(bool read, bool multi);
  void read_done(bool multi);

  // One read of data line 0: false (low) while programming.
  bool dat0_high();
  void set_stuck_busy(bool on);

  uint32_t state() const { return state_; }
  const std::array<uint8_t, 512>& ext_csd() const { return cfg_.ext_csd; }
  CardConfig& config() { return cfg_; }
  std::vector<uint8_t> block(uint64_t n) const;
  void set_block(uint64_t n, const std::vector<uint8_t>& b);
  uint64_t erased_from() const { return erased_from_; }
  uint64_t erased_to() const { return erased_to_; }
  uint32_t erase_arg() const { return erase_arg_; }
  const std::set<uint32_t>& write_protected() const { return wp_; }

 private:
  uint32_t status(bool app = false);
  void start_busy();
  void tick_busy();
  uint64_t block_of(uint32_t arg) const;

  CardConfig cfg_;
  uint32_t state_ = 0;
  uint32_t rca_ = 0;
  bool app_ = false;
  uint32_t op_polls_ = 0;
  bool ready_ = false;
  uint32_t err_bits_ = 0;
  uint32_t busy_ = 0;
  bool stuck_busy_ = false;
  std::map<uint64_t, std::array<uint8_t, 512>> blocks_;
  std::set<uint32_t> wp_;
  // Current data phase.
  uint32_t data_op_ = 0;
  uint64_t data_block_ = 0;
  uint32_t switch_arg_ = 0;
  uint32_t erase_start_ = 0, erase_end_ = 0;
  uint64_t erased_from_ = 0, erased_to_ = 0;
  uint32_t erase_arg_ = 0;
  std::array<uint8_t, 512> vendor_got_{};
};

class MsdcModel : public l4host::DeviceModel {
 public:
  explicit MsdcModel(std::shared_ptr<CardModel> card = nullptr, uint64_t seed = 1);

  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

  // Puts another card (or none) behind the controller and brings the
  // controller back to its power-on state (faults stay armed).
  void set_card(std::shared_ptr<CardModel> card);

  // ---- Faults ----
  void set_cmd_window(uint32_t lo, uint32_t hi);
  void set_read_window(unsigned line, uint32_t lo, uint32_t hi);
  void set_cmd_timeout(uint32_t opcode, bool on);  // the card never answers this opcode
  void set_data_timeouts(uint32_t count);          // the next data phases time out
  void set_write_crc_errors(uint32_t count);       // the next writes fail their CRC
  void set_reset_stuck(bool on);
  void set_fifo_clear_stuck(bool on);
  void set_clock_never_stable(bool on);
  void set_controller_busy(bool on);

  // ---- What the driver did ----
  struct Cmd {
    uint32_t raw, arg;
  };
  std::vector<Cmd> commands() const;
  void clear_commands();
  // The clock field as last written: mode (bits 16-17) and divider (8-15).
  uint32_t clock_mode() const;
  uint32_t clock_div() const;
  uint32_t reg(uint32_t offset) const;  // stored value, no side effects
  std::shared_ptr<CardModel> card() const { return card_; }

 private:
  void pump();
  void execute(uint32_t raw);
  void finish_read();
  void finish_write();
  void reset_locked();
  uint32_t lines() const;

  mutable std::mutex m_;
  std::shared_ptr<CardModel> card_;
  std::mt19937 rng_;
  std::vector<uint32_t> regs_ = std::vector<uint32_t>(kMsdcWindow / 4, 0);
  uint32_t int_ = 0;
  bool clock_stable_ = false;
  std::deque<uint8_t> rx_pending_, rx_fifo_, tx_fifo_;
  std::vector<uint8_t> tx_got_;
  bool reading_ = false, writing_ = false, multi_ = false;
  uint32_t auto_ = 0;
  uint32_t write_len_ = 0;
  uint32_t cmd_lo_ = 0, cmd_hi_ = 31;
  std::array<uint32_t, 8> rd_lo_{}, rd_hi_{31, 31, 31, 31, 31, 31, 31, 31};
  std::set<uint32_t> cmd_timeout_;
  uint32_t data_timeouts_ = 0, write_crc_ = 0;
  bool reset_stuck_ = false, fifo_stuck_ = false, clock_never_ = false, busy_ = false;
  std::vector<Cmd> cmds_;
};

// The pin controller: stored registers.
class GpioModel : public l4host::DeviceModel {
 public:
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;
  uint32_t reg(uint32_t offset) const;

 private:
  mutable std::mutex m_;
  std::map<uint32_t, uint32_t> regs_;
};

struct MmcDevices {
  std::array<std::shared_ptr<MsdcModel>, 4> msdc;
  std::shared_ptr<GpioModel> gpio;
};
// Puts the four controllers and the pin controller on the io bus: `cards[i]`
// behind controller i (null: no card).
MmcDevices add_mmc_devices(std::array<std::shared_ptr<CardModel>, 4> cards, uint64_t seed = 1);

}  // namespace sochost
