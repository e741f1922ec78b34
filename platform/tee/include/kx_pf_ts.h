// Trusted-storage files of the trusted platform.
//
// Names are plain file names inside the program's trusted storage; a program
// whose start path switches directory names on names files and directories
// below the storage root with '/' between the components.  Descriptors are 0
// or more; every failure is a negative result.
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

// Origins of kx_pf_ts_lseek.
enum { KX_TS_SEEK_SET = 0, KX_TS_SEEK_CUR = 1, KX_TS_SEEK_END = 2 };

int kx_pf_ts_open(const char* path, int flags);
int kx_pf_ts_close(int fd);
// Bytes read (0 at the end of the file), negative on failure.
int kx_pf_ts_cp_read(int fd, void* buf, uint32_t len);
// Bytes written, negative on failure.
int kx_pf_ts_cp_write(int fd, const void* buf, uint32_t len);
// The same as the two calls above.
int kx_pf_ts_read(int fd, void* buf, uint32_t len);
int kx_pf_ts_write(int fd, const void* buf, uint32_t len);
// Moves the file position; the new position, negative on failure.
int kx_pf_ts_lseek(int fd, int32_t offset, int whence);
// Size in bytes; 0 on failure.
int kx_pf_ts_size(int fd);
// Non-zero when the file exists.
int kx_pf_ts_exist(const char* path);
// 0 when the file was deleted.
int kx_pf_ts_unlink(const char* path);
// One directory level (its parent must exist); an existing directory is no
// failure.  Only for programs with directory names.
int kx_pf_ts_mkdir(const char* path, uint32_t mode);
// Deletes an empty directory.
int kx_pf_ts_rmdir(const char* path);

#ifdef __cplusplus
}
#endif
