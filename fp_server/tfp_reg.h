// The register set of the second TA's sensor and the tables that fill it:
// per chip model a base table for image capture at a gain, an _nt and an _st
// table for the finger-detect modes, and one low-power table.
#pragma once

#include <stdint.h>

// Up to five register frames: the register number, the filler bytes
// 0x66 0x66, then the data.  A length of 0 means the frame is not sent.
struct tfp_reg {
  uint8_t* pReg_AGC;  // the gain or trigger byte: byte 6 of the 0x21 frame
  uint8_t reg_rx[16];
  uint8_t reg21_tx[16];
  uint8_t reg22_tx[16];
  uint8_t reg27_tx[16];
  uint8_t reg28_tx[16];
  uint8_t reg2e_tx[16];
  uint8_t reg21_len;
  uint8_t reg22_len;
  uint8_t reg27_len;
  uint8_t reg28_len;
  uint8_t reg2e_len;
};

// Clears the whole set; a null set is ignored.
void zeroReg(tfp_reg* reg);

// Each fills the set's frames and lengths and points pReg_AGC at byte 6 of
// its 0x21 frame: 0, or -1 (nothing written) for a null set.  The caller
// clears the set first, so a register a table does not fill stays unsent.
int config_ks340(tfp_reg* reg);
int config_ks340_nt(tfp_reg* reg);
int config_ks340_st(tfp_reg* reg);
int config_ks520(tfp_reg* reg);
int config_ks520_nt(tfp_reg* reg);
int config_ks520_st(tfp_reg* reg);
int config_ks530(tfp_reg* reg);
int config_ks530_nt(tfp_reg* reg);
int config_ks530_st(tfp_reg* reg);
int config_ks710b(tfp_reg* reg);
int config_ks710b_nt(tfp_reg* reg);
int config_ks710b_st(tfp_reg* reg);
int config_ks710(tfp_reg* reg);
int config_ks710_nt(tfp_reg* reg);
int config_ks710_st(tfp_reg* reg);
int config_lowpower(tfp_reg* reg);
