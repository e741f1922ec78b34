// File calls of the trusted platform on the normal world's file system, and
// the control requests of its device nodes.
//
// Paths are absolute names in the normal world ("/data/...").  Results are
// 32-bit: negative on failure (then VEXA_VFS_errno tells why), except
// VEXA_VFS_opendir, whose 64-bit handle is 0 on failure.  Open flags and
// modes carry the normal world's numeric values.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Open flags (the normal world's values).
#define VEXA_O_RDONLY 0x0000u
#define VEXA_O_WRONLY 0x0001u
#define VEXA_O_RDWR 0x0002u
#define VEXA_O_CREAT 0x0040u
#define VEXA_O_EXCL 0x0080u
#define VEXA_O_TRUNC 0x0200u
#define VEXA_O_APPEND 0x0400u
#define VEXA_O_DSYNC 0x1000u

int VEXA_VFS_open(const char* path, uint32_t flags, uint32_t mode);
int VEXA_VFS_read(int fd, void* buf, uint32_t count);
int VEXA_VFS_write(int fd, const void* buf, uint32_t count);
int VEXA_VFS_close(int fd);
int VEXA_VFS_ftruncate(int fd, uint32_t length);
int VEXA_VFS_unlink(const char* path);
// Origin 0 start, 1 current position, 2 end; the new position.
int VEXA_VFS_lseek(int fd, int32_t offset, int origin);
int VEXA_VFS_rename(const char* from, const char* to);
int VEXA_VFS_copy(const char* from, const char* to);
int VEXA_VFS_tell(int fd);
int VEXA_VFS_size(int fd);
int VEXA_VFS_get_flags(int fd);
int VEXA_VFS_mkdir(const char* path, uint32_t mode);
int VEXA_VFS_rmdir(const char* path);
uint64_t VEXA_VFS_opendir(const char* path);
// Writes the next entry's name, terminated, into buf (room for `size`
// bytes); its length, 0 after the last entry.
int VEXA_VFS_readdir(uint64_t dir, void* buf, uint32_t size);
int VEXA_VFS_closedir(uint64_t dir);
// The error number of the calling thread's last failed call.
int VEXA_VFS_errno(void);
// A control request on a device node's descriptor.
int VEXA_VFS_ioctl(int fd, uint32_t request, void* arg);

// The argument of the RPMB device's frame transfers (requests 5 and 6): the
// buffer's length and the buffer.
struct vexa_rpmb_transfer {
  uint32_t length;
  uint8_t* buffer;
};

#ifdef __cplusplus
}
#endif
