// Files in the TA's trusted storage.  Every function clears vx_last_error
// first and leaves 0, -22 (bad argument) or -5 (platform failure) in it.
#include "kx_pf_ts.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"

// Wraps platform file descriptors in opaque handles and records failures in vx_last_error. A
// handle of 0 means failure, so descriptor 0 cannot be its own handle: vx_file_open returns the
// address of g_file_fd for it, and descriptor_of maps that address back. g_file_fd is 0 while that
// descriptor is open and -1 otherwise. The functions share one error variable, so read it before
// the next call.
int32_t g_file_fd = -1;
int32_t vx_last_error = 0;

namespace {

constexpr const char kTag[] = "corvane-file";

vx_file_t zero_handle() { return reinterpret_cast<vx_file_t>(&g_file_fd); }

int descriptor_of(vx_file_t handle) {
  if (handle == zero_handle()) return g_file_fd;
  return int(intptr_t(handle));
}

// The second character must be a letter: "rw" gives 0x1002, while "r+" and "rb" give 0 just like
// "r".
int flags_of(const char* mode) {
  if (mode[0] == 'r') return mode[1] == 'w' ? 0x1002 : 0;
  if (mode[0] == 'w') return mode[1] == 'r' ? 0x1242 : 0x1241;
  return 0;
}

}  // namespace

vx_file_t vx_file_open(const char* path, const char* mode) {
  vx_last_error = 0;
  if (!path || !mode) {
    VX_LOGE(kTag, "error: %s(%s, %s).", __func__, path ? path : "<NULL>", mode ? mode : "<NULL>");
    vx_last_error = VX_ERROR_INVALID;
    return 0;
  }
  const int fd = kx_pf_ts_open(path, flags_of(mode));
  if (fd < 0) {
    VX_LOGE(kTag, "error: fc_open(%s, ..) failed.", path);
    vx_last_error = VX_ERROR_IO;
    return 0;
  }
  if (fd == 0) {
    g_file_fd = 0;
    return zero_handle();
  }
  return vx_file_t(fd);
}

int vx_file_close(vx_file_t handle) {
  vx_last_error = 0;
  if (!handle) {
    vx_last_error = VX_ERROR_INVALID;
    return VX_ERROR_INVALID;
  }
  // The slot is marked closed first, so a stale copy of this handle later passes -1 to the
  // platform instead of descriptor 0.
  if (handle == zero_handle() && g_file_fd == 0) {
    g_file_fd = -1;
    return kx_pf_ts_close(0);
  }
  return kx_pf_ts_close(descriptor_of(handle));
}

size_t vx_file_read(void* buf, size_t size, size_t count, vx_file_t handle) {
  vx_last_error = 0;
  const size_t n = size * count;
  // Dividing back catches a wrapped product: with a 32-bit size_t, 0x10000 * 0x10001 becomes
  // 0x10000, and 0x10000 / 0x10001 is 0. The upper limit keeps n within the int the platform
  // returns.
  if (!buf || n == 0 || !handle || (count && n / count != size) || n > 0x7FFFFFFFu) {
    VX_LOGE(kTag, "error: %s(..).", __func__);
    vx_last_error = VX_ERROR_INVALID;
    return 0;
  }
  const int got = kx_pf_ts_cp_read(descriptor_of(handle), buf, uint32_t(n));
  // Seen as unsigned, a negative result also exceeds n, so one test covers both cases. A short
  // read passes and is returned in bytes, not items.
  if (uint32_t(got) > uint32_t(n)) {
    VX_LOGE(kTag, "kx_pf_ts_cp_read(.., %d) = %d.", int(n), got);
    vx_last_error = VX_ERROR_IO;
    return 0;
  }
  return size_t(got);
}

size_t vx_file_write(const void* buf, size_t size, size_t count, vx_file_t handle) {
  vx_last_error = 0;
  const size_t n = size * count;
  if (!buf || n == 0 || !handle || (count && n / count != size) || n > 0x7FFFFFFFu) {
    VX_LOGE(kTag, "error: %s(..).", __func__);
    vx_last_error = VX_ERROR_INVALID;
    return 0;
  }
  const int put = kx_pf_ts_cp_write(descriptor_of(handle), buf, uint32_t(n));
  // Unlike a read, a partial write is a failure; success returns the item count.
  if (put < 0 || size_t(put) != n) {
    VX_LOGE(kTag, "error: fc_write(.., %d) = err.", int(n));
    vx_last_error = VX_ERROR_IO;
    return 0;
  }
  return count;
}

int32_t vx_file_size(vx_file_t handle) {
  vx_last_error = 0;
  if (!handle) {
    VX_LOGE(kTag, "error: %s(NULL).", __func__);
    vx_last_error = VX_ERROR_INVALID;
    return 0;
  }
  const int size = kx_pf_ts_size(descriptor_of(handle));
  // A size of 0 is reported as a failure, so an empty file ends up here too.
  if (size == 0) {
    VX_LOGE(kTag, "error: kx_pf_ts_size(..) = %d.", size);
    vx_last_error = VX_ERROR_IO;
    return 0;
  }
  return size;
}

int vx_file_exist(const char* path) {
  vx_last_error = 0;
  if (!path) {
    VX_LOGE(kTag, "error: %s(NULL).", __func__);
    vx_last_error = VX_ERROR_INVALID;
    return VX_ERROR_INVALID;
  }
  return kx_pf_ts_exist(path);
}

int vx_file_delete(const char* path) {
  vx_last_error = 0;
  if (!path) {
    VX_LOGE(kTag, "error: %s(NULL).", __func__);
    vx_last_error = VX_ERROR_INVALID;
    return VX_ERROR_INVALID;
  }
  const int r = kx_pf_ts_unlink(path);
  if (r != 0) {
    VX_LOGE(kTag, "error: fc_unlink(..) = %d.", r);
    vx_last_error = VX_ERROR_IO;
    return VX_ERROR_IO;
  }
  return 0;
}

void vx_file_reset(void) {
  // Forgets descriptor 0 without closing it.
  g_file_fd = -1;
  vx_last_error = 0;
}
