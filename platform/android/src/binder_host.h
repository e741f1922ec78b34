// Inside the host binder: a driver's endpoint (its folder and this process's
// socket there), the process's table of served objects, the wire frames.
#ifndef FP_ANDROID_SRC_BINDER_HOST_H
#define FP_ANDROID_SRC_BINDER_HOST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binder/BpBinder.h"
#include "binder/IBinder.h"
#include "binder/Parcel.h"

namespace android {
namespace host_binder {

constexpr size_t kMaxFds = 16;

// One frame on a socket: a 40-byte header, the parcel's bytes, its
// descriptors as SCM_RIGHTS.
enum FrameKind : uint32_t { kCall = 1, kOneway = 2, kWatch = 3, kReply = 4 };
struct Frame {
  uint32_t kind = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t object = 0;
  int32_t status = 0;
  std::vector<uint8_t> data;
  std::vector<int> fds;  // owned by the frame's receiver
};
bool send_frame(int fd, uint32_t kind, uint32_t code, uint32_t flags, uint64_t object,
                int32_t status, const Parcel* parcel);
bool recv_frame(int fd, Frame* out);

class Endpoint {
 public:
  // The endpoint of a driver ("/dev/vndbinder"), created on first use: its
  // folder, and this process's socket in it.  Null when the driver name or
  // the folder is unusable.
  static Endpoint* get(const char* driver);

  const std::string& folder() const { return folder_; }
  // Starts serving incoming connections (once).
  void startServing();
  // Connects to the socket of process pid in this driver; -1 when nobody
  // serves there.
  int connectTo(int32_t pid) const;
  // A connection for one two-way call to pid: an idle one kept from an
  // earlier call, or a new one; -1 when nobody serves there.  Given back
  // after a completed call, it serves the next one.
  int takeCallConnection(int32_t pid);
  void giveBackCallConnection(int32_t pid, int fd);
  // One-way frames to one process share one connection, so they arrive in order.
  status_t sendOneway(int32_t pid, uint32_t code, uint64_t object, const Parcel& data);
  // A proxy of (pid, object), the same one while it is referenced.
  sp<IBinder> proxyFor(int32_t pid, uint64_t object);

  // Service registry of the driver.
  status_t addService(const std::string& name, const sp<IBinder>& service);
  sp<IBinder> checkService(const std::string& name);
  std::vector<std::string> listServices();

 private:
  Endpoint(std::string folder, int dirfd, int listen_fd);
  std::string socketPath(int32_t pid) const;
  bool ownerAlive(int32_t pid) const;
  bool readEntry(const std::string& file, int32_t* pid, uint64_t* object) const;
  void acceptLoop();
  void serveConnection(int fd);

  std::string folder_;
  int dirfd_;
  int listen_fd_;
  std::mutex mu_;
  bool serving_ = false;
  std::map<int32_t, int> oneway_;  // pid -> connection
  std::multimap<int32_t, int> idle_calls_;  // pid -> idle two-way connections
  std::map<std::pair<int32_t, uint64_t>, wp<BpBinder>> proxies_;
  std::mutex oneway_mu_;
};

// Publishes a binder for other processes: a local object is kept in the
// process's table (for as long as the process lives, since remote holders
// are not counted); a proxy names its owner.
bool flatten(const sp<IBinder>& binder, int32_t* pid, uint64_t* object);
// The binder named by (pid, object): our own object, or a proxy.
sp<IBinder> unflatten(Endpoint* endpoint, int32_t pid, uint64_t object);
// The endpoint of the process's driver (ProcessState).
Endpoint* default_endpoint();

}  // namespace host_binder
}  // namespace android

#endif
