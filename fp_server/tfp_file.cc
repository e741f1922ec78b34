// The second TA's file and memory wrappers over trusted storage and the
// standard library's heap; results pass through unchanged.
#include "tfp_file.h"

#include <stdlib.h>
#include <string.h>

#include "kx_pf_ts.h"

// Forwards the TA's file calls to trusted storage and its memory calls to the C library, keeping
// no state of its own. Flags and descriptors cross without translation, so this assertion stops
// the build if the two sets of flag values ever drift apart. Two calls do more than forward: the
// existence test and the directory maker.
static_assert(TFP_O_RDONLY == KX_TS_O_RDONLY && TFP_O_RDWR == KX_TS_O_RDWR &&
                  TFP_O_RDWR_CREAT == (KX_TS_O_RDWR | KX_TS_O_CREAT),
              "the TA's flag values keep their meanings in trusted storage");

int tfp_file_open(const char* path, int flags) { return kx_pf_ts_open(path, flags); }

int tfp_file_close(int fd) { return kx_pf_ts_close(fd); }

int tfp_file_exist(const char* path) {
  // Read-only carries no create bit, so probing a missing path does not make the file.
  const int fd = kx_pf_ts_open(path, TFP_O_RDONLY);
  if (fd <= 0) return -1;
  kx_pf_ts_close(fd);
  // The descriptor is already closed here; callers may test its sign but must not read or write
  // through it.
  return fd;
}

int tfp_file_seek(int fd, int offset, int flags) { return kx_pf_ts_lseek(fd, offset, flags); }

int tfp_file_read(int fd, void* buf, uint32_t nbytes) { return kx_pf_ts_read(fd, buf, nbytes); }

int tfp_file_write(int fd, const void* buf, uint32_t nbytes) {
  return kx_pf_ts_write(fd, buf, nbytes);
}

int tfp_file_mkdir(const char* path, int mode) {
  (void)mode;
  return kx_pf_ts_mkdir(path, 0777);
}

int tfp_file_rmdir(const char* path) { return kx_pf_ts_rmdir(path); }

int tfp_file_remove(const char* path) { return kx_pf_ts_unlink(path); }

int tfp_file_getLength(int fd) { return kx_pf_ts_size(fd); }

void* tfp_malloc(size_t size) { return malloc(size); }
void* tfp_calloc(size_t num, size_t size) { return calloc(num, size); }
void* tfp_realloc(void* ptr, size_t new_size) { return realloc(ptr, new_size); }
void tfp_free(void* buffer) { free(buffer); }
int tfp_memcmp(const void* s1, const void* s2, size_t n) { return memcmp(s1, s2, n); }
void* tfp_memcpy(void* dest, const void* src, size_t n) { return memcpy(dest, src, n); }
void* tfp_memset(void* s, int c, size_t n) { return memset(s, c, n); }
