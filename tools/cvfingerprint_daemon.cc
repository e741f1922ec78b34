// cvfingerprint-daemon: stand-in for the normal-world fingerprint daemon.
//
// Registers "CorvaneFingerprintService" on /dev/vndbinder and reads and writes
// the parcels of its two interfaces itself (not through the bridge's
// proxies), so that both ends check each other.  By default it runs the
// command table of cvfingerprint_commands.h; options script the answers:
//
//   --record FILE      append "<code> <hex of the bytes after the token>" per
//                      transaction ("<code> badtoken" for a wrong token)
//   --reply MODE       answer to code 1: table (default), echo, shorter,
//                      longer, lastlow, lasthigh, lastneg, empty, delay, exit
//   --delay-ms N       the wait of --reply delay (then it echoes)
//   --exception N      the exception header word of every code-1 reply (0)
//   --events LIST      events raised after each code 2, comma-separated:
//                      E:HEX (event E with bytes), len0:E, badtoken, neglen,
//                      overlen, flood:N (N events 100.., 16 bytes each)
//   --events-from K    raises them only from the K-th code 2 on (1)
//   --exit-after N     ends after the N-th code-1 transaction (after replying)
//   --name NAME        the service name
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binder/Binder.h"
#include "binder/IServiceManager.h"
#include "binder/Parcel.h"
#include "binder/ProcessState.h"
#include "cvfingerprint_commands.h"
#include "fp_host/android_host.h"

using namespace android;

namespace {

struct Options {
  std::string record;
  std::string reply = "table";
  int delay_ms = 0;
  int32_t exception = 0;
  std::string events;
  int events_from = 1;
  int exit_after = 0;
  std::string name = "CorvaneFingerprintService";
};

constexpr uint32_t kInvoke = 1, kSetCallback = 2, kShared = 4, kOnEvent = 1;

std::string hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

class Daemon : public BBinder {
 public:
  explicit Daemon(Options o) : o_(std::move(o)) {
    shared_ = ::memfd_create("cvfp-shared", MFD_CLOEXEC);
    if (shared_ >= 0 && ::ftruncate(shared_, cvfp_host::kSharedBytes) != 0) {
      ::close(shared_);
      shared_ = -1;
    }
  }

  const String16& getInterfaceDescriptor() const override { return service_; }

 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    if (code != kInvoke && code != kSetCallback && code != kShared) {
      return BBinder::onTransact(code, data, reply, flags);
    }
    bool token = data.enforceInterface(service_);
    record(code, token ? data.data() + data.dataPosition() : nullptr, data.dataAvail());
    if (!token) return PERMISSION_DENIED;
    switch (code) {
      case kInvoke:
        return invoke(data, reply);
      case kSetCallback: {
        sp<IBinder> cb = data.readStrongBinder();
        int registration;
        {
          std::lock_guard<std::mutex> lock(mu_);
          callback_ = cb;
          registration = ++registrations_;
        }
        registered_.notify_all();
        if (cb && registration >= o_.events_from) raiseScripted(cb);
        return OK;
      }
      case kShared:
        if (shared_ < 0) return OK;  // no descriptor in the reply
        return reply->writeFileDescriptor(shared_);
    }
    return OK;
  }

 private:
  void record(uint32_t code, const uint8_t* p, size_t n) {
    if (o_.record.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (FILE* f = std::fopen(o_.record.c_str(), "a")) {
      std::fprintf(f, "%u %s\n", code, p ? hex(p, n).c_str() : "badtoken");
      std::fclose(f);
    }
  }

  static void writeReply(Parcel* reply, int32_t exception, int32_t result, const uint8_t* bytes,
                         int32_t n, int32_t length, int32_t final_length) {
    reply->writeInt32(exception);
    reply->writeInt32(result);
    reply->writeInt32(n);
    if (n > 0) reply->write(bytes, size_t(n));
    reply->writeInt32(length);
    reply->writeInt32(final_length);
  }

  status_t invoke(const Parcel& data, Parcel* reply) {
    int32_t cmd = data.readInt32();
    int32_t arg = data.readInt32();
    int32_t len = data.readInt32();
    std::vector<uint8_t> in;
    if (len > 0 && size_t(len) <= data.dataAvail()) {
      in.resize(size_t(len));
      data.read(in.data(), in.size());
    }
    const std::string& m = o_.reply;
    int32_t n = int32_t(in.size());
    if (m == "exit") ::_exit(3);
    if (m == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
    if (m == "empty") {
      // nothing at all in the reply
    } else if (m == "echo" || m == "delay") {
      writeReply(reply, o_.exception, 0, in.data(), n, n, n);
    } else if (m == "shorter") {
      writeReply(reply, o_.exception, 0, in.data(), n / 2, n / 2, n / 2);
    } else if (m == "longer") {
      std::vector<uint8_t> out = in;
      out.insert(out.end(), 8, 0xEE);
      int32_t k = int32_t(out.size());
      writeReply(reply, o_.exception, 0, out.data(), k, k, k);
    } else if (m == "lastlow") {
      writeReply(reply, o_.exception, 0, in.data(), n, n, n - 1);
    } else if (m == "lasthigh") {
      writeReply(reply, o_.exception, 0, in.data(), n, n, n + 5);
    } else if (m == "lastneg") {
      writeReply(reply, o_.exception, 0, in.data(), n, n, -7);
    } else {
      runTable(cmd, arg, len, reply);
    }
    ++calls_;
    if (o_.exit_after > 0 && calls_ >= o_.exit_after) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reply go out
        ::_exit(0);
      }).detach();
    }
    return OK;
  }

  void runTable(int32_t cmd, int32_t arg, int32_t len, Parcel* reply) {
    std::lock_guard<std::mutex> table_lock(table_mu_);
    std::vector<uint8_t> out;
    int32_t result = 0;
    sp<IBinder> cb;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // A client's first command can come while its bridge is still
      // registering its event callback (the bridge publishes the service
      // before it registers): the events of a command that raises them wait
      // up to 2 s for that first registration instead of being lost.
      if ((cmd == cvfp_host::kCmdEnrol || cmd == cvfp_host::kCmdAuthenticate) && registrations_ == 0)
        registered_.wait_for(lock, std::chrono::seconds(2), [this] { return registrations_ > 0; });
      cb = callback_;
    }
    switch (cmd) {
      case cvfp_host::kCmdEnrol: {
        int samples = arg > 0 && arg <= 20 ? arg : 3;
        uint8_t id = 0;
        for (int i = 1; i <= cvfp_host::kMaxFingers && !id; ++i) {
          if (!enrolled(uint8_t(i))) id = uint8_t(i);
        }
        if (!id) {
          result = -1;
          break;
        }
        for (int i = 1; i <= samples; ++i) {
          uint8_t ev[2] = {uint8_t(i), uint8_t(samples)};
          if (cb) sendEvent(cb, cvfp_host::kEvEnrolSample, ev, 2, 2);
        }
        fingers_.push_back(id);
        if (cb) sendEvent(cb, cvfp_host::kEvEnrolDone, &id, 1, 1);
        out.push_back(id);
        break;
      }
      case cvfp_host::kCmdAuthenticate: {
        uint8_t match = 0;
        if (arg > 0 && enrolled(uint8_t(arg))) match = uint8_t(arg);
        if (arg == 0 && !fingers_.empty()) match = fingers_.front();
        if (cb) sendEvent(cb, cvfp_host::kEvAuthResult, &match, 1, 1);
        break;
      }
      case cvfp_host::kCmdCancel:
        break;
      case cvfp_host::kCmdEnumerate:
        out = fingers_;
        break;
      case cvfp_host::kCmdRemove: {
        uint8_t r = 1;
        for (auto it = fingers_.begin(); it != fingers_.end(); ++it) {
          if (*it == arg) {
            fingers_.erase(it);
            r = 0;
            break;
          }
        }
        out.push_back(r);
        result = r;
        break;
      }
      case cvfp_host::kCmdReadShared: {
        size_t k = size_t(std::max(0, std::min(len, cvfp_host::kSharedBytes)));
        out.resize(k);
        if (shared_ < 0 || ::pread(shared_, out.data(), k, 0) != ssize_t(k)) out.clear();
        break;
      }
      default:
        result = -1;
        break;
    }
    int32_t n = int32_t(out.size());
    writeReply(reply, o_.exception, result, out.data(), n, n, n);
  }

  bool enrolled(uint8_t id) const {
    for (uint8_t f : fingers_) {
      if (f == id) return true;
    }
    return false;
  }

  // One event in the layout of onEvent: token, event, len, bytes, len.  The
  // length word and the number of bytes are given apart, so that broken
  // events can be sent too.
  void sendEvent(const sp<IBinder>& cb, int32_t event, const uint8_t* bytes, size_t count,
                 int32_t len, bool trailer = true, const String16* token = nullptr) {
    Parcel p;
    p.writeInterfaceToken(token ? *token : callback_descriptor_);
    p.writeInt32(event);
    p.writeInt32(len);
    if (count) p.write(bytes, count);
    if (trailer) p.writeInt32(len);
    cb->transact(kOnEvent, p, nullptr, IBinder::FLAG_ONEWAY);
  }

  void raiseScripted(const sp<IBinder>& cb) {
    std::string list = o_.events;
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      start = end + 1;
      if (item == "badtoken") {
        String16 wrong("org.fphost.wrong.IToken");
        uint8_t b[2] = {1, 2};
        sendEvent(cb, 9, b, 2, 2, true, &wrong);
      } else if (item == "neglen") {
        sendEvent(cb, 10, nullptr, 0, -5);
      } else if (item == "overlen") {
        uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sendEvent(cb, 11, b, 8, 1000, false);
      } else if (item.rfind("len0:", 0) == 0) {
        sendEvent(cb, std::atoi(item.c_str() + 5), nullptr, 0, 0);
      } else if (item.rfind("flood:", 0) == 0) {
        int count = std::atoi(item.c_str() + 6);
        std::thread([this, cb, count] {
          for (int i = 0; i < count; ++i) {
            uint8_t b[16];
            std::memset(b, uint8_t(i), sizeof b);
            sendEvent(cb, 100 + (i % 100), b, sizeof b, sizeof b);
          }
        }).detach();
      } else if (size_t colon = item.find(':'); colon != std::string::npos) {
        std::vector<uint8_t> b = unhex(item.substr(colon + 1));
        sendEvent(cb, std::atoi(item.c_str()), b.data(), b.size(), int32_t(b.size()));
      }
    }
  }

  Options o_;
  String16 service_{CVFP_SERVICE_DESCRIPTOR};
  String16 callback_descriptor_{CVFP_CALLBACK_DESCRIPTOR};
  std::mutex mu_;
  std::condition_variable registered_;
  std::mutex table_mu_;
  sp<IBinder> callback_;
  std::vector<uint8_t> fingers_;
  int shared_ = -1;
  int registrations_ = 0;
  std::atomic<int> calls_{0};
};

int usage() {
  std::fprintf(stderr,
               "usage: cvfingerprint-daemon [--record FILE] [--reply MODE] [--delay-ms N]\n"
               "       [--exception N] [--events LIST] [--events-from K] [--exit-after N]\n"
               "       [--name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--record") o.record = v;
    else if (a == "--reply") o.reply = v;
    else if (a == "--delay-ms") o.delay_ms = std::atoi(v.c_str());
    else if (a == "--exception") o.exception = std::atoi(v.c_str());
    else if (a == "--events") o.events = v;
    else if (a == "--events-from") o.events_from = std::atoi(v.c_str());
    else if (a == "--exit-after") o.exit_after = std::atoi(v.c_str());
    else if (a == "--name") o.name = v;
    else return usage();
  }
  fp_host::log_set_quiet(true);
  sp<ProcessState> ps = ProcessState::initWithDriver("/dev/vndbinder");
  sp<IBinder> daemon(new Daemon(o));
  status_t st = defaultServiceManager()->addService(String16(o.name.c_str()), daemon);
  if (st != OK) {
    std::fprintf(stderr, "cvfingerprint-daemon: cannot register %s (%d)\n", o.name.c_str(), st);
    return 1;
  }
  ps->startThreadPool();
  IPCThreadState::self()->joinThreadPool();
  return 0;
}
