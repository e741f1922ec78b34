// RPMB access: set-up of the device (or of the virtual RPMB file), the
// authenticated frames the server builds and checks, the write counter.
#include <string.h>

#include "kx_pf_cp.h"
#include "kx_pf_km.h"
#include "kx_sys.h"
#include "sst_key.h"
#include "sst_log.h"
#include "sst_server.h"
#include "vexa_vfs.h"

namespace {

// Reads and writes RPMB blocks, either on the device with authenticated frames or in a plain file
// that stands for it. rpmb_setup must succeed first: it opens the device and loads the key and
// write counter that later requests use, or makes sure the virtual file exists. The device
// requests split a transfer into batches of up to 32 blocks, and each batch is built, sent and
// checked before the next starts. A write is accepted only when the answer's MAC and counter fit,
// and g_rpmb_counter then advances; after a failure it is read again from the device. The virtual
// pair opens the file for each request and uses neither key nor counter.
constexpr uint32_t kBlock = 256;
constexpr uint32_t kFrame = 512;
constexpr uint32_t kMacInput = 284;  // bytes 228..511 of a frame
constexpr uint32_t kBatch = 32;
// The fields adjoin: a 32-byte MAC at 196, 256 data bytes at 228, a 16-byte nonce at 484, a 4-byte
// counter at 500, then four 2-byte fields up to 511. The MAC covers everything behind itself, 512
// - 228 = 284 bytes.
constexpr uint32_t kMacAt = 196, kDataAt = 228, kNonceAt = 484, kCounterAt = 500,
                   kAddressAt = 504, kCountAt = 506, kResultAt = 508, kTypeAt = 510;
constexpr uint16_t kWriteRequest = 0x0003, kReadRequest = 0x0004;
constexpr uint16_t kWriteResponse = 0x0300, kReadResponse = 0x0400;

constexpr uint32_t RPMB_IOCTL_PELLAN_WRITE_DATA = 5;
constexpr uint32_t RPMB_IOCTL_PELLAN_READ_DATA = 6;
constexpr uint32_t RPMB_IOCTL_PELLAN_GET_CNT = 7;
constexpr uint32_t RPMB_IOCTL_PELLAN_GET_MAX_WR_SIZE = 8;

constexpr uint32_t kOpenCreate = 0x10C2;  // read-write, create, exclusive, synchronous data
constexpr uint32_t kOpenRw = 0x1002;      // read-write, synchronous data
constexpr uint32_t kVirtualMode = 0600;

// The highest counter a verified write response carried: re-reads of the
// device's counter below it are not believed.
uint32_t g_verified_counter = 0;
// Needed besides the counter because 0 alone would not show whether any response has been verified
// yet.
bool g_verified = false;

// Frame numbers are big-endian whatever the processor uses: 0x0300 is stored as 03 then 00.
void put16(uint8_t* f, uint32_t at, uint16_t v) {
  f[at] = uint8_t(v >> 8);
  f[at + 1] = uint8_t(v);
}
void put32(uint8_t* f, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* f, uint32_t at) { return uint16_t((f[at] << 8) | f[at + 1]); }
uint32_t get32(const uint8_t* f, uint32_t at) {
  return (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) |
         f[at + 3];
}

// Success needs the full 32 bytes; a shorter result counts as a failure, and the callers then
// reject the frame.
bool mac_of(const uint8_t* input, uint32_t len, uint8_t out[32]) {
  return psHmacSha2(g_rpmb_key, sizeof g_rpmb_key, input, len, out, nullptr, nullptr, 32) == 32;
}

// Constant-time comparison of two MACs.
bool same_mac(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  // Runs over all 32 bytes even after a difference, so the time taken does not show where the MACs
  // part.
  for (int i = 0; i < 32; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

int device_request(uint32_t request, uint8_t* buffer, uint32_t length) {
  vexa_rpmb_transfer t{length, buffer};
  return VEXA_VFS_ioctl(g_rpmb_fd, request, &t);
}

// Rounds up: 600 bytes are two full blocks and 88 bytes, so 3. The result has 16 bits, which
// limits a transfer to 65535 blocks.
uint16_t block_count(uint32_t count) {
  uint16_t blocks = uint16_t(count / kBlock);
  if (count % kBlock) blocks = uint16_t(blocks + 1);
  return blocks;
}

// Re-reads the device's counter after a failed write: false when the
// request failed (the storage request then gets no reply).
bool reread_counter() {
  uint32_t c = 0;
  if (VEXA_VFS_ioctl(g_rpmb_fd, RPMB_IOCTL_PELLAN_GET_CNT, &c) < 0) {
    SST_LOGE("Call cmd RPMB_IOCTL_PELLAN_GET_CNT fail\n");
    return false;
  }
  // The GET_CNT answer carries no MAC, so it may not take the counter below a value proven by a
  // verified response. The old counter is kept, and the caller still reports the write's own
  // failure.
  if (g_verified && c < g_verified_counter) {
    SST_LOGE("rpmb counter went back! (%x < %x)\n", c, g_verified_counter);
    return true;
  }
  g_rpmb_counter = c;
  return true;
}

}  // namespace

void rpmb_reset_state() {
  g_verified_counter = 0;
  g_verified = false;
}

int rpmb_setup() {
  if (g_rpmb_mode) {
    g_rpmb_max_wr_size = 16;
    // The exclusive create fails when the file exists, and the second open then takes it as it is,
    // so earlier contents survive a restart.
    int fd = VEXA_VFS_open(SST_VIRTUAL_RPMB, kOpenCreate, kVirtualMode);
    if (fd < 0) fd = VEXA_VFS_open(SST_VIRTUAL_RPMB, kOpenRw, 0);
    if (fd < 0) {
      SST_LOGE("open virtual rpmb failed!\n");
      return -1;
    }
    // The open only proves that the file is usable; each virtual request opens it again for
    // itself.
    VEXA_VFS_close(fd);
    g_rpmb_init = true;
    return 0;
  }
  g_rpmb_fd = VEXA_VFS_open(SST_RPMB_DEVICE, VEXA_O_RDWR, 0);
  if (g_rpmb_fd < 0) {
    SST_LOGE("Open Dev emmcrpmb0 Error!\n");
    g_rpmb_fd = -1;
    return -1;
  }
  int r = -1;
  uint32_t counter = 0, max_wr = 0;
  if (VEXA_VFS_ioctl(g_rpmb_fd, RPMB_IOCTL_PELLAN_GET_CNT, &counter) < 0) {
    SST_LOGE("Call cmd RPMB_IOCTL_PELLAN_GET_CNT fail\n");
  } else if (VEXA_VFS_ioctl(g_rpmb_fd, RPMB_IOCTL_PELLAN_GET_MAX_WR_SIZE, &max_wr) < 0) {
    SST_LOGE("Call cmd RPMB_IOCTL_PELLAN_GET_MAX_WR_SIZE fail\n");
  } else {
    SST_LOGI("get rpmb max_wr_size is 0x%x\n", max_wr);
    if (sst_get_key(1, g_rpmb_key, sizeof g_rpmb_key) != 0) {
      SST_LOGE("get rpmb key error!!!\n");
      memset(g_rpmb_key, 0, sizeof g_rpmb_key);
    } else {
      r = 0;
    }
  }
  // Shared exit for the three failures above. The descriptor returns to -1 and g_rpmb_init stays
  // false, so the next open of an RPMB partition tries the whole set-up again.
  if (r != 0) {
    VEXA_VFS_close(g_rpmb_fd);
    g_rpmb_fd = -1;
    return r;
  }
  // The globals are set only once every step has succeeded, so a failed attempt leaves no
  // half-valid counter or size.
  g_rpmb_counter = counter;
  g_rpmb_max_wr_size = max_wr;
  g_rpmb_init = true;
  return 0;
}

// Writes count bytes from block address on. With 10000 bytes at address 100 there are 40 blocks:
// 32 at address 100, then 8 at 132, and the counter rises by two, once per batch. Batches already
// accepted stay written when a later one fails.
int rpmb_req_write_multi_block(uint32_t address, uint8_t* data, uint32_t count) {
  uint16_t blocks = block_count(count);
  uint32_t left = count;
  uint8_t* p = data;
  int status = 0;
  bool failed = false;
  while (blocks > 0) {
    const uint32_t n = blocks < kBatch ? blocks : kBatch;
    SST_LOGD("total_blkcnt=%d, tran_blkcnt=%d\n", blocks, int(n));
    // The first half holds n frames of 512 bytes, the second half the MAC input. For n = 32 the
    // input starts at 16384 and takes 32 * 284 = 9088 bytes.
    auto* buf = static_cast<uint8_t*>(kx_sys_malloc(n * 1024));
    if (!buf) {
      SST_LOGE("RPMB_ALLOC_ERROR\n");
      status = 5;
      failed = true;
      break;
    }
    memset(buf, 0, n * 1024);
    uint8_t* mac_input = buf + n * kFrame;
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* f = buf + k * kFrame;
      // Every frame of a batch carries the batch's start address, block count and counter; only
      // the data differs.
      put16(f, kTypeAt, kWriteRequest);
      put16(f, kAddressAt, uint16_t(address));
      put16(f, kCountAt, uint16_t(n));
      put32(f, kCounterAt, g_rpmb_counter);
      // The last block may be partial. The buffer was cleared, so the rest of it is written as
      // zeros: of 300 bytes the second block gets 44 bytes and 212 zeros.
      uint32_t take = left < kBlock ? left : kBlock;
      memcpy(f + kDataAt, p + k * kBlock, take);
      left -= take;
      memcpy(mac_input + k * kMacInput, f + kDataAt, kMacInput);
    }
    // One MAC covers the whole batch and goes into the last frame only. It must be computed after
    // all fields are filled in, since it includes them.
    if (!mac_of(mac_input, n * kMacInput, buf + (n - 1) * kFrame + kMacAt)) {
      status = -1;
    } else if (device_request(RPMB_IOCTL_PELLAN_WRITE_DATA, buf, n * 1024) < 0) {
      SST_LOGE("Call cmd RPMB_IOCTL_PELLAN_WRITE_DATA fail\n");
      status = -1;
    } else {
      // The device's answer replaces the request in the same buffer, and for a write it is the
      // first frame alone.
      const uint8_t* resp = buf;
      uint8_t mac[32];
      uint16_t result = get16(resp, kResultAt);
      if (result != 0) {
        SST_LOGE("result error!!! (%x)\n", result);
        status = result;
      } else if (!mac_of(resp + kDataAt, kMacInput, mac) || !same_mac(mac, resp + kMacAt)) {
        SST_LOGE("hmac compare error!!!\n");
        status = 1;
      } else if (get16(resp, kTypeAt) != kWriteResponse ||
                 get16(resp, kAddressAt) != uint16_t(address)) {
        // A verified answer to another request is no answer to this one.
        SST_LOGE("response mismatch!!! (%x %x)\n", get16(resp, kTypeAt), get16(resp, kAddressAt));
        status = 1;
      } else if (get32(resp, kCounterAt) != g_rpmb_counter + 1) {
        SST_LOGE("write counter error!!! (%x)\n", get32(resp, kCounterAt));
        status = 3;
      } else {
        g_rpmb_counter = get32(resp, kCounterAt);
        g_verified_counter = g_rpmb_counter;
        g_verified = true;
      }
    }
    kx_sys_free(buf);
    if (status != 0) {
      failed = true;
      break;
    }
    // Always a full batch's step; only the last batch can be shorter, and p is not used after it.
    p += kBatch * kBlock;
    blocks = uint16_t(blocks - n);
    address += n;
  }
  if (blocks > 0) SST_LOGE("RPMB_TRANSFER_NOT_COMPLETE!!!!!!\n");
  // The device may or may not have counted the failed write, so the counter is fetched again
  // before another write relies on it. If that fails too, the caller gets SST_NO_REPLY in place of
  // the status.
  if (failed && !reread_counter()) return SST_NO_REPLY;
  return status;
}

int rpmb_req_read_multi_block(uint32_t address, uint8_t* data, uint32_t count) {
  uint16_t blocks = block_count(count);
  uint32_t left = count;
  uint8_t* p = data;
  int status = 0;
  while (blocks > 0) {
    const uint32_t n = blocks < kBatch ? blocks : kBatch;
    SST_LOGD("total_blkcnt=%d, tran_blkcnt=%d\n", blocks, int(n));
    auto* buf = static_cast<uint8_t*>(kx_sys_malloc(n * 1024));
    if (!buf) {
      SST_LOGE("RPMB_ALLOC_ERROR\n");
      status = 5;
      break;
    }
    memset(buf, 0, n * 1024);
    // A fresh random value for each batch, which the answer must repeat; without it an old,
    // correctly authenticated answer could pass for the current one.
    uint8_t nonce[16];
    if (kx_pf_cp_rd_random(0, nonce, sizeof nonce) != 0) {
      SST_LOGE("get nonce error!!!\n");
      status = -1;
    } else {
      // A read request is a single frame without a MAC; the rest of the buffer is room for the n
      // answer frames.
      put16(buf, kTypeAt, kReadRequest);
      put16(buf, kAddressAt, uint16_t(address));
      memcpy(buf + kNonceAt, nonce, sizeof nonce);
      if (device_request(RPMB_IOCTL_PELLAN_READ_DATA, buf, n * 1024) < 0) {
        SST_LOGE("Call cmd RPMB_IOCTL_PELLAN_WRITE_DATA fail\n");
        status = -1;
      }
    }
    if (status == 0) {
      uint8_t* mac_input = buf + n * kFrame;
      // The device's MAC covers the frames' parts in order, so they are gathered into one run
      // before it is checked against the MAC in the last frame.
      for (uint32_t k = 0; k < n; ++k) memcpy(mac_input + k * kMacInput, buf + k * kFrame + kDataAt, kMacInput);
      const uint8_t* last = buf + (n - 1) * kFrame;
      uint8_t mac[32];
      uint16_t result = get16(last, kResultAt);
      if (result != 0) {
        SST_LOGE("result error!!! (%x)\n", result);
        status = result;
      } else if (!mac_of(mac_input, n * kMacInput, mac) || !same_mac(mac, last + kMacAt)) {
        SST_LOGE("hmac compare error!!!\n");
        status = 1;
      } else {
        // Every frame must answer this request: its nonce, type, result,
        // start address and block count.
        for (uint32_t k = 0; k < n && status == 0; ++k) {
          const uint8_t* f = buf + k * kFrame;
          if (memcmp(f + kNonceAt, nonce, sizeof nonce) != 0 || get16(f, kTypeAt) != kReadResponse ||
              get16(f, kResultAt) != 0 || get16(f, kAddressAt) != uint16_t(address) ||
              get16(f, kCountAt) != n) {
            SST_LOGE("hmac compare error!!!\n");
            status = 1;
          }
        }
      }
      // Data is copied out only now, after the MAC and every frame have passed.
      if (status == 0) {
        for (uint32_t k = 0; k < n; ++k) {
          uint32_t take = left < kBlock ? left : kBlock;
          memcpy(p + k * kBlock, buf + k * kFrame + kDataAt, take);
          left -= take;
        }
      }
    }
    kx_sys_free(buf);
    if (status != 0) {
      // Nothing unverified reaches the client: the failed batch's part is
      // left zero.
      uint32_t part = left < n * kBlock ? left : n * kBlock;
      memset(p, 0, part);
      break;
    }
    p += kBatch * kBlock;
    blocks = uint16_t(blocks - n);
    address += n;
  }
  if (blocks > 0) SST_LOGE("RPMB_TRANSFER_NOT_COMPLETE!!!!!!\n");
  return status;
}

int rpmb_req_vfs_write(uint32_t address, uint8_t* data, uint32_t count) {
  int status = 0;
  int fd = VEXA_VFS_open(SST_VIRTUAL_RPMB, kOpenRw, 0);
  if (fd < 0) {
    SST_LOGE("open virtual rpmb failed!\n");
    status = -1;
  } else {
    // Blocks lie one after another in the file, so address 4 starts at byte 1024.
    const int32_t offset = int32_t(address * kBlock);
    int r = VEXA_VFS_lseek(fd, offset, 0);
    if (r != offset) {
      VEXA_VFS_close(fd);
      SST_LOGE("find virtual rpmb coordinate failed! err %d\n", r);
      // A wrong but non-negative position is also an error; 0 is turned into -1 because a status
      // of 0 would mean success.
      status = r ? r : -1;
    } else {
      r = VEXA_VFS_write(fd, data, count);
      if (r < 0 || uint32_t(r) != count) {
        VEXA_VFS_close(fd);
        SST_LOGE("write virtual rpmb failed! err %d\n", r);
        // A short write is a failed one.
        status = r < 0 ? r : -1;
      } else {
        VEXA_VFS_close(fd);
      }
    }
  }
  if (status != 0) SST_LOGE("rpmb_req_vfs_write fail, err is %d\n", status);
  return status;
}

int rpmb_req_vfs_read(uint32_t address, uint8_t* data, uint32_t count) {
  int fd = VEXA_VFS_open(SST_VIRTUAL_RPMB, kOpenRw, 0);
  if (fd < 0) {
    SST_LOGE("open virtual rpmb failed!\n");
    return -1;
  }
  int r = VEXA_VFS_lseek(fd, int32_t(address * kBlock), 0);
  if (r < 0) {
    VEXA_VFS_close(fd);
    SST_LOGE("find virtual rpmb coordinate failed! err %d\n", r);
    return r;
  }
  uint32_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated from where it stopped. A
  // result of 0 is the end of the file and leaves the rest to the fill below.
  while (got < count) {
    r = VEXA_VFS_read(fd, data + got, count - got);
    if (r < 0) {
      VEXA_VFS_close(fd);
      SST_LOGE("read virtual rpmb failed! err %d\n", r);
      return r;
    }
    if (r == 0) break;
    got += uint32_t(r);
  }
  // Blocks never written read as zeros, not as what the dataspace held.
  if (got < count) memset(data + got, 0, count - got);
  VEXA_VFS_close(fd);
  return 0;
}
