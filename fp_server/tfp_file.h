// The second TA's wrappers of trusted-storage files and of the heap.
//
// Paths are relative to the TA's trusted storage.  A descriptor greater than
// 0 is an open file; callers treat 0 or less as a failed open.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Open flags the TA passes.
constexpr int TFP_O_RDONLY = 0;       // read
constexpr int TFP_O_RDWR = 2;         // read and write an existing file
constexpr int TFP_O_RDWR_CREAT = 66;  // read and write, created when missing

int tfp_file_open(const char* path, int flags);
int tfp_file_close(int fd);
// Opens for reading and closes at once: the descriptor it had (> 0), or -1.
int tfp_file_exist(const char* path);
int tfp_file_seek(int fd, int offset, int flags);
// Bytes moved, negative on failure.
int tfp_file_read(int fd, void* buf, uint32_t nbytes);
int tfp_file_write(int fd, const void* buf, uint32_t nbytes);
// Directories are made with mode 0777; a caller's own mode is ignored.
int tfp_file_mkdir(const char* path, int mode = 0777);
int tfp_file_rmdir(const char* path);
int tfp_file_remove(const char* path);
// Size in bytes.
int tfp_file_getLength(int fd);

void* tfp_malloc(size_t size);
void* tfp_calloc(size_t num, size_t size);
void* tfp_realloc(void* ptr, size_t new_size);
void tfp_free(void* buffer);
int tfp_memcmp(const void* s1, const void* s2, size_t n);
void* tfp_memcpy(void* dest, const void* src, size_t n);
void* tfp_memset(void* s, int c, size_t n);
