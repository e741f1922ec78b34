// Trusted-storage files of the trusted platform.
//
// Names are plain file names inside the program's trusted storage.
// Descriptors are 0 or more; every failure is a negative result.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Open flags.
enum {
  KX_TS_O_RDONLY = 0x0,
  KX_TS_O_WRONLY = 0x1,
  KX_TS_O_RDWR = 0x2,
  KX_TS_O_CREAT = 0x40,
  KX_TS_O_TRUNC = 0x200,
  KX_TS_O_SYNC = 0x1000,
};

int kx_pf_ts_open(const char* path, int flags);
int kx_pf_ts_close(int fd);
// Bytes read (0 at the end of the file), negative on failure.
int kx_pf_ts_cp_read(int fd, void* buf, uint32_t len);
// Bytes written, negative on failure.
int kx_pf_ts_cp_write(int fd, const void* buf, uint32_t len);
// Size in bytes; 0 on failure.
int kx_pf_ts_size(int fd);
// Non-zero when the file exists.
int kx_pf_ts_exist(const char* path);
// 0 when the file was deleted.
int kx_pf_ts_unlink(const char* path);

#ifdef __cplusplus
}
#endif
