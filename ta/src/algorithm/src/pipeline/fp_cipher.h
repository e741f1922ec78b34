// The sensor-data cipher object: undoes the scrambling that the sensor chips
// apply to the pixel data they send.
//
// The chips of the 57xx families scramble with a chained XOR over 128-byte
// blocks keyed by a 4-byte family key, two of them followed by a fixed
// rearrangement of each group of a block; other module ids use a 16-byte
// block transform made of AES parts (S-box, row shifts, round-key XOR) keyed
// from an 11-entry key table.  The object is a plain record with a table of
// 18 operations filled by an init function.  Two variants exist: the frame
// variant (`init_AES`) and the older one (`na_init_AES`), which differ in key
// selection and in the descrambling rule for some ids.
//
// A user takes an object zeroed from the algorithm pool, inits it, selects
// the key by module id, calls `_InvCipher_0` and destroys it with
// `_DestroyAES` (`fp_cipher_new` does the first two steps).
#ifndef FP_PIPELINE_FP_CIPHER_H
#define FP_PIPELINE_FP_CIPHER_H

#include <cstdint>

#include "fp_unaligned.h"

struct fpCipher;

using fpCipherBufferFn = unsigned char* (*)(fpCipher*, unsigned char*, int);
using fpCipherSelectFn = void (*)(fpCipher*, uint32_t);
using fpCipherSetKeyFn = void (*)(fpCipher*, const unsigned char*, int);
using fpCipherSetWordFn = void (*)(fpCipher*, const unsigned char*);
using fpCipherBlockFn = unsigned char* (*)(fpCipher*, unsigned char*);
using fpCipherMulFn = unsigned char (*)(unsigned char, unsigned char);
using fpCipherWordFn = unsigned char* (*)(unsigned char*);
using fpCipherRoundFn = void (*)(fpCipher*, int);
using fpCipherStateFn = void (*)(fpCipher*);
using fpCipherDestroyFn = void (*)(fpCipher**);

// The object.  It lives in the 4-byte aligned pool, so its pointers and
// operation slots are kept as unaligned values.
struct fpCipher {
  uint32_t nb;                    // columns of the block state, 4
  uint32_t nk;                    // key length in 32-bit words: 4, 6 or 8
  uint32_t nr;                    // rounds: 0 (16-byte key), 12 (24), 14 (32)
  uint16_t module_id;             // id given to _SelectIc
  uint16_t pad;
  fp_ptr<unsigned char> key;      // nk x 4 key bytes, null until a block key is set
  unsigned char state[4][4];      // row r holds block bytes r, r+4, r+8, r+12
  fp_ptr<unsigned char> round_keys;  // nb x (nr + 1) words of 4 bytes
  unsigned char scramble_keys[4][4];  // 4-byte keys of the chained scramble

  // Operation table, in slot order.
  fp_unaligned<fpCipherBufferFn> InvCipher_0;   // 0: descramble a buffer
  fp_unaligned<fpCipherBufferFn> Cipher_0;      // 1: forward buffer transform
  fp_unaligned<fpCipherSelectFn> SelectIc;      // 2: key selection by module id
  fp_unaligned<fpCipherSetKeyFn> SetAesKey;     // 3: load and expand a block key
  fp_unaligned<fpCipherSetWordFn> SetAesKey5721;  // 4: scramble slot 0
  fp_unaligned<fpCipherBlockFn> InvCipher;      // 5: inverse block transform
  fp_unaligned<fpCipherBlockFn> Cipher;         // 6: forward block transform
  fp_unaligned<fpCipherMulFn> FFmul;            // 7: GF(2^8) product
  fp_unaligned<fpCipherWordFn> RotWord;         // 8
  fp_unaligned<fpCipherWordFn> SubWord;         // 9
  fp_unaligned<fpCipherRoundFn> AddRoundKey;    // 10
  fp_unaligned<fpCipherStateFn> SubBytes;       // 11
  fp_unaligned<fpCipherStateFn> InvSubBytes;    // 12
  fp_unaligned<fpCipherStateFn> ShiftRows;      // 13
  fp_unaligned<fpCipherStateFn> InvShiftRows;   // 14
  fp_unaligned<fpCipherStateFn> MixColumns;     // 15
  fp_unaligned<fpCipherStateFn> InvMixColumns;  // 16
  fp_unaligned<fpCipherDestroyFn> DestroyAES;   // 17
};
static_assert(alignof(fpCipher) <= 4);

// Constant tables (equal in both variants).
extern const unsigned char fp_aes_sbox[256];
extern const unsigned char fp_aes_inv_sbox[256];
extern const unsigned char fp_aes_rcon[11][4];
// Block keys of the non-57xx module ids, entries 0 to 10.
extern const unsigned char fp_sensor_key_table[11][16];
// 4-byte keys of the chained scramble: 5721/5741, 5702, 5705, 5731/577x.
extern const unsigned char fp_sensor_scramble_keys[4][4];

// ---- frame variant ---------------------------------------------------------
void init_AES(fpCipher* obj);
unsigned char* _InvCipher_0(fpCipher* obj, unsigned char* buf, int length);
unsigned char* _Cipher_0(fpCipher* obj, unsigned char* buf, int length);
void _SelectIc(fpCipher* obj, uint32_t id);
// Size code 0, 1, 2: 16-, 24-, 32-byte key.  Another code keeps nk and nr
// when they already hold one of those three pairs, and loads nothing
// otherwise.  A pool shortage leaves the object without a block key.
void _SetAesKey(fpCipher* obj, const unsigned char* key, int size_code);
void _SetAesKey5721(fpCipher* obj, const unsigned char* k);
void _SetAesKey5702(fpCipher* obj, const unsigned char* k);
void _SetAesKey5705(fpCipher* obj, const unsigned char* k);
void _SetAesKey5731(fpCipher* obj, const unsigned char* k);
void _SetAesKey5771(fpCipher* obj, const unsigned char* k);
// One 16-byte block in place; a block is left as it is while no block key
// is loaded.
unsigned char* _InvCipher(fpCipher* obj, unsigned char* block);
unsigned char* _Cipher(fpCipher* obj, unsigned char* block);
unsigned char _FFmul(unsigned char a, unsigned char b);
// Both return a new 4-byte pool block (null on a shortage) and free the one
// they were given.
unsigned char* _RotWord(unsigned char* w);
unsigned char* _SubWord(unsigned char* w);
void _AddRoundKey(fpCipher* obj, int round);
void _SubBytes(fpCipher* obj);
void _InvSubBytes(fpCipher* obj);
void _ShiftRows(fpCipher* obj);
void _InvShiftRows(fpCipher* obj);
void _MixColumns(fpCipher* obj);
void _InvMixColumns(fpCipher* obj);
void _DestroyAES(fpCipher** obj);

// ---- older variant -----------------------------------------------------------
void na_init_AES(fpCipher* obj);
unsigned char* _na_InvCipher_0(fpCipher* obj, unsigned char* buf, int length);
unsigned char* _na_Cipher_0(fpCipher* obj, unsigned char* buf, int length);
void _na_SelectIc(fpCipher* obj, uint32_t id);
void _na_SetAesKey(fpCipher* obj, const unsigned char* key, int size_code);
void _na_SetAesKey5721(fpCipher* obj, const unsigned char* k);
void _na_SetAesKey5702(fpCipher* obj, const unsigned char* k);
void _na_SetAesKey5705(fpCipher* obj, const unsigned char* k);
void _na_SetAesKey5731(fpCipher* obj, const unsigned char* k);
unsigned char* _na_InvCipher(fpCipher* obj, unsigned char* block);
unsigned char* _na_Cipher(fpCipher* obj, unsigned char* block);
unsigned char _na_FFmul(unsigned char a, unsigned char b);
unsigned char* _na_RotWord(unsigned char* w);
unsigned char* _na_SubWord(unsigned char* w);
void _na_AddRoundKey(fpCipher* obj, int round);
void _na_SubBytes(fpCipher* obj);
void _na_InvSubBytes(fpCipher* obj);
void _na_ShiftRows(fpCipher* obj);
void _na_InvShiftRows(fpCipher* obj);
void _na_MixColumns(fpCipher* obj);
void _na_InvMixColumns(fpCipher* obj);
void _na_DestroyAES(fpCipher** obj);

// A zeroed object from the pool, initialised with the frame variant (older
// variant when `older` is true) and keyed for `id`; null on a shortage (the
// block keys of the table ids need two more small blocks).
fpCipher* fp_cipher_new(uint32_t id, bool older);

#endif  // FP_PIPELINE_FP_CIPHER_H
