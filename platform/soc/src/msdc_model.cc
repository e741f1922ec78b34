// Models of the memory-card controllers, the card and the pin controller
// (see msdc_model.h).
#include "sochost/msdc_model.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sochost {

namespace {

// The controller's registers as this model knows them.
constexpr uint32_t kCfg = 0x00, kPs = 0x08, kInt = 0x0C, kFifocs = 0x14,
                   kTx = 0x18, kRx = 0x1C, kSdcCfg = 0x30, kSdcCmd = 0x34, kSdcArg = 0x38,
                   kSdcSts = 0x3C, kResp0 = 0x40, kResp1 = 0x44, kResp2 = 0x48, kResp3 = 0x4C,
                   kBlkNum = 0x50, kDatCrc = 0x60, kAcmdResp = 0x80, kDbgSel = 0xA0,
                   kDbgOut = 0xA4, kPadTune = 0xEC, kRdDly0 = 0xF0, kRdDly1 = 0xF4,
                   kMainVer = 0x100;
// The clock mask covers the divider (bits 8-15), the mode (16-17) and bits 19 and 20; a change in
// any of them counts as a new clock setting.
constexpr uint32_t kCfgRst = 1u << 2, kCfgCkstb = 1u << 7, kCfgClock = 0x1BFF00u;
constexpr uint32_t kFifoClr = 1u << 31;
constexpr uint32_t kIntAcmdRdy = 0x8, kIntCmdRdy = 0x100, kIntCmdTmo = 0x200,
                   kIntRspCrc = 0x400, kIntXferCompl = 0x1000, kIntDatTmo = 0x4000,
                   kIntDatCrc = 0x8000;
constexpr uint32_t kFifoSize = 128;

// Card status bits.
constexpr uint32_t kOutOfRange = 1u << 31, kWpViolation = 1u << 26, kIllegal = 1u << 22,
                   kSwitchError = 1u << 7, kReadyForData = 1u << 8, kAppCmd = 1u << 5;
// The values are those the status word carries from bit 9 up, so they cannot be renumbered.
enum : uint32_t { kIdle = 0, kReady = 1, kIdent = 2, kStby = 3, kTran = 4, kData = 5, kRcv = 6,
                  kPrg = 7 };
constexpr uint32_t kHcs = 1u << 30, kOcrReady = 1u << 31;

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// `top` is the highest bit of the first character and later ones go downwards: with top 103 the
// first character fills bits 96-103, the second 88-95.
void put_name(uint32_t w[4], unsigned top, const char* s, unsigned n) {
  for (unsigned i = 0; i < n; ++i) reg128_put(w, top - 8 * (i + 1) + 1, 8, uint8_t(s[i]));
}

}  // namespace

// Goes bit by bit so that a field may cross a word boundary: start 62, size 12 puts two bits at
// the top of word 2 and ten at the bottom of word 1. Higher bits of `value` are ignored; start +
// size must not exceed 128, or the word index leaves the array.
void reg128_put(uint32_t w[4], unsigned start, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size; ++i) {
    unsigned bit = start + i;
    unsigned word = 3 - bit / 32, sh = bit % 32;
    uint32_t b = (value >> i) & 1u;
    w[word] = (w[word] & ~(1u << sh)) | (b << sh);
  }
}

// OCR bit 30 announces sector addressing and has to agree with block_addressing below, which
// decides how the card model reads command arguments.
CardConfig ddr_emmc(uint32_t sectors) {
  CardConfig c;
  c.sd = false;
  c.ocr = 0x40FF8080u;
  reg128_put(c.cid, 120, 8, 0x45);      // manufacturer
  reg128_put(c.cid, 104, 16, 0x0100);   // OEM
  put_name(c.cid, 103, "NW3410", 6);
  reg128_put(c.cid, 48, 8, 0x12);       // revision
  reg128_put(c.cid, 16, 32, 0xCAFE0001u);
  reg128_put(c.cid, 12, 4, 6);          // month
  reg128_put(c.cid, 8, 4, 9);           // year - 1997
  reg128_put(c.cid, 0, 1, 1);
  reg128_put(c.csd, 126, 2, 3);
  reg128_put(c.csd, 122, 4, 4);         // SPEC_VERS 4
  reg128_put(c.csd, 112, 8, 0x27);
  reg128_put(c.csd, 96, 8, 0x32);       // 25 MHz
  reg128_put(c.csd, 84, 12, 0x8F5);     // classes 0, 2, 4, 5, 6, 7, 11
  reg128_put(c.csd, 80, 4, 9);
  // The size field at its maximum tells the host to take the capacity from the EXT_CSD sector
  // count instead.
  reg128_put(c.csd, 62, 12, 0xFFF);
  reg128_put(c.csd, 47, 3, 7);
  reg128_put(c.csd, 42, 5, 31);
  reg128_put(c.csd, 37, 5, 31);
  reg128_put(c.csd, 32, 5, 15);
  reg128_put(c.csd, 0, 1, 1);
  // The count is little-endian at bytes 212-215. user_blocks gets the same number, so the
  // announced capacity and the card's range check agree.
  put_le32(&c.ext_csd[212], sectors);
  c.ext_csd[192] = 7;
  c.ext_csd[196] = 0x07;                // 26, 52 MHz and DDR 52 MHz
  c.ext_csd[221] = 1;
  c.ext_csd[224] = 2;
  c.ext_csd[231] = 0x15;
  c.ext_csd[504] = 1;
  c.user_blocks = sectors;
  c.block_addressing = true;
  return c;
}

// OCR bit 30 is clear here, matching byte addressing: argument 1024 means block 2.
CardConfig emmc_v3() {
  CardConfig c;
  c.sd = false;
  c.ocr = 0x00FF8080u;
  reg128_put(c.cid, 120, 8, 0x15);
  reg128_put(c.cid, 104, 16, 0x0042);
  put_name(c.cid, 103, "OLDMMC", 6);
  reg128_put(c.cid, 48, 8, 0x01);
  reg128_put(c.cid, 16, 32, 0x00000777u);
  reg128_put(c.cid, 12, 4, 11);
  reg128_put(c.cid, 8, 4, 8);           // 2005
  reg128_put(c.cid, 0, 1, 1);
  reg128_put(c.csd, 126, 2, 2);
  reg128_put(c.csd, 122, 4, 3);         // SPEC_VERS 3
  reg128_put(c.csd, 96, 8, 0x2A);       // 20 MHz
  reg128_put(c.csd, 84, 12, 0x0D5);     // classes 0, 2, 4, 6, 7: no erase
  reg128_put(c.csd, 80, 4, 9);
  reg128_put(c.csd, 62, 12, 4095);
  reg128_put(c.csd, 47, 3, 7);          // (4095 + 1) << 9 blocks: 1 GiB
  reg128_put(c.csd, 42, 5, 3);
  reg128_put(c.csd, 37, 5, 1);
  reg128_put(c.csd, 0, 1, 1);
  c.user_blocks = 4096u << 9;
  c.block_addressing = false;
  return c;
}

CardConfig sdhc(uint32_t blocks) {
  CardConfig c;
  c.sd = true;
  c.ocr = 0x40FF8000u;
  reg128_put(c.cid, 120, 8, 0x03);
  reg128_put(c.cid, 104, 16, 0x4E57);   // "NW"
  put_name(c.cid, 103, "SDNW1", 5);
  reg128_put(c.cid, 56, 8, 0x10);
  reg128_put(c.cid, 24, 32, 0x12345678u);
  reg128_put(c.cid, 12, 8, 24);         // 2024
  reg128_put(c.cid, 8, 4, 3);
  reg128_put(c.cid, 0, 1, 1);
  reg128_put(c.csd, 126, 2, 1);         // CSD version 2
  reg128_put(c.csd, 112, 8, 0x0E);
  reg128_put(c.csd, 96, 8, 0x32);       // 25 MHz
  reg128_put(c.csd, 84, 12, 0x5B5);     // classes 0, 2, 4, 5, 7, 8, 10
  reg128_put(c.csd, 80, 4, 9);
  // The field counts units of 1024 blocks, less one: the default 0x00EE0000 blocks gives 15232 - 1
  // = 15231. `blocks` should be a multiple of 1024 and at least that; a remainder would be missing
  // from the CSD but present in user_blocks, and a smaller value would wrap.
  reg128_put(c.csd, 48, 22, blocks / 1024 - 1);
  reg128_put(c.csd, 46, 1, 1);
  reg128_put(c.csd, 39, 7, 0x7F);
  reg128_put(c.csd, 0, 1, 1);
  c.switch_status[0] = 0x00;
  c.switch_status[1] = 0x64;            // 100 mA
  c.switch_status[12] = 0x80;
  c.switch_status[13] = 0x03;           // group 1: default and high speed
  c.user_blocks = blocks;
  c.block_addressing = true;
  return c;
}

// ---- Card ------------------------------------------------------------------------------------
CardModel::CardModel(CardConfig c) : cfg_(std::move(c)) {}

// Reading the status consumes the error bits, so an error is reported once, in the first status
// built after it arose. An idle transfer state gives (4 << 9) | 0x100 = 0x900.
uint32_t CardModel::status(bool app) {
  uint32_t s = (state_ << 9) | err_bits_;
  if (state_ != kPrg && busy_ == 0) s |= kReadyForData;
  if (app) s |= kAppCmd;
  err_bits_ = 0;
  return s;
}

// At least one poll is needed to leave the programming state, even when the configuration asks for
// zero.
void CardModel::start_busy() {
  state_ = kPrg;
  busy_ = std::max<uint32_t>(1, cfg_.program_polls);
}

void CardModel::tick_busy() {
  if (stuck_busy_ || busy_ == 0) return;
  if (--busy_ == 0 && state_ == kPrg) state_ = kTran;
}

// The line is sampled before the count drops: with program_polls 2, two reads are low and the
// third is high. Command 13 drops the count first, so there the second poll already shows the
// transfer state.
bool CardModel::dat0_high() {
  if (stuck_busy_ && state_ == kPrg) return false;
  bool high = busy_ == 0;
  tick_busy();
  return high;
}

// The count is frozen while stuck, so after switching this off the remaining polls still have to
// be made.
void CardModel::set_stuck_busy(bool on) {
  stuck_busy_ = on;
  if (!on && state_ == kPrg && busy_ == 0) state_ = kTran;
}

uint64_t CardModel::block_of(uint32_t arg) const {
  return cfg_.block_addressing ? arg : arg / 512;
}

// Only written blocks are stored; the rest read as zeros, which is also how erased blocks appear.
std::vector<uint8_t> CardModel::block(uint64_t n) const {
  auto it = blocks_.find(n);
  if (it == blocks_.end()) return std::vector<uint8_t>(512, 0);
  return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

// Short data is padded with zeros and anything past 512 bytes is cut.
void CardModel::set_block(uint64_t n, const std::vector<uint8_t>& b) {
  std::array<uint8_t, 512> a{};
  std::copy_n(b.begin(), std::min<size_t>(512, b.size()), a.begin());
  blocks_[n] = a;
}

// Steps the card's state machine by one command. A command that does not fit the state gets no
// answer but leaves the illegal-command bit for the next status. Commands that move data set
// a.data and record in data_op_ what read_data or write_data must do next.
CardModel::Answer CardModel::command(uint32_t op, uint32_t arg) {
  Answer a;
  // The application prefix lasts for exactly one command, whichever command follows.
  bool app = app_;
  app_ = false;
  auto illegal = [&]() {
    err_bits_ |= kIllegal;
    return Answer{};
  };
  // Called before the state changes, so the response shows the state in which the command arrived,
  // and errors raised afterwards wait for the next status.
  auto r1 = [&]() {
    a.responds = true;
    a.r[0] = status();
  };
  // Resets identification only; stored blocks, EXT_CSD and write protection survive.
  if (op == 0) {
    state_ = kIdle;
    ready_ = false;
    op_polls_ = 0;
    rca_ = 0;
    busy_ = 0;
    return a;
  }
  if (app && cfg_.sd) {
    switch (op) {
      case 41:
        if (state_ != kIdle) return illegal();
        a.responds = true;
        // An argument without a voltage window is only an inquiry: it returns the OCR and does not
        // count as a poll.
        if ((arg & 0x00FFFF00u) == 0) {
          a.r[0] = cfg_.ocr & ~kHcs;
          return a;
        }
        // With op_cond_busy 2, polls one and two are answered busy and the third is ready.
        if (++op_polls_ > cfg_.op_cond_busy) {
          ready_ = true;
          state_ = kReady;
          // High capacity is reported only if the host announced its own support in the same bit.
          a.r[0] = (cfg_.ocr & ~kHcs) | kOcrReady | ((arg & kHcs) ? (cfg_.ocr & kHcs) : 0);
        } else {
          a.r[0] = cfg_.ocr & ~kHcs;
        }
        return a;
      // Both are accepted without effect; the bus width is taken from the controller's register,
      // not from the card.
      case 6:
      case 42:
        if (state_ != kTran) return illegal();
        r1();
        return a;
      case 51:
        if (state_ != kTran) return illegal();
        r1();
        // The added bit keeps this transfer apart from a plain command of the same number, as 0x80
        // does for the SD switch.
        data_op_ = 51 | 0x100;
        state_ = kData;
        a.data = true;
        return a;
      // Other application commands fall through to the plain command table.
      default:
        break;
    }
  }
  switch (op) {
    case 1:
      if (cfg_.sd || state_ != kIdle) return illegal();
      a.responds = true;
      if ((arg & 0x00FFFF80u) == 0) {
        a.r[0] = cfg_.ocr;
      } else if (++op_polls_ > cfg_.op_cond_busy) {
        ready_ = true;
        state_ = kReady;
        a.r[0] = cfg_.ocr | kOcrReady;
      } else {
        a.r[0] = cfg_.ocr;
      }
      return a;
    case 2:
      if (state_ != kReady) return illegal();
      a.responds = true;
      std::copy_n(cfg_.cid, 4, a.r);
      state_ = kIdent;
      return a;
    case 3:
      if (state_ != kIdent) return illegal();
      a.responds = true;
      // An SD card publishes its own address, while an eMMC takes the one in the argument. For
      // address 0x1234 the SD answer is 0x12340400, with the identification state in bits 9-12.
      if (cfg_.sd) {
        rca_ = cfg_.sd_rca;
        a.r[0] = (rca_ << 16) | ((state_ << 9) & 0x1E00);
      } else {
        rca_ = arg >> 16;
        a.r[0] = status();
      }
      state_ = kStby;
      return a;
    case 6:
      if (state_ != kTran) return illegal();
      r1();
      if (cfg_.sd) {
        switch_arg_ = arg;
        data_op_ = 6 | 0x80;
        state_ = kData;
        a.data = true;
      } else {
        // Argument 0x03B70100 writes value 1 to byte 183. Other access modes, and indexes from 192
        // on, change nothing and raise the switch error, but the card still goes busy. The
        // response is already built, so the host must ask for the status to see that error.
        uint32_t mode = (arg >> 24) & 3, index = (arg >> 16) & 0xFF, value = (arg >> 8) & 0xFF;
        if (mode != 3 || index >= 192)
          err_bits_ |= kSwitchError;
        else
          cfg_.ext_csd[index] = uint8_t(value);
        start_busy();
      }
      return a;
    case 7:
      if ((arg >> 16) == rca_ && rca_ != 0 && state_ == kStby) {
        r1();
        state_ = kTran;
        return a;
      }
      // Addressing another card deselects this one; no answer is given, so a host that expects a
      // response sees a timeout.
      if ((arg >> 16) != rca_ && (state_ == kTran || state_ == kData)) {
        state_ = kStby;
        return a;
      }
      return illegal();
    case 8:
      // Command 8 means the interface condition on an SD card before identification, but an
      // EXT_CSD read on an eMMC in the transfer state.
      if (cfg_.sd) {
        if (state_ != kIdle) return illegal();
        a.responds = true;
        // Argument 0x1AA comes back as 0x1AA; with a configured echo of 0x55 it becomes 0x155,
        // which a host should reject.
        a.r[0] = cfg_.if_cond_echo < 0 ? (arg & 0xFFF)
                                        : ((arg & 0xF00) | (uint32_t(cfg_.if_cond_echo) & 0xFF));
        return a;
      }
      if (state_ != kTran) return illegal();
      r1();
      data_op_ = 8;
      state_ = kData;
      a.data = true;
      return a;
    case 9:
      // Readable only in standby, so the host must fetch the CSD before selecting the card.
      if (state_ != kStby || (arg >> 16) != rca_) return illegal();
      a.responds = true;
      std::copy_n(cfg_.csd, 4, a.r);
      return a;
    case 12:
      // Stopping a read frees the card at once, while stopping a write starts the programming
      // time.
      if (state_ == kData) {
        r1();
        state_ = kTran;
        return a;
      }
      if (state_ == kRcv) {
        r1();
        start_busy();
        return a;
      }
      return illegal();
    case 13:
      tick_busy();
      r1();
      return a;
    case 16:
      if (state_ != kTran) return illegal();
      // The length is accepted but not stored; block reads and writes step by 512 bytes
      // regardless.
      r1();
      return a;
    case 17:
    case 18:
    case 24:
    case 25: {
      if (state_ != kTran) return illegal();
      uint64_t blk = block_of(arg);
      // The bit is set before the response is built, so this very response reports it; no data
      // phase starts and the state stays unchanged.
      if (blk >= cfg_.user_blocks) {
        err_bits_ |= kOutOfRange;
        r1();
        return a;
      }
      r1();
      data_op_ = op;
      data_block_ = blk;
      state_ = (op == 17 || op == 18) ? kData : kRcv;
      a.data = true;
      return a;
    }
    case 21:
    case 30:
    case 31:
      if (state_ != kTran || cfg_.sd) return illegal();
      r1();
      data_op_ = op;
      data_block_ = block_of(arg);
      state_ = kData;
      a.data = true;
      return a;
    case 50:
      if (state_ != kTran || cfg_.sd) return illegal();
      r1();
      data_op_ = 50;
      state_ = kRcv;
      a.data = true;
      return a;
    case 28:
    case 29: {
      if (state_ != kTran || cfg_.sd) return illegal();
      r1();
      // Protection is kept per block number, not per group: only the addressed block itself will
      // refuse writes.
      uint32_t g = uint32_t(block_of(arg));
      if (op == 28)
        wp_.insert(g);
      else
        wp_.erase(g);
      start_busy();
      return a;
    }
    case 32:
    case 33:
    case 35:
    case 36: {
      // SD and eMMC use different opcodes to set the erase range, and each rejects the other's.
      bool sd_cmd = op == 32 || op == 33;
      if (state_ != kTran || sd_cmd != cfg_.sd) return illegal();
      r1();
      if (op == 32 || op == 35)
        erase_start_ = arg;
      else
        erase_end_ = arg;
      return a;
    }
    case 38: {
      if (state_ != kTran) return illegal();
      r1();
      // Both ends are included: 8 to 15 erases eight blocks. A reversed range erases nothing and
      // keeps the previous record, yet the card still goes busy.
      uint64_t from = block_of(erase_start_), to = block_of(erase_end_);
      if (from <= to) {
        blocks_.erase(blocks_.lower_bound(from), blocks_.upper_bound(to));
        erased_from_ = from;
        erased_to_ = to;
        erase_arg_ = arg;
      }
      start_busy();
      return a;
    }
    case 55:
      if (!cfg_.sd) return illegal();
      app_ = true;
      a.responds = true;
      a.r[0] = status(true);
      return a;
    default:
      return illegal();
  }
}

// Builds the bytes for the command recorded in data_op_. The buffer starts zeroed, so a request
// longer than the source is filled up with zeros.
std::vector<uint8_t> CardModel::read_data(uint32_t len) {
  std::vector<uint8_t> out(len, 0);
  switch (data_op_) {
    case 17:
    case 18:
      for (uint32_t off = 0; off < len; off += 512) {
        // A multiple read may run past the end of the user area; it gets zeros there and no error
        // bit.
        std::vector<uint8_t> b = data_block_ < cfg_.user_blocks ? block(data_block_)
                                                                : std::vector<uint8_t>(512, 0);
        std::copy_n(b.begin(), std::min<uint32_t>(512, len - off), out.begin() + off);
        ++data_block_;
      }
      break;
    case 8:
      std::copy_n(cfg_.ext_csd.begin(), std::min<uint32_t>(512, len), out.begin());
      break;
    case 6 | 0x80: {
      std::array<uint8_t, 64> st = cfg_.switch_status;
      uint32_t fn = switch_arg_ & 0xF;
      // Only function group 1 is evaluated. With support bits 0x8003, function 1 yields 1 and
      // function 2 yields 0xF, meaning refused; a request of 0xF, no change, reports 0. The result
      // goes into the low half of byte 16.
      uint32_t support = (uint32_t(st[12]) << 8) | st[13];
      bool set = switch_arg_ >> 31;
      uint8_t result = 0xF;
      if (fn == 0xF) result = 0;
      else if ((support >> fn) & 1) result = (set && fn == 1 && !cfg_.sd_grant_hs) ? 0xF : uint8_t(fn);
      st[16] = uint8_t((st[16] & 0xF0) | result);
      std::copy_n(st.begin(), std::min<uint32_t>(64, len), out.begin());
      break;
    }
    case 51 | 0x100: {
      const uint8_t scr[8] = {0x02, 0x35, 0x80, 0x00, 0, 0, 0, 0};
      std::copy_n(scr, std::min<uint32_t>(8, len), out.begin());
      break;
    }
    case 21:
      // Compares the start of the last block received by command 50; without a match the answer
      // stays all zeros.
      if (std::equal(cfg_.vendor_key.begin(), cfg_.vendor_key.end(), vendor_got_.begin()))
        std::copy_n(cfg_.vendor_answer.begin(), std::min<uint32_t>(512, len), out.begin());
      break;
    case 30: {
      uint32_t bits = 0;
      // One bit per block from the addressed one, sent high byte first: if only the first block is
      // protected, the last byte is 1.
      for (uint32_t i = 0; i < 32; ++i)
        if (wp_.count(uint32_t(data_block_ + i))) bits |= 1u << i;
      for (uint32_t i = 0; i < 4 && i < len; ++i) out[i] = uint8_t(bits >> (24 - 8 * i));
      break;
    }
    case 31: {
      uint64_t bits = 0;
      // Two bits per block here, so protection of the second block alone sets bit 2 and the last
      // byte becomes 4.
      for (uint32_t i = 0; i < 32; ++i)
        if (wp_.count(uint32_t(data_block_ + i))) bits |= uint64_t(1) << (2 * i);
      for (uint32_t i = 0; i < 8 && i < len; ++i) out[i] = uint8_t(bits >> (56 - 8 * i));
      break;
    }
    default:
      break;
  }
  return out;
}

// A multiple block read leaves the card in the data state until command 12; other reads return it
// to the transfer state.
void CardModel::read_done(bool multi) {
  if (state_ == kData && !(multi && (data_op_ == 17 || data_op_ == 18))) state_ = kTran;
}

bool CardModel::write_data(const std::vector<uint8_t>& bytes, bool multi) {
  bool ok = true;
  if (data_op_ == 24 || data_op_ == 25) {
    // Whole blocks only; a shorter tail is dropped.
    for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
      uint64_t n = data_block_++;
      if (n >= cfg_.user_blocks) {
        err_bits_ |= kOutOfRange;
        ok = false;
        // Running off the end stops the transfer, while a protected block is merely skipped and
        // the following ones are still written.
        break;
      }
      if (wp_.count(uint32_t(n))) {
        err_bits_ |= kWpViolation;
        ok = false;
        continue;
      }
      set_block(n, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + 512));
    }
  } else if (data_op_ == 50) {
    vendor_got_.fill(0);
    std::copy_n(bytes.begin(), std::min<size_t>(512, bytes.size()), vendor_got_.begin());
  }
  // A multiple write stays in the receive state so that more data or the stop command can follow;
  // command 12 then starts the busy time.
  if (!multi || data_op_ != 25) start_busy();
  return ok;
}

void CardModel::data_crc_failed(bool read, bool multi) {
  if (read && !multi) state_ = kTran;
  // A multiple read stays in the data state, a write in the receive state,
  // until the host stops the transfer.
}

// ---- Controller ------------------------------------------------------------------------------------
MsdcModel::MsdcModel(std::shared_ptr<CardModel> card, uint64_t seed)
    : card_(std::move(card)), rng_(uint32_t(seed)) {}

// Bus width in bits 16-17 of SDC_CFG: 1 means four lines, 2 means eight, anything else one.
uint32_t MsdcModel::lines() const {
  uint32_t w = (regs_[kSdcCfg / 4] >> 16) & 3;
  return w == 2 ? 8 : w == 1 ? 4 : 1;
}

// Drops data in flight but leaves registers and pending interrupts alone. The caller holds m_.
void MsdcModel::reset_locked() {
  rx_pending_.clear();
  rx_fifo_.clear();
  tx_fifo_.clear();
  tx_got_.clear();
  reading_ = writing_ = false;
}

// Moves 4 to 128 bytes, in whole words, per call. It runs only on reads of MSDC_INT, MSDC_FIFOCS
// and the receive register, so a driver that waits without reading them sees no progress.
void MsdcModel::pump() {
  uint32_t chunk = 4 * (1 + rng_() % 32);
  if (reading_) {
    size_t room = kFifoSize - rx_fifo_.size();
    size_t n = std::min<size_t>({room, rx_pending_.size(), chunk});
    for (size_t i = 0; i < n; ++i) {
      rx_fifo_.push_back(rx_pending_.front());
      rx_pending_.pop_front();
    }
    // A read completes only after the driver has emptied the FIFO, so transfer-complete never
    // precedes the last byte.
    if (rx_pending_.empty() && rx_fifo_.empty()) finish_read();
  }
  if (writing_) {
    size_t n = std::min<size_t>(tx_fifo_.size(), chunk);
    for (size_t i = 0; i < n; ++i) {
      tx_got_.push_back(tx_fifo_.front());
      tx_fifo_.pop_front();
    }
    if (tx_got_.size() >= write_len_) finish_write();
  }
}

void MsdcModel::finish_read() {
  reading_ = false;
  card_->read_done(multi_);
  int_ |= kIntXferCompl;
  // Bit 0 is auto CMD12. The card is still in its data state after a multiple read, so this stop
  // is what returns it to the transfer state.
  if (multi_ && (auto_ & 1)) {
    CardModel::Answer a = card_->command(12, 0);
    regs_[kAcmdResp / 4] = a.r[0];
    int_ |= kIntAcmdRdy;
  }
}

void MsdcModel::finish_write() {
  writing_ = false;
  tx_got_.resize(write_len_);
  // The bytes are discarded and the automatic stop is skipped, so after a multiple write the
  // driver has to send command 12 itself.
  if (write_crc_) {
    --write_crc_;
    regs_[kDatCrc / 4] = 0x1;
    int_ |= kIntDatCrc;
    card_->data_crc_failed(false, multi_);
    return;
  }
  // The result is ignored on purpose of the bus protocol: the controller reports completion, and a
  // refused block shows up in the next card status, here possibly the auto CMD12 response.
  card_->write_data(tx_got_, multi_);
  int_ |= kIntXferCompl;
  if (multi_ && (auto_ & 1)) {
    CardModel::Answer a = card_->command(12, 0);
    regs_[kAcmdResp / 4] = a.r[0];
    int_ |= kIntAcmdRdy;
  }
}

// Decodes and runs one command in full before the register write returns; only the data then
// trickles through pump(). For example 0x02000891 is opcode 17, response format 1, a single block
// of 512 bytes, read.
void MsdcModel::execute(uint32_t raw) {
  uint32_t op = raw & 0x3F, rsp = (raw >> 7) & 0xF, kind = (raw >> 11) & 3;
  bool wr = raw & 0x2000;
  uint32_t blklen = (raw >> 16) & 0xFFF, autobits = (raw >> 28) & 3;
  uint32_t arg = regs_[kSdcArg / 4];
  cmds_.push_back({raw, arg});
  if (!card_ || cmd_timeout_.count(op)) {
    // Without an expected response there is nothing to time out, so such a command succeeds even
    // with no card.
    int_ |= rsp == 0 ? kIntCmdRdy : kIntCmdTmo;
    return;
  }
  // Formats 0, 3 and 4 carry no checked CRC, so they get through with any delay setting.
  bool has_crc = rsp != 0 && rsp != 3 && rsp != 4;
  uint32_t dly = (regs_[kPadTune / 4] >> 16) & 0x1F;
  if (has_crc && (dly < cmd_lo_ || dly > cmd_hi_)) {
    int_ |= kIntRspCrc;
    return;
  }
  CardModel::Answer a = card_->command(op, arg);
  if (rsp == 0) {
    int_ |= kIntCmdRdy;  // nothing to wait for
    return;
  }
  if (!a.responds) {
    int_ |= kIntCmdTmo;
    return;
  }
  // Word 0 holds the highest bits and belongs in SDC_RESP3, hence the reversed order.
  if (rsp == 2) {
    regs_[kResp3 / 4] = a.r[0];
    regs_[kResp2 / 4] = a.r[1];
    regs_[kResp1 / 4] = a.r[2];
    regs_[kResp0 / 4] = a.r[3];
  } else {
    regs_[kResp0 / 4] = a.r[0];
  }
  int_ |= kIntCmdRdy;
  if (kind == 0) return;
  // Command-ready is already set, so an out-of-range read shows both a good response and a data
  // timeout.
  if (!a.data) {
    int_ |= kIntDatTmo;  // the card sends or takes no data
    return;
  }
  // Kind 1 ignores the block-number register. Otherwise that register must be set beforehand: 8
  // blocks of 512 give 4096 bytes.
  uint32_t nblks = kind == 1 ? 1 : regs_[kBlkNum / 4];
  uint32_t len = blklen * nblks;
  multi_ = kind == 2;
  auto_ = autobits;
  // Clears leftovers of an earlier transfer, which would otherwise be counted into this one.
  reset_locked();
  if (data_timeouts_) {
    --data_timeouts_;
    int_ |= kIntDatTmo;
    card_->data_crc_failed(!wr, multi_);
    return;
  }
  if (!wr) {
    uint32_t fails = 0;
    for (unsigned l = 0; l < lines(); ++l) {
      uint32_t reg = regs_[(l < 4 ? kRdDly0 : kRdDly1) / 4];
      uint32_t d = (reg >> (8 * (l % 4))) & 0x1F;
      if (d < rd_lo_[l] || d > rd_hi_[l]) fails |= 1u << l;
    }
    if (fails) {
      regs_[kDatCrc / 4] = fails;
      int_ |= kIntDatCrc;
      card_->data_crc_failed(true, multi_);
      return;
    }
    std::vector<uint8_t> d = card_->read_data(len);
    rx_pending_.assign(d.begin(), d.end());
    reading_ = true;
    if (len == 0) finish_read();
  } else {
    write_len_ = len;
    writing_ = true;
    if (len == 0) finish_write();
  }
}

uint32_t MsdcModel::read32(uint32_t off) {
  std::lock_guard<std::mutex> l(m_);
  if (off >= kMsdcWindow) return 0;
  switch (off) {
    case kCfg: {
      uint32_t v = regs_[0] & ~kCfgCkstb;
      if (clock_stable_) v |= kCfgCkstb;
      return v;
    }
    case kInt:
      pump();
      return int_;
    case kFifocs:
      pump();
      // The receive count sits in the low half and the transmit count from bit 16 up; the clear
      // bit reads back only while it is held stuck.
      return uint32_t(rx_fifo_.size()) | (uint32_t(tx_fifo_.size()) << 16) |
             (regs_[kFifocs / 4] & kFifoClr);
    case kRx: {
      pump();
      uint32_t w = 0;
      // The first byte goes into the low bits. With fewer than four bytes left the rest is zero,
      // so the driver should check the count before it reads.
      for (int i = 0; i < 4 && !rx_fifo_.empty(); ++i) {
        w |= uint32_t(rx_fifo_.front()) << (8 * i);
        rx_fifo_.pop_front();
      }
      return w;
    }
    case kPs:
      // Each read counts as one busy poll of the card. Without a card the line reads high.
      return (card_ && !card_->dat0_high()) ? 0 : (1u << 16);
    case kSdcSts:
      return busy_ ? 3u : 0u;
    case kDbgOut:
      return 0xD0000000u | regs_[kDbgSel / 4];
    case kMainVer:
      return 0x00000504u;
    default:
      return regs_[off / 4];
  }
}

void MsdcModel::write32(uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> l(m_);
  if (off >= kMsdcWindow) return;
  switch (off) {
    case kCfg: {
      uint32_t old = regs_[0];
      if (v & kCfgRst) reset_locked();
      // The reset itself still takes place when stuck; only the bit fails to clear, so the
      // driver's wait for it runs out.
      uint32_t keep = reset_stuck_ ? (v & kCfgRst) : 0;
      regs_[0] = (v & ~(kCfgRst | kCfgCkstb)) | keep;
      // Any write while the clock is unstable also makes it stable, unless the fault holds it off.
      if ((old & kCfgClock) != (v & kCfgClock) || !clock_stable_) clock_stable_ = !clock_never_;
      return;
    }
    case kInt:
      int_ &= ~v;
      return;
    case kFifocs:
      if (v & kFifoClr) {
        rx_fifo_.clear();
        tx_fifo_.clear();
        rx_pending_.clear();
        // Ends the transfer as well, so no completion interrupt will follow for it.
        reading_ = writing_ = false;
        regs_[kFifocs / 4] = fifo_stuck_ ? kFifoClr : 0;
      }
      return;
    case kTx:
      // Bytes that find the FIFO full are lost, so the driver must watch the transmit count.
      for (int i = 0; i < 4 && tx_fifo_.size() < kFifoSize; ++i) tx_fifo_.push_back(uint8_t(v >> (8 * i)));
      return;
    case kSdcCmd:
      regs_[off / 4] = v;
      // The argument, block count and delays are read during this call, so they have to be written
      // before the command register.
      execute(v);
      return;
    default:
      regs_[off / 4] = v;
      return;
  }
}

void MsdcModel::set_card(std::shared_ptr<CardModel> card) {
  std::lock_guard<std::mutex> l(m_);
  card_ = std::move(card);
  std::fill(regs_.begin(), regs_.end(), 0);
  int_ = 0;
  clock_stable_ = false;
  reset_locked();
  cmds_.clear();
}

// Both limits belong to the window. With lo above hi no delay fits, so every response with a CRC
// fails.
void MsdcModel::set_cmd_window(uint32_t lo, uint32_t hi) {
  std::lock_guard<std::mutex> l(m_);
  cmd_lo_ = lo;
  cmd_hi_ = hi;
}
void MsdcModel::set_read_window(unsigned line, uint32_t lo, uint32_t hi) {
  std::lock_guard<std::mutex> l(m_);
  if (line < 8) {
    rd_lo_[line] = lo;
    rd_hi_[line] = hi;
  }
}
void MsdcModel::set_cmd_timeout(uint32_t opcode, bool on) {
  std::lock_guard<std::mutex> l(m_);
  if (on)
    cmd_timeout_.insert(opcode);
  else
    cmd_timeout_.erase(opcode);
}
// Sets the remaining number rather than adding to it. One is used up per data phase that gets past
// its response.
void MsdcModel::set_data_timeouts(uint32_t count) {
  std::lock_guard<std::mutex> l(m_);
  data_timeouts_ = count;
}
void MsdcModel::set_write_crc_errors(uint32_t count) {
  std::lock_guard<std::mutex> l(m_);
  write_crc_ = count;
}
void MsdcModel::set_reset_stuck(bool on) {
  std::lock_guard<std::mutex> l(m_);
  reset_stuck_ = on;
}
void MsdcModel::set_fifo_clear_stuck(bool on) {
  std::lock_guard<std::mutex> l(m_);
  fifo_stuck_ = on;
}
// Switching it on takes stability away at once; after switching it off, the next write to the
// configuration register restores it.
void MsdcModel::set_clock_never_stable(bool on) {
  std::lock_guard<std::mutex> l(m_);
  clock_never_ = on;
  if (on) clock_stable_ = false;
}
// Affects only what SDC_STS shows; commands written meanwhile are still executed.
void MsdcModel::set_controller_busy(bool on) {
  std::lock_guard<std::mutex> l(m_);
  busy_ = on;
}
// The list includes commands that timed out or failed their CRC, since each is logged before its
// outcome is decided.
std::vector<MsdcModel::Cmd> MsdcModel::commands() const {
  std::lock_guard<std::mutex> l(m_);
  return cmds_;
}
void MsdcModel::clear_commands() {
  std::lock_guard<std::mutex> l(m_);
  cmds_.clear();
}
uint32_t MsdcModel::clock_mode() const {
  std::lock_guard<std::mutex> l(m_);
  return (regs_[0] >> 16) & 3;
}
uint32_t MsdcModel::clock_div() const {
  std::lock_guard<std::mutex> l(m_);
  return (regs_[0] >> 8) & 0xFF;
}
// Interrupt flags and FIFO counts live outside this array, so their offsets do not show the live
// values here.
uint32_t MsdcModel::reg(uint32_t offset) const {
  std::lock_guard<std::mutex> l(m_);
  return offset < kMsdcWindow ? regs_[offset / 4] : 0;
}

// ---- Pin controller ------------------------------------------------------------------------------------
uint32_t GpioModel::read32(uint32_t offset) { return reg(offset); }
void GpioModel::write32(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> l(m_);
  regs_[offset] = value;
}
// Registers are keyed by their exact offset, and one never written reads as 0. This takes the
// lock, so it must not be called with m_ held.
uint32_t GpioModel::reg(uint32_t offset) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = regs_.find(offset);
  return it == regs_.end() ? 0 : it->second;
}

MmcDevices add_mmc_devices(std::array<std::shared_ptr<CardModel>, 4> cards, uint64_t seed) {
  MmcDevices d;
  for (unsigned i = 0; i < 4; ++i) {
    // Each controller gets its own seed, so their FIFO chunk sizes differ from one another yet
    // repeat from run to run.
    d.msdc[i] = std::make_shared<MsdcModel>(cards[i], seed + i);
    l4host::io_add_device("NWL3410_MMC" + std::to_string(i), kMsdcPhys[i], kMsdcWindow, 0,
                          d.msdc[i]);
  }
  d.gpio = std::make_shared<GpioModel>();
  l4host::io_add_device("NWL3410_GPIO", kGpioPhys, kGpioWindow, 0, d.gpio);
  return d;
}

}  // namespace sochost
