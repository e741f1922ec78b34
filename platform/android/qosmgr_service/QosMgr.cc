// The policy daemon's service object: each transaction calls one exported
// wrapper of the daemon, found by name in the process.
#include "QosMgr.h"

#include <dlfcn.h>

#include "binder/Parcel.h"

namespace android {

// Turns a transaction into a call of an exported function. The code picks a table row, the row
// gives the symbol to look up and how many 32-bit integers to read first, and the function's
// result becomes the reply. Codes outside the table's range go to the base class.
const char* const QosMgr::kDescriptor = "android.QosMgr";

namespace {

struct Export {
  const char* name;
  int args;
};

// Row order must follow the transaction enum, because onTransact indexes with code -
// NWL_POWER_HINT: SCN_CONFIG is the fifth code, so it takes index 4, the row with 6 arguments.
const Export kExports[] = {
    {"PowerHal_Wrap_nwlPowerHint", 2}, {"PowerHal_Wrap_nwlCusPowerHint", 2},
    {"PowerHal_Wrap_querySysInfo", 2}, {"PowerHal_Wrap_scnReg", 0},
    {"PowerHal_Wrap_scnConfig", 6},    {"PowerHal_Wrap_scnUnreg", 1},
    {"PowerHal_Wrap_scnEnable", 2},    {"PowerHal_Wrap_scnDisable", 1},
    {"PowerHal_TouchBoost", 1},
};

}  // namespace

const String16& QosMgr::getInterfaceDescriptor() const {
  static const String16 d(kDescriptor);
  return d;
}

status_t QosMgr::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (code < NWL_POWER_HINT || code > TOUCH_BOOST) {
    return BBinder::onTransact(code, data, reply, flags);
  }
  if (!data.enforceInterface(getInterfaceDescriptor())) return BAD_TYPE;
  const Export& e = kExports[code - NWL_POWER_HINT];
  int32_t a[6] = {};
  for (int i = 0; i < e.args; ++i) {
    if (data.readInt32(&a[i]) != OK) return BAD_VALUE;
  }
  void* fn = ::dlsym(RTLD_DEFAULT, e.name);
  if (!fn) return NAME_NOT_FOUND;
  int32_t r = 0;
  // The cast must match the argument count. Six arguments go through default, so a row with 3 to 5
  // would need its own case.
  switch (e.args) {
    case 0: r = reinterpret_cast<int32_t (*)()>(fn)(); break;
    case 1: r = reinterpret_cast<int32_t (*)(int32_t)>(fn)(a[0]); break;
    case 2: r = reinterpret_cast<int32_t (*)(int32_t, int32_t)>(fn)(a[0], a[1]); break;
    default:
      r = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>(fn)(
          a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
  }
  return reply->writeInt32(r);
}

}  // namespace android
