// Checked entry points of the time library.
#include "kx_pf_time.h"

#include "log_msg.h"

// Null-checking wrappers that pass time requests on to GetUpTime, GetREETime and GetExactTime and
// turn any failure of the first two into -1.
#define PLOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "kx_pf_time", __LINE__, __func__, ##__VA_ARGS__)

extern "C" {

int kx_pf_time_get_system_time(uint32_t* seconds, uint32_t* milliseconds) {
  if (!seconds || !milliseconds) {
    PLOGE("kx_pf_time_get_system_time seconds or million_seconds is NULL! \n\n");
    return -1;
  }
  // Reading into a local array first leaves the caller's values unchanged when the call fails.
  uint32_t t[2] = {};
  if (GetUpTime(t) != 0) return -1;
  *seconds = t[0];
  *milliseconds = t[1];
  return 0;
}

int kx_pf_time_get_ree_time(uint32_t* seconds, uint32_t* milliseconds) {
  if (!seconds || !milliseconds) {
    PLOGE("kx_pf_time_get_ree_time seconds or million_seconds is NULL! \n\n");
    return -1;
  }
  uint32_t t[2] = {};
  if (GetREETime(t) != 0) return -1;
  *seconds = t[0];
  *milliseconds = t[1];
  return 0;
}

int kx_pf_time_get_microseconds(uint32_t* high, uint32_t* low) {
  if (!high || !low) {
    PLOGE("kx_pf_time_get_microseconds high or low is NULL! \n\n");
    return -1;
  }
  return GetExactTime(high, low);
}

}  // extern "C"
