// Reference counts, strings, the log and the normal-world clock of the host.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "fp_host/android_host.h"
#include "log/log.h"
#include "utils/RefBase.h"
#include "utils/String16.h"

namespace android {

// Implements intrusive reference counting, UTF-8/UTF-16 conversion, Android log output and
// interceptable sleeping. An object and its count block have separate lifetimes: the last strong
// release deletes the object, the last weak release deletes the block. Log calls funnel into one
// writer that can store lines, print them, or both. Wrapped sleep calls convert their argument to
// nanoseconds and meet in one function that either waits or merely records the request. Log and
// clock settings each live in a process-wide state guarded by its own mutex.
RefBase::RefBase() : refs_(new weakref_type(this)) {}

RefBase::~RefBase() { refs_->decWeak(); }

void RefBase::incStrong(const void*) const {
  if (refs_->strong_.fetch_add(1, std::memory_order_relaxed) == 0) {
    refs_->incWeak();  // the strong side's weak reference on the block
    const_cast<RefBase*>(this)->onFirstRef();
  }
}

void RefBase::decStrong(const void*) const {
  // Copied first because `refs_` is a member of the object that the delete below destroys.
  weakref_type* refs = refs_;
  if (refs->strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    // Releases the weak reference taken in `incStrong`; the destructor has already dropped
    // another, so the block outlives the object only while weak holders remain.
    refs->decWeak();
  }
}

int32_t RefBase::getStrongCount() const { return refs_->strong_.load(); }

// The caller owns the added weak reference and must balance it with `decWeak`.
RefBase::weakref_type* RefBase::createWeak() const {
  refs_->incWeak();
  return refs_;
}

void RefBase::weakref_type::incWeak() { weak_.fetch_add(1, std::memory_order_relaxed); }

void RefBase::weakref_type::decWeak() {
  if (weak_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool RefBase::weakref_type::attemptIncStrong() {
  int32_t c = strong_.load(std::memory_order_relaxed);
  // A count of zero is never raised, so a dying object cannot be revived. A failed exchange
  // reloads `c`, and the loop tests it again.
  while (c > 0) {
    if (strong_.compare_exchange_weak(c, c + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

String16::String16(const char* utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
  while (*s) {
    uint32_t cp = *s++;
    int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
    // Keeps the lead byte's payload bits: 0xE2 has two extra bytes, so the mask is 0x0F and `cp`
    // starts as 2.
    if (extra) cp &= 0x3Fu >> extra;
    // Stops at the first byte that is not a continuation, including the terminator, so a truncated
    // sequence is not read past its end. E2 82 AC gives 2, 130, then 0x20AC.
    for (int i = 0; i < extra && (*s & 0xC0) == 0x80; ++i) cp = (cp << 6) | (*s++ & 0x3F);
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      s_.push_back(char16_t(0xD800 + (cp >> 10)));
      s_.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      s_.push_back(char16_t(cp));
    }
  }
}

String8::String8(const String16& s16) {
  const std::u16string& u = s16.str();
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t cp = u[i];
    // Joins only a high surrogate directly followed by a low one; a lone surrogate is encoded by
    // itself as three bytes below.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      s_.push_back(char(cp));
    } else if (cp < 0x800) {
      s_.push_back(char(0xC0 | (cp >> 6)));
      s_.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s_.push_back(char(0xE0 | (cp >> 12)));
      s_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      s_.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      s_.push_back(char(0xF0 | (cp >> 18)));
      s_.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      s_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      s_.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
}

}  // namespace android

namespace {

struct LogState {
  std::mutex mu;
  bool capture = false;
  bool quiet = false;
  std::vector<fp_host::LogLine> lines;
};

LogState& log_state() {
  static LogState* s = new LogState;  // kept to the end: threads may log at exit
  return *s;
}

struct ClockState {
  std::mutex mu;
  bool record = false;
  std::vector<uint64_t> sleeps;
  std::function<void(size_t, uint64_t)> hook;
};

ClockState& clock_state() {
  static ClockState* s = new ClockState;
  return *s;
}

char prio_letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return prio >= 0 && prio <= ANDROID_LOG_SILENT ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  LogState& s = log_state();
  // Held across storing and printing, so captured lines and stderr keep the same order.
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.capture) s.lines.push_back({prio, tag ? tag : "", text ? text : ""});
  if (!s.quiet) std::fprintf(stderr, "%c/%s: %s\n", prio_letter(prio), tag ? tag : "", text ? text : "");
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut off.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return __android_log_write(prio, tag, buf);
}

namespace fp_host {

void log_capture_start() {
  std::lock_guard<std::mutex> lock(log_state().mu);
  log_state().capture = true;
  log_state().lines.clear();
}

// Keeps the captured lines, which stay readable until the next start clears them.
void log_capture_stop() {
  std::lock_guard<std::mutex> lock(log_state().mu);
  log_state().capture = false;
}

std::vector<LogLine> log_captured() {
  std::lock_guard<std::mutex> lock(log_state().mu);
  return log_state().lines;
}

void log_set_quiet(bool quiet) {
  std::lock_guard<std::mutex> lock(log_state().mu);
  log_state().quiet = quiet;
}

void clock_record_sleeps(bool on) {
  std::lock_guard<std::mutex> lock(clock_state().mu);
  clock_state().record = on;
  // Clears when switching off too, so read the recorded sleeps before stopping.
  clock_state().sleeps.clear();
}

std::vector<uint64_t> clock_recorded_sleeps_ns() {
  std::lock_guard<std::mutex> lock(clock_state().mu);
  return clock_state().sleeps;
}

void clock_set_sleep_hook(std::function<void(size_t, uint64_t)> hook) {
  std::lock_guard<std::mutex> lock(clock_state().mu);
  clock_state().hook = std::move(hook);
}

void clock_sleep_ns(uint64_t ns) {
  ClockState& s = clock_state();
  std::function<void(size_t, uint64_t)> hook;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.record) {
      index = s.sleeps.size();
      s.sleeps.push_back(ns);
      // Copied under the lock but called after its release, so the hook can use the clock
      // functions without deadlocking.
      hook = s.hook;
    } else {
      // Marks a real sleep; recorded ones carry their zero-based position and return without
      // waiting.
      index = SIZE_MAX;
    }
  }
  if (index != SIZE_MAX) {
    if (hook) hook(index, ns);
    return;
  }
  timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
  // An interrupted sleep writes the remaining time back into `ts`, so the retry waits only for the
  // rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace fp_host

// Sleeps of vendor code, wrapped at link time (-Wl,--wrap=sleep ...).
extern "C" unsigned int __wrap_sleep(unsigned int seconds) {
  // Widened before multiplying, since even 5 seconds is 5000000000 ns and exceeds 32 bits.
  fp_host::clock_sleep_ns(uint64_t(seconds) * 1000000000u);
  return 0;
}

extern "C" int __wrap_usleep(useconds_t usec) {
  fp_host::clock_sleep_ns(uint64_t(usec) * 1000u);
  return 0;
}

extern "C" int __wrap_nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= 1000000000 || req->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  fp_host::clock_sleep_ns(uint64_t(req->tv_sec) * 1000000000u + uint64_t(req->tv_nsec));
  // Nothing is left over, because `clock_sleep_ns` resumes after signals.
  if (rem) *rem = timespec{0, 0};
  return 0;
}
