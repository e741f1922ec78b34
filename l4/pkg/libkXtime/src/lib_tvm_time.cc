// The time library's clients: the gate's time service "TZ_reetime" and the
// time device channel "time_client".
#include "lib_tvm_time.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kx_pf_time.h"
#include "l4host/l4.h"
#include "log_msg.h"

// Gets time by two routes. The uptime and normal-world clock calls send a single IPC to the gate's
// time service, while the quick time and the switch flag use a device channel. channel_command
// drives that channel: Lib_timeOpen takes the reference and initialises the device, tvm_time_comm
// exchanges one command, and Lib_timeClose ends the session and drops the reference. The reference
// is kept in task-local storage, and its store is a time_objs record made by tvm_time_open and
// freed by tvm_time_close. Exact time and short sleeps read local clocks only.
#define TLOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "lib_tvm_time", __LINE__, __func__, ##__VA_ARGS__)
#define TLOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "lib_tvm_time", __LINE__, __func__, ##__VA_ARGS__)

extern "C" {
uint32_t kx_exact_time = 0;
}

namespace {

// Generic timer ticks per millisecond, which is a 13 MHz counter.
constexpr uint32_t kTicksPerMs = 13000;

// The program's time device reference, in its initialised state (a free,
// initialised mutex and an empty user list) before first use.
struct TimeRef {
  uint32_t state;  // 0 new, 1 being set up, 2 ready
  tvm_dev_ref ref;
};

// Words in a device reply are big-endian; going byte by byte also allows the unaligned offsets 1,
// 5 and 9.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Data bytes a reply to `cmd` must carry: echo and result, and for command 5
// the two time words.
unsigned reply_needs(uint8_t cmd) { return cmd == 5 ? 13u : 5u; }

}  // namespace

extern "C" {

tvm_dev_ref* tvm_time_ref(void) {
  auto* t = static_cast<TimeRef*>(l4host_task_local("libkXtime.tvm_ref_time", sizeof(TimeRef)));
  // The acquire load pairs with the release store below: whoever sees 2 also sees the finished
  // mutex and list.
  if (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != 2) {
    uint32_t expected = 0;
    // Only the caller that moves the state from 0 to 1 does the set-up. The others yield until it
    // reaches 2, so the list is not initialised a second time under a user.
    if (__atomic_compare_exchange_n(&t->state, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      t->ref.mutex.owner = 0;
      t->ref.mutex.lock = 0;
      t->ref.mutex.initialised = 1;
      // An empty circular list is a head that points to itself in both directions.
      t->ref.head.next = &t->ref.head;
      t->ref.head.prev = &t->ref.head;
      __atomic_store_n(&t->state, 2u, __ATOMIC_RELEASE);
    } else {
      while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != 2) sched_yield();
    }
  }
  return &t->ref;
}

// Asks the time service for one clock, kind 1 being the uptime and kind 0 the normal-world clock.
// A failure returns -1 and leaves out unwritten.
int _GetREETime(uint32_t* out, uint32_t kind) {
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_reetime");
  if (l4_is_invalid_cap(gate)) {
    TLOGE("can't get TZ_reetime capability! \n");
    return -1;
  }
  uint32_t* mr = l4_utcb_mr();
  mr[0] = kind;
  l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(tag) || l4_msgtag_label(tag) < 0) {
    TLOGE("ipc call failed! \n");
    return -1;
  }
  // The reply words are taken before logging may overwrite them.
  uint32_t sec = mr[0], usec = mr[1];
  TLOGD("tv_sec : %x   tv_usec : %x \n", sec, usec);
  if (out) {
    out[0] = sec;
    // The service answers in microseconds and callers get whole milliseconds, rounded down: 250999
    // becomes 250.
    out[1] = usec / 1000;
  }
  return 0;
}

int GetUpTime(uint32_t out[2]) { return _GetREETime(out, 1); }
int GetREETime(uint32_t out[2]) { return _GetREETime(out, 0); }
// The system time is the normal-world clock, the same request as GetREETime.
int GetSystemTime(uint32_t out[2]) { return _GetREETime(out, 0); }

int GetExactTime(uint32_t* high, uint32_t* low) {
  uint32_t sec = 0, usec = 0;
  if (l4_gettimeofday(&sec, &usec) != 0) return -1;
  // The multiplication has to be done in 64 bits, since 32 bits overflow from 4295 seconds on.
  // 5000 s gives 5000000000, split into high 1 and low 705032704.
  uint64_t us = uint64_t(sec) * 1000000ull + usec;
  *high = uint32_t(us >> 32);
  *low = uint32_t(us);
  return 0;
}

int kx_msleep(uint32_t ms) {
  // 5 ms is the longest wait that spins, for 65000 ticks; 6 ms already sleeps. A wait of 0 returns
  // at once.
  if (ms > 5) {
    l4_sleep(ms);
    return 0;
  }
  // Short waits spin on the generic timer instead of entering the kernel's
  // timeout machinery.
  uint64_t start = l4_generic_timer_count();
  uint64_t ticks = uint64_t(ms) * kTicksPerMs;
  // Compares elapsed ticks with the target, so the wait lasts at least the requested number of
  // ticks.
  while (l4_generic_timer_count() - start < ticks) {
  }
  return 0;
}

// Open callback for the device reference. It finds the device by name, opens it and hands the heap
// record over through *store only when everything succeeded; each failure path frees the record
// itself.
int tvm_time_open(void* name, void** store) {
  TLOGD("tvm_time_open !\n");
  auto* rec = static_cast<time_objs*>(malloc(sizeof(time_objs)));
  if (!rec) return -1;
  rec->sel_obj_dev = L4_INVALID_CAP;
  rec->sel_obj_o = L4_INVALID_CAP;
  if (tvm_get(&rec->sel_obj_dev, static_cast<const char*>(name)) != 0) {
    TLOGE("Did not get an obj\n");
    free(rec);
    return -1;
  }
  // A lookup can report success and still leave no usable capability, so the capability is tested
  // on its own.
  if (l4_is_invalid_cap(rec->sel_obj_dev)) {
    TLOGE("Did not find an time_server\n");
    free(rec);
    return -1;
  }
  int r = tvm_open_dev(rec->sel_obj_dev, &rec->sel_obj_o);
  TLOGD("time_objs->sel_obj_o(%p) = %x\n", static_cast<void*>(&rec->sel_obj_o), rec->sel_obj_o);
  if (r != 0) {
    TLOGE("open device fail !\n");
    free(rec);
    return -1;
  }
  *store = rec;
  TLOGE("open device ok !\n");
  return 0;
}

int tvm_time_close(void* name, void** store) {
  (void)name;
  TLOGD("tvm_time_close !\n");
  auto* rec = store ? static_cast<time_objs*>(*store) : nullptr;
  if (!rec) {
    TLOGE("time_objs->sel_obj_dev == NULL OR time_objs->sel_obj_o == NULL  is err------\n");
    return -1;
  }
  int r = tvm_close_dev(rec->sel_obj_dev, rec->sel_obj_o);
  TLOGD("time_objs->sel_obj_o(%p) = %x\n", static_cast<void*>(&rec->sel_obj_o), rec->sel_obj_o);
  if (r == 0)
    TLOGE("close device ok !\n");
  else
    TLOGE("close device fail !\n");
  // The record is freed and the store cleared even if the device refused to close, so a second
  // close finds null and returns -1 instead of freeing twice.
  free(rec);
  *store = nullptr;
  return r == 0 ? 0 : -1;
}

int time_multiple_dev_close(void) {
  int result = 0;
  // Uses the same reference and device name as Lib_timeOpen, so that the two calls pair up.
  int r = tvm_dev_ref_close_by_store(tvm_time_ref(), tvm_time_close, &result,
                                     const_cast<char*>("time_client"));
  if (r != 0) {
    TLOGE("Tvm device reference is failed. result=%d.\n", r);
    return -1;
  }
  return 0;
}

// Opening has three stages that can fail: taking the reference (r), the open callback (result) and
// the device's init command. 0 means that all three succeeded and that Lib_timeClose is now due.
int Lib_timeOpen(void) {
  int result = 0;
  tvm_dev_ref* ref = tvm_time_ref();
  int r = tvm_dev_ref_open_by_store(ref, tvm_time_open, &result, const_cast<char*>("time_client"));
  if (r != 0) {
    TLOGE("Tvm device reference is failed. result=%d.\n", r);
    TLOGE("Lib_timeOpen failed!! [result =%d]\n", -1);
    return -1;
  }
  TLOGD("tvm_dev_ref_get_ref(&tvm_ref_time) %d\n", tvm_dev_ref_get_ref(ref));
  if (result != 0) {
    TLOGE("Lib_timeOpen failed!! [result =%d]\n", result);
    return result;
  }
  int init = tvm_time_init();
  if (init == 0) {
    TLOGE("Lib_timeOpen Success!! [result =%d]\n", 0);
    return 0;
  }
  TLOGE("Lib_timeOpen failed!! [result =%d]\n", init);
  // The reference was already taken, so a failed init gives it back. The caller sees the init
  // error, unless this close fails as well and its error replaces it.
  int c = time_multiple_dev_close();
  if (c != 0) {
    TLOGE("Lib_timeOpen:tvm_time_close Failed!![result =%d]\n", c);
    return c;
  }
  return init;
}

// Sends payload as one command and overwrites it with the reply. The reply carries the echoed
// command in byte 0 and a big-endian result in bytes 1-4, and for command 5 two more words at
// bytes 5 and 9. The return value is that result, or a negative value when the exchange itself
// failed.
int tvm_time_comm(dev_payload* payload) {
  auto* rec = static_cast<time_objs*>(tvm_dev_get_store(tvm_time_ref()));
  if (!rec || !payload) return -1;  // the thread holds no channel
  // The command is saved now because the reply replaces the payload, and the echo check below
  // still needs it.
  uint8_t cmd = payload->data[0];
  dev_msg m{};
  m.type = 0;
  m.count = 0;
  m.payload = *payload;
  // One buffer serves both ways: the packed request goes in and the reply is unpacked from it.
  uint8_t packed[TVM_DEV_MSG_MAX] = {};
  int r = assemble_dev_msg(m, packed);
  if (r < 0) {
    TLOGE("time Lib:did not assemble dev msg ! error = %d\n", r);
    return r;
  }
  r = tvm_op_dev(rec->sel_obj_o, packed, 0);
  if (r < 0) {
    TLOGE("time Lib:did not get event\n");
    return r;
  }
  TLOGD("time Lib:op_dev ok!!\n");
  dev_msg out{};
  r = disassemble_dev_msg(&out, payload, packed);
  if (r < 0) {
    TLOGE("time Lib:Did not  disassemble dev msg !! error = %d\n", r);
    return r;
  }
  // The length is checked before any reply byte is read: 1 echo + 4 result = 5 bytes, and 13 with
  // the two time words of command 5.
  if (payload->len < reply_needs(cmd)) return -1;
  if (payload->data[0] != cmd) {
    TLOGE("time Lib: %d opcode is ERROR ! aicmd %d\n", payload->data[0], cmd);
    return -1;
  }
  return int(be32(payload->data + 1));
}

int tvm_time_init(void) {
  auto* rec = static_cast<time_objs*>(tvm_dev_get_store(tvm_time_ref()));
  if (!rec) return -1;
  dev_payload payload{};
  payload.len = 1;
  // Command 0 initialises the device. The exchange follows the same steps as tvm_time_comm, with 0
  // as the expected echo.
  payload.data[0] = 0;
  dev_msg m{};
  m.payload = payload;
  uint8_t packed[TVM_DEV_MSG_MAX] = {};
  int r = assemble_dev_msg(m, packed);
  if (r < 0) {
    TLOGE("time Lib:did not assemble dev msg ! error = %d\n", r);
    return r;
  }
  r = tvm_op_dev(rec->sel_obj_o, packed, 0);
  if (r < 0) {
    TLOGE("time Lib:did not get event\n");
    return r;
  }
  TLOGD("time  Lib:op_dev ok!!\n");
  dev_msg out{};
  r = disassemble_dev_msg(&out, &payload, packed);
  if (r < 0) {
    TLOGE("time Lib:Did not  disassemble dev msg !! error = %d\n", r);
    return r;
  }
  if (payload.len < reply_needs(0)) return -1;
  if (payload.data[0] != 0) {
    TLOGE("time Lib: %d opcode is ERROR !\n", payload.data[0]);
    return -1;
  }
  int result = int(be32(payload.data + 1));
  // A non-zero result from the device is returned unchanged, so Lib_timeOpen can pass it on.
  if (result != 0) {
    TLOGE("time Lib:tvm_time_init error\n");
    return result;
  }
  TLOGD("time Lib:tvm_time_init ok!\n");
  return 0;
}

int Lib_timeClose(void) {
  dev_payload payload{};
  payload.len = 1;
  // Command 1 ends the device session. It must be sent before the reference is dropped, because
  // tvm_time_comm takes its channel from there.
  payload.data[0] = 1;
  int r = tvm_time_comm(&payload);
  TLOGD("time lib: tvm_time_Destroy result=%d \n", r);
  if (r != 0) {
    TLOGE("Lib_timeClose:tvm_time_Destroy failed!! [result =%d]\n", r);
    // The reference is still held on this path, so the call can be repeated, as channel_command
    // does once.
    return r;
  }
  int c = time_multiple_dev_close();
  if (c != 0) TLOGE("Lib_timeClose:tvm_time_close Failed!! [result =%d]\n", c);
  return c;
}

}  // extern "C"

namespace {

// The texts of one device-channel export.
struct Texts {
  // The err and ok texts are joined into a format string and must each contain exactly one %d. The
  // begin and end texts are printed through %s and take no argument.
  const char *open_begin, *open_err, *open_ok, *open_end, *ok, *err, *close_begin, *close_err,
      *close_ok, *close_end;
};

// The entries are matched by position, so their order must follow the fields of Texts.
constexpr Texts kQuick = {
    "lib_tvm_time--- GetSystemTimeQuick OPen begin*****C1--1***********GetSystemTimeQuick\n",
    "lib_tvm_time--- GetSystemTimeQuick OPen err result = %d****C1--1***********err\n",
    "lib_tvm_time--- GetSystemTimeQuick Open success result = %d*****C1--1*********ok\n",
    "lib_tvm_time--- GetSystemTimeQuick OPen end success*******C1--1********GetSystemTimeQuick\n",
    "lib_tvm_time--- GetSystemTimeQuick success getsystemtime_result = %d-----ok\n",
    "lib_tvm_time--- GetSystemTimeQuick err getsystemtime_result = %d-----err\n",
    "lib_tvm_time--- GetSystemTimeQuick Close begin*****C2-1**********GetSystemTimeQuick\n",
    "lib_tvm_time--- GetSystemTimeQuick Close err result = %d*****C2-1**********err\n",
    "lib_tvm_time--- GetSystemTimeQuick Close success result = %d****C2-1**********ok\n",
    "lib_tvm_time--- GetSystemTimeQuick Close end success*********C2-1*******GetSystemTimeQuick\n",
};

constexpr Texts kSwitch = {
    "lib_tvm_time--- SetSystemSwitchFlag Open begin*****C1--1***********SetSystemSwitchFlag\n",
    "lib_tvm_time--- SetSystemSwitchFlag OPen err result = %d****C1--1***********err\n",
    "lib_tvm_time--- SetSystemSwitchFlag Open success result = %d*****C1--1*********ok\n",
    "lib_tvm_time--- SetSystemSwitchFlag OPen end success*******C1--1********SetSystemSwitchFlag\n",
    "lib_tvm_time--- SetSystemSwitchFlag success getsystemtime_result = %d-----ok\n",
    "lib_tvm_time--- SetSystemSwitchFlag err getsystemtime_result = %d-----err\n",
    "lib_tvm_time--- SetSystemSwitchFlag Close begin*****C2-1**********SetSystemSwitchFlag\n",
    "lib_tvm_time--- SetSystemSwitchFlag Close err result = %d*****C2-1**********err\n",
    "lib_tvm_time--- SetSystemSwitchFlag Close success result = %d****C2-1**********ok\n",
    "lib_tvm_time--- SetSystemSwitchFlag Close end success*********C2-1*******SetSystemSwitchFlag\n",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Open the thread's channel, run one command, close it again.
int channel_command(const Texts& t, uint8_t cmd, uint32_t* out) {
  log_msg(2, 2, "[D][%s:%d/%s]%s", "lib_tvm_time", __LINE__, __func__, t.open_begin);
  int r = Lib_timeOpen();
  if (r != 0) {
    // One retry is made. If it succeeds, only the open_end text is logged, since open_ok belongs
    // to a first attempt that worked.
    r = Lib_timeOpen();
    if (r != 0) {
      log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.open_err).c_str(), "lib_tvm_time", __LINE__,
              __func__, r);
      return r;
    }
  } else {
    log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.open_ok).c_str(), "lib_tvm_time", __LINE__,
            __func__, r);
  }
  log_msg(2, 5, "[E][%s:%d/%s]%s", "lib_tvm_time", __LINE__, __func__, t.open_end);

  dev_payload payload{};
  payload.len = 1;
  payload.data[0] = cmd;
  // A failed command does not return early: the channel is open and still has to be closed below.
  int result = tvm_time_comm(&payload);
  if (result == 0) {
    if (out) {
      // Bytes 5-12 are covered by the length check only for command 5, so other commands must pass
      // a null out.
      out[0] = be32(payload.data + 5);
      out[1] = be32(payload.data + 9);
    }
    log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.ok).c_str(), "lib_tvm_time", __LINE__, __func__,
            result);
  } else {
    log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.err).c_str(), "lib_tvm_time", __LINE__,
            __func__, result);
  }

  log_msg(2, 5, "[E][%s:%d/%s]%s", "lib_tvm_time", __LINE__, __func__, t.close_begin);
  r = Lib_timeClose();
  if (r != 0) {
    r = Lib_timeClose();
    if (r != 0) {
      log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.close_err).c_str(), "lib_tvm_time", __LINE__,
              __func__, r);
      // A close that fails twice hides the command's own result, and out may already be filled
      // when this error is returned.
      return r;
    }
  } else {
    log_msg(2, 5, (std::string("[E][%s:%d/%s]") + t.close_ok).c_str(), "lib_tvm_time", __LINE__,
            __func__, r);
  }
  log_msg(2, 5, "[E][%s:%d/%s]%s", "lib_tvm_time", __LINE__, __func__, t.close_end);
  return result;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" int GetSystemTimeQuick(uint32_t out[2]) { return channel_command(kQuick, 5, out); }

// Command 6 returns no time words, hence the null output.
extern "C" int SetSystemSwitchFlag(void) { return channel_command(kSwitch, 6, nullptr); }
