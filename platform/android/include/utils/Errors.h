// Status codes of the host binder and HIDL layers (negative errno values, as
// callers compare them).
#ifndef FP_ANDROID_UTILS_ERRORS_H
#define FP_ANDROID_UTILS_ERRORS_H

#include <cerrno>
#include <cstdint>

namespace android {

using status_t = int32_t;

enum : status_t {
  OK = 0,
  NO_ERROR = 0,
  UNKNOWN_ERROR = INT32_MIN,
  NO_MEMORY = -ENOMEM,
  INVALID_OPERATION = -ENOSYS,
  BAD_VALUE = -EINVAL,
  BAD_TYPE = UNKNOWN_ERROR + 1,
  NAME_NOT_FOUND = -ENOENT,
  PERMISSION_DENIED = -EPERM,
  ALREADY_EXISTS = -EEXIST,
  DEAD_OBJECT = -EPIPE,
  FAILED_TRANSACTION = UNKNOWN_ERROR + 2,
  BAD_INDEX = -EOVERFLOW,
  NOT_ENOUGH_DATA = -ENODATA,
  UNKNOWN_TRANSACTION = -EBADMSG,
  NO_INIT = -ENODEV,
};

}  // namespace android

#endif
