// Binder between host processes over Unix sockets.
//
// A driver is a folder (FP_HOST_BINDER_DIR/<driver name>).  Each process
// serves the objects it publishes on its own socket "p<pid>" there; a
// transaction names the object by the 64-bit id its owner gave it.  A two-way
// call uses a connection of its own and waits for the reply frame; one-way
// calls to one process go over one kept connection and are served in order by
// the thread that reads it.  A death watch is a connection that the owner
// never answers: it ends when the owner's process goes.  Sockets are reached
// through /proc/self/fd/<folder descriptor>/, so long folder names stay within
// the socket address's room.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "binder/Binder.h"
#include "binder/BpBinder.h"
#include "binder/IInterface.h"
#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "binder_host.h"
#include "fp_host/android_host.h"

namespace android {

namespace {

// Carries Binder transactions between processes as framed messages and keeps the tables of objects
// and names behind them. A proxy's transact sends a frame through its Endpoint; in the owner,
// acceptLoop gives each connection a thread, which looks the target up in the object table, runs
// it and answers two-way calls. A service name is a small file holding a pid and an object id,
// which checkService turns back into the local object or a proxy. Endpoint::get already listens,
// but calls are answered only after startServing, so a process that publishes objects must start
// its thread pool.
constexpr uint32_t kMagic = 0x44425046;  // "FPBD"
// Little-endian 32-bit slots: magic, kind, code, flags, object low, object high, status, data
// length and descriptor count. The last slot, at offset 36, stays zero.
constexpr size_t kHeader = 40;

// serveConnection sets these around a call, so IPCThreadState reports the peer on a serving thread
// and the process itself elsewhere.
thread_local bool t_in_call = false;
thread_local uid_t t_calling_uid = 0;
thread_local pid_t t_calling_pid = 0;

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that could end the process.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// End of stream before n bytes counts as failure, so a frame cut short is not taken for a whole
// one.
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The process's served objects.
struct ObjectTable {
  // Guards next and both maps, which must change together: by_id resolves incoming calls, by_ptr
  // gives an object the same id each time it is flattened.
  std::mutex mu;
  uint64_t next;
  // The strong reference keeps a published object alive, so its address, the key in by_ptr, cannot
  // pass to another object while the entry stands.
  std::map<uint64_t, sp<IBinder>> by_id;
  std::map<IBinder*, uint64_t> by_ptr;
  ObjectTable() {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(::getpid()) << 32;
    // Setting bit 0 keeps the first id nonzero and clearing bit 63 leaves room to count up: r = 0
    // starts at 1. A random start makes it unlikely that an id from an ended process with the same
    // pid matches an object here.
    next = (r | 1) & ~(uint64_t(1) << 63);
  }
};

ObjectTable& objects() {
  static ObjectTable* t = new ObjectTable;  // lives as long as the process
  return *t;
}

sp<IBinder> local_object(uint64_t id) {
  ObjectTable& t = objects();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_id.find(id);
  // Returns its own strong reference, so the caller can use the object after the lock is released.
  // An unknown id gives null.
  return it == t.by_id.end() ? nullptr : it->second;
}

// A registry file name for a service name: [A-Za-z0-9._@-] kept, every
// other byte as %XX, so a name can never leave the folder.
std::string encode_name(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '@' || c == '-') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // listServices skips names with a leading dot, and "." and ".." are folders, so a lone % goes in
  // front: ".a" becomes "%.a" and the empty name becomes "%".
  if (out.empty() || out[0] == '.') out.insert(0, "%");
  return out;
}

// Undoes encode_name: "a%2Fb" gives "a/b". A % without two hex digits after it is dropped, which
// removes the lone % put before a dot or standing for the empty name.
std::string decode_name(const std::string& file) {
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out.push_back(file[i]);
    } else if (i + 2 < file.size() && std::isxdigit((unsigned char)file[i + 1]) &&
               std::isxdigit((unsigned char)file[i + 2])) {
      out.push_back(char(std::stoi(file.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// The process's default endpoint. It is set by compare-exchange from null, so the first one chosen
// stays.
std::atomic<host_binder::Endpoint*>& chosen_endpoint() {
  static std::atomic<host_binder::Endpoint*> e{nullptr};
  return e;
}

}  // namespace

namespace host_binder {

// Limits are checked before the first byte goes out, so a refused frame leaves the stream
// untouched. Descriptors travel with the header, since ancillary data needs ordinary bytes to ride
// on; the payload follows on its own. The caller keeps its descriptors, as the kernel passes on
// duplicates.
bool send_frame(int fd, uint32_t kind, uint32_t code, uint32_t flags, uint64_t object,
                int32_t status, const Parcel* parcel) {
  size_t len = parcel ? parcel->dataSize() : 0;
  size_t nfds = parcel ? parcel->fds().size() : 0;
  if (len > kMaxTransactionBytes || nfds > kMaxFds) return false;
  uint8_t hdr[kHeader] = {};
  put32(hdr, kMagic);
  put32(hdr + 4, kind);
  put32(hdr + 8, code);
  put32(hdr + 12, flags);
  put32(hdr + 16, uint32_t(object));
  put32(hdr + 20, uint32_t(object >> 32));
  put32(hdr + 24, uint32_t(status));
  put32(hdr + 28, uint32_t(len));
  put32(hdr + 32, uint32_t(nfds));
  iovec iov{hdr, kHeader};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (nfds) {
    msg.msg_control = cbuf;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in msg_controllen.
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(c), parcel->fds().data(), sizeof(int) * nfds);
  }
  ssize_t w;
  do {
    w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w <= 0) return false;
  // After a short send the descriptors have already gone with the first part, so the rest of the
  // header must be sent without them.
  if (size_t(w) < kHeader && !write_all(fd, hdr + w, kHeader - size_t(w))) return false;
  return len == 0 || write_all(fd, parcel->data(), len);
}

// On success the caller owns out->fds. On failure the descriptors that arrived are closed and
// out->fds is untouched, though other fields of out may already be overwritten.
bool recv_frame(int fd, Frame* out) {
  uint8_t hdr[kHeader];
  iovec iov{hdr, kHeader};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  ssize_t r;
  do {
    r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The kernel's length covers the control header too: on 64-bit Linux CMSG_LEN(0) is 16, so
      // two descriptors give (24 - 16) / 4 = 2.
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        fds.push_back(f);
      }
    }
  }
  auto drop = [&fds] {
    for (int f : fds) ::close(f);
    return false;
  };
  // Truncated control data means that some descriptors were lost, so the frame is given up and the
  // ones that did arrive are closed.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return drop();
  if (size_t(r) < kHeader && !read_all(fd, hdr + r, kHeader - size_t(r))) return drop();
  uint32_t len = get32(hdr + 28);
  // The length must be bounded before the resize below, or a bad header could ask for up to 4 GiB.
  // The announced descriptor count must equal the number received.
  if (get32(hdr) != kMagic || len > kMaxTransactionBytes || get32(hdr + 32) != fds.size()) {
    return drop();
  }
  out->kind = get32(hdr + 4);
  out->code = get32(hdr + 8);
  out->flags = get32(hdr + 12);
  out->object = uint64_t(get32(hdr + 16)) | uint64_t(get32(hdr + 20)) << 32;
  out->status = int32_t(get32(hdr + 24));
  out->data.resize(len);
  if (len && !read_all(fd, out->data.data(), len)) return drop();
  out->fds = std::move(fds);
  return true;
}

Endpoint::Endpoint(std::string folder, int dirfd, int listen_fd)
    : folder_(std::move(folder)), dirfd_(dirfd), listen_fd_(listen_fd) {}

// Keeps one Endpoint per folder, so "/dev/binder" and "binder" share one. An endpoint that is
// returned is never deleted, which lets detached threads and proxies hold plain pointers to it. A
// failure stores nothing, so a later call tries again.
Endpoint* Endpoint::get(const char* driver) {
  static std::mutex mu;
  static auto* endpoints = new std::map<std::string, Endpoint*>;
  std::string folder = fp_host::binder_driver_folder(driver);
  if (folder.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  auto it = endpoints->find(folder);
  if (it != endpoints->end()) return it->second;
  // Create the folders (owner only) and bind our socket.
  std::string path;
  // Makes each parent in turn: "a/b" creates "a", then "a/b". The empty prefix before a leading
  // slash is skipped. mkdir errors are ignored because an existing folder is normal; the open
  // below decides.
  for (size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') {
      path = folder.substr(0, i);
      if (!path.empty()) ::mkdir(path.c_str(), 0700);
    }
  }
  ::mkdir((folder + "/services").c_str(), 0700);
  // Socket paths and the openat and linkat calls go through this descriptor, so it must stay open
  // as long as the endpoint is used.
  int dirfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return nullptr;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* e = new Endpoint(folder, dirfd, s);
  std::string sock = e->socketPath(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ::unlink(sock.c_str());  // a socket left by an ended process of the same id
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 128) != 0) {
    if (s >= 0) ::close(s);
    ::close(dirfd);
    delete e;
    return nullptr;
  }
  ::chmod(sock.c_str(), 0600);
  (*endpoints)[folder] = e;
  return e;
}

std::string Endpoint::socketPath(int32_t pid) const {
  return "/proc/self/fd/" + std::to_string(dirfd_) + "/p" + std::to_string(pid);
}

// Can be called repeatedly: the flag, checked under mu_, lets only the first call start the accept
// thread.
void Endpoint::startServing() {
  std::lock_guard<std::mutex> lock(mu_);
  if (serving_) return;
  serving_ = true;
  std::thread([this] { acceptLoop(); }).detach();
}

void Endpoint::acceptLoop() {
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Errors such as running out of descriptors can last a while; the pause keeps the loop from
      // spinning until they clear.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // With a thread per connection, a slow call on one does not hold up callers on the others.
    std::thread([this, c] { serveConnection(c); }).detach();
  }
}

void Endpoint::serveConnection(int fd) {
  // The kernel records the peer's credentials when it connects, so they hold for each frame on
  // this connection and are not taken from the frame itself.
  ucred cred{};
  socklen_t clen = sizeof cred;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen);
  Frame f;
  while (recv_frame(fd, &f)) {
    if (f.kind != kCall && f.kind != kOneway) {
      for (int x : f.fds) ::close(x);
      continue;  // a death watch: wait for the end of the connection
    }
    Parcel data;
    data.setEndpoint(this);
    data.setData(f.data.data(), f.data.size());
    data.adoptFds(std::move(f.fds));
    // A moved-from vector has no promised content, so it is emptied before the next frame reuses
    // f.
    f.fds.clear();
    Parcel reply;
    reply.setEndpoint(this);
    sp<IBinder> target = local_object(f.object);
    // This status stands if the id is not in the object table, so a two-way caller gets an answer
    // rather than waiting forever.
    status_t st = DEAD_OBJECT;
    if (target) {
      t_in_call = true;
      t_calling_uid = cred.uid;
      t_calling_pid = cred.pid;
      st = target->transact(f.code, data, &reply, f.kind == kOneway ? uint32_t(IBinder::FLAG_ONEWAY) : 0u);
      t_in_call = false;
    }
    // One-way frames get no answer, and what the target wrote to reply is dropped. If the reply
    // cannot be sent, the connection is ended.
    if (f.kind == kCall && !send_frame(fd, kReply, f.code, 0, f.object, st, &reply)) break;
  }
  ::close(fd);
}

// Opens a new connection, which the caller must close. Returns -1 when nothing listens at that
// pid's socket path.
int Endpoint::connectTo(int32_t pid) const {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath(pid).c_str());
  int r;
  do {
    r = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Probes by connecting: a socket file left by an ended process refuses. An owner that has not
// started serving still counts as alive, because its listening socket queues the connection.
bool Endpoint::ownerAlive(int32_t pid) const {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  int s = connectTo(pid);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// The connection leaves the pool while in use, so two threads cannot mix their calls and replies
// on it. Connecting happens outside the lock, as it may block.
int Endpoint::takeCallConnection(int32_t pid) {
  {
    std::lock_guard<std::mutex> lock(oneway_mu_);
    auto it = idle_calls_.find(pid);
    if (it != idle_calls_.end()) {
      int fd = it->second;
      idle_calls_.erase(it);
      return fd;
    }
  }
  return connectTo(pid);
}

// Keeps up to eight idle connections per pid; with eight already there, the next is closed. Hand
// one back only after its whole reply has been read.
void Endpoint::giveBackCallConnection(int32_t pid, int fd) {
  std::lock_guard<std::mutex> lock(oneway_mu_);
  if (idle_calls_.count(pid) >= 8) {
    ::close(fd);
    return;
  }
  idle_calls_.emplace(pid, fd);
}

// The lock is held through the send, so frames from two threads cannot interleave on the shared
// connection. If a kept connection fails, it is dropped and the second attempt connects afresh. OK
// means the frame was handed to the socket, not that the owner has run it.
status_t Endpoint::sendOneway(int32_t pid, uint32_t code, uint64_t object, const Parcel& data) {
  std::lock_guard<std::mutex> lock(oneway_mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = oneway_.find(pid);
    int fd = it == oneway_.end() ? -1 : it->second;
    if (fd < 0) {
      fd = connectTo(pid);
      if (fd < 0) return DEAD_OBJECT;
      oneway_[pid] = fd;
    }
    if (send_frame(fd, kOneway, code, IBinder::FLAG_ONEWAY, object, 0, &data)) return OK;
    ::close(fd);
    oneway_.erase(pid);
  }
  return DEAD_OBJECT;
}

// While a proxy is alive, the same pid and object give the same proxy, so callers share its death
// watch and cached descriptor. The map holds weak references; once promote fails, a new proxy
// replaces the entry.
sp<IBinder> Endpoint::proxyFor(int32_t pid, uint64_t object) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(pid, object);
  auto it = proxies_.find(key);
  if (it != proxies_.end()) {
    if (sp<BpBinder> p = it->second.promote()) return p;
  }
  sp<BpBinder> p = sp<BpBinder>::make(this, pid, object);
  proxies_[key] = p;
  return p;
}

bool Endpoint::readEntry(const std::string& file, int32_t* pid, uint64_t* object) const {
  int fd = ::openat(dirfd_, ("services/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[64] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated for sscanf.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  long long p = 0;
  unsigned long long o = 0;
  // An entry is one line, "<pid> <object>": "812 77" gives pid 812 and object 77. The pid is
  // parsed wide and range-checked before it is narrowed to 32 bits.
  if (std::sscanf(buf, "%lld %llu", &p, &o) != 2 || p <= 0 || p > INT32_MAX) return false;
  *pid = int32_t(p);
  *object = o;
  return true;
}

status_t Endpoint::addService(const std::string& name, const sp<IBinder>& service) {
  int32_t pid;
  uint64_t object;
  if (name.empty() || !service || !flatten(service, &pid, &object)) return BAD_VALUE;
  std::string file = encode_name(name);
  static std::atomic<unsigned> counter{0};
  // The entry is written under a temporary name and then linked into place, so readers cannot see
  // it half written. The leading dot hides it from listServices; pid and counter keep names of
  // running processes apart.
  std::string tmp = "services/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::openat(dirfd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  std::string line = std::to_string(pid) + " " + std::to_string(object) + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  // ALREADY_EXISTS remains the result when a live owner holds the name, or when both attempts find
  // it in use.
  status_t st = ok ? status_t(ALREADY_EXISTS) : status_t(UNKNOWN_ERROR);
  // The second attempt is for the case where the first one found a stale entry and removed it.
  for (int attempt = 0; ok && attempt < 2; ++attempt) {
    // link() refuses an existing name, so the first registration wins.
    if (::linkat(dirfd_, tmp.c_str(), dirfd_, ("services/" + file).c_str(), 0) == 0) {
      st = OK;
      break;
    }
    if (errno != EEXIST) {
      st = -errno;
      break;
    }
    int32_t owner;
    uint64_t obj;
    if (readEntry(file, &owner, &obj) && ownerAlive(owner)) break;  // taken
    ::unlinkat(dirfd_, ("services/" + file).c_str(), 0);            // its owner has gone
  }
  ::unlinkat(dirfd_, tmp.c_str(), 0);
  return st;
}

// A service of this process comes back as the object itself, so calls to it skip the socket. An
// entry left by an earlier process with the same pid gives null unless its id is in the table.
sp<IBinder> Endpoint::checkService(const std::string& name) {
  int32_t pid;
  uint64_t object;
  if (name.empty() || !readEntry(encode_name(name), &pid, &object)) return nullptr;
  if (pid == ::getpid()) return local_object(object);
  if (!ownerAlive(pid)) return nullptr;
  return proxyFor(pid, object);
}

std::vector<std::string> Endpoint::listServices() {
  std::vector<std::string> names;
  DIR* d = ::opendir((folder_ + "/services").c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string f = e->d_name;
    // Skips ".", ".." and temporary entries still being written.
    if (f.empty() || f[0] == '.') continue;
    int32_t pid;
    uint64_t object;
    if (readEntry(f, &pid, &object) && ownerAlive(pid)) names.push_back(decode_name(f));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A proxy is written with its real owner's pid and id, so a binder passed on through a third
// process still leads straight to its owner. A local object gets an id the first time and is kept
// alive by the table from then on. The binder must not be null.
bool flatten(const sp<IBinder>& binder, int32_t* pid, uint64_t* object) {
  if (BpBinder* remote = binder->remoteBinder()) {
    *pid = remote->ownerPid();
    *object = remote->objectId();
    return true;
  }
  ObjectTable& t = objects();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_ptr.find(binder.get());
  if (it == t.by_ptr.end()) {
    uint64_t id = t.next++;
    t.by_id[id] = binder;
    it = t.by_ptr.emplace(binder.get(), id).first;
  }
  *pid = ::getpid();
  *object = it->second;
  return true;
}

// Does not probe the owner: a proxy for an ended process is still made, and its calls then return
// DEAD_OBJECT.
sp<IBinder> unflatten(Endpoint* endpoint, int32_t pid, uint64_t object) {
  if (pid == ::getpid()) return local_object(object);
  if (!endpoint) endpoint = default_endpoint();
  if (!endpoint || pid <= 0) return nullptr;
  return endpoint->proxyFor(pid, object);
}

Endpoint* default_endpoint() { return ProcessState::self()->endpoint(); }

}  // namespace host_binder

// --- IBinder, BBinder, BpBinder, IInterface ---------------------------------

sp<IInterface> IBinder::queryLocalInterface(const String16&) { return nullptr; }

const String16& BBinder::getInterfaceDescriptor() const {
  static const String16* empty = new String16;
  return *empty;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  data.setDataPosition(0);
  // Stands in for a missing reply, so onTransact implementations can write to it without a null
  // check.
  Parcel scratch;
  return onTransact(code, data, reply ? reply : &scratch, flags);
}

status_t BBinder::onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) {
  switch (code) {
    case PING_TRANSACTION:
      return OK;
    case INTERFACE_TRANSACTION:
      return reply->writeString16(getInterfaceDescriptor());
    default:
      return UNKNOWN_TRANSACTION;
  }
}

BpBinder::BpBinder(host_binder::Endpoint* endpoint, int32_t owner_pid, uint64_t object)
    : endpoint_(endpoint), pid_(owner_pid), object_(object) {}

BpBinder::~BpBinder() = default;

// The lock is released during the remote call, so two threads may both ask; only the first answer
// is stored, and a reference already returned does not change under its reader. After a failure
// the next call asks again.
const String16& BpBinder::getInterfaceDescriptor() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (have_descriptor_) return descriptor_;
  }
  Parcel data, reply;
  status_t st = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
  std::lock_guard<std::mutex> lock(mu_);
  if (st == OK && !have_descriptor_) {
    reply.readString16(&descriptor_);
    have_descriptor_ = true;
  }
  return descriptor_;
}

bool BpBinder::isBinderAlive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !dead_;
}

status_t BpBinder::pingBinder() {
  Parcel data, reply;
  return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (data.dataSize() > kMaxTransactionBytes) return FAILED_TRANSACTION;
  if (isBinderAlive() == false) return DEAD_OBJECT;
  if (flags & FLAG_ONEWAY) return endpoint_->sendOneway(pid_, code, object_, data);
  // A kept connection may have been closed by its owner meanwhile (the
  // owner restarted its socket, or ended): then one new connection is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = endpoint_->takeCallConnection(pid_);
    if (fd < 0) return DEAD_OBJECT;
    // A failed send leaves the owner with an incomplete frame at most, which it drops, so another
    // attempt cannot run the call twice.
    if (!host_binder::send_frame(fd, host_binder::kCall, code, flags, object_, 0, &data)) {
      ::close(fd);
      continue;
    }
    host_binder::Frame f;
    if (!host_binder::recv_frame(fd, &f) || f.kind != host_binder::kReply) {
      ::close(fd);
      return DEAD_OBJECT;  // sent: never sent twice
    }
    // By now the whole reply has been read, so the next user finds the stream at the start of a
    // frame.
    endpoint_->giveBackCallConnection(pid_, fd);
    if (reply) {
      reply->setData(f.data.data(), f.data.size());
      reply->adoptFds(std::move(f.fds));
      reply->setEndpoint(endpoint_);
    } else {
      // With no reply parcel to adopt them, the received descriptors would leak unless closed
      // here.
      for (int x : f.fds) ::close(x);
    }
    return f.status;
  }
  return DEAD_OBJECT;
}

// The first recipient starts one watch for the proxy and later ones just join the list. The lock
// is held while connecting, so two callers cannot start two watches, and the pop_back on failure
// removes exactly the entry added here.
status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t) {
  if (!recipient) return BAD_VALUE;
  std::unique_lock<std::mutex> lock(mu_);
  if (dead_) return DEAD_OBJECT;
  obituaries_.push_back({recipient, cookie});
  if (watching_) return OK;
  int fd = endpoint_->connectTo(pid_);
  if (fd < 0 || !host_binder::send_frame(fd, host_binder::kWatch, 0, 0, object_, 0, nullptr)) {
    if (fd >= 0) ::close(fd);
    obituaries_.pop_back();
    dead_ = true;
    return DEAD_OBJECT;
  }
  watching_ = true;
  // The thread's strong reference keeps the proxy alive until the owner goes, even if the other
  // holders let go of it.
  sp<BpBinder> self(this);
  std::thread([self, fd] {
    char c;
    while (::read(fd, &c, 1) > 0 || errno == EINTR) {
    }
    ::close(fd);
    self->sendObituaries();
  }).detach();
  return OK;
}

// Recipient and cookie must both match, and one call removes one registration. The watch goes on
// when the list becomes empty. After the death the list has been taken for delivery, hence
// DEAD_OBJECT.
status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                                 wp<DeathRecipient>* outRecipient) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dead_) return DEAD_OBJECT;
  for (auto it = obituaries_.begin(); it != obituaries_.end(); ++it) {
    if (it->recipient == recipient && it->cookie == cookie) {
      if (outRecipient) *outRecipient = it->recipient;
      obituaries_.erase(it);
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}

void BpBinder::sendObituaries() {
  std::vector<Obituary> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting dead_ and taking the list under one lock means that a recipient linked at the same
    // moment is either in this list or gets DEAD_OBJECT.
    dead_ = true;
    list.swap(obituaries_);
  }
  wp<IBinder> who(static_cast<IBinder*>(this));
  // Runs without the lock, so binderDied may call back into this proxy without a deadlock.
  // Recipients are held weakly, and those already gone are skipped.
  for (auto& o : list) {
    if (sp<DeathRecipient> r = o.recipient.promote()) r->binderDied(who);
  }
}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  if (!iface) return nullptr;
  return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

// --- ProcessState, IPCThreadState, service manager ---------------------------

sp<ProcessState> ProcessState::initWithDriver(const char* driver) {
  // Has an effect only before the first self(), which fixes the endpoint in ProcessState. If a
  // driver was already chosen, or this one's endpoint cannot be made, the existing choice or the
  // default is used.
  host_binder::Endpoint* expected = nullptr;
  if (host_binder::Endpoint* e = host_binder::Endpoint::get(driver)) {
    chosen_endpoint().compare_exchange_strong(expected, e);
  }
  return self();
}

sp<ProcessState> ProcessState::self() {
  static std::mutex mu;
  static ProcessState* state = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (!state) {
    host_binder::Endpoint* e = chosen_endpoint().load();
    if (!e) {
      e = host_binder::Endpoint::get("/dev/binder");
      host_binder::Endpoint* expected = nullptr;
      // Another thread may have chosen a driver in the meantime; then the exchange fails and the
      // reload picks up that choice. The result can still be null, so users of the endpoint check
      // it.
      chosen_endpoint().compare_exchange_strong(expected, e);
      e = chosen_endpoint().load();
    }
    state = new ProcessState(e);
    state->incStrong(nullptr);  // kept for the life of the process
  }
  return state;
}

void ProcessState::startThreadPool() {
  if (endpoint_) endpoint_->startServing();
}

// One object serves all threads, because the per-call state lives in the thread_local variables.
IPCThreadState* IPCThreadState::self() {
  static IPCThreadState state;
  return &state;
}

uid_t IPCThreadState::getCallingUid() const { return t_in_call ? t_calling_uid : ::getuid(); }

pid_t IPCThreadState::getCallingPid() const { return t_in_call ? t_calling_pid : ::getpid(); }

// The calling thread handles no transactions itself; the accept and connection threads do. It
// sleeps forever, which keeps a main thread from returning and ending the process.
void IPCThreadState::joinThreadPool(bool) {
  ProcessState::self()->startThreadPool();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// Converts names between String16 and the endpoint's byte strings. Without an endpoint, lookups
// give null, addService gives NO_INIT and the list is empty.
class HostServiceManager : public IServiceManager {
 public:
  explicit HostServiceManager(host_binder::Endpoint* e) : e_(e) {}
  // Does not wait for a service to appear: a missing one gives null at once.
  sp<IBinder> getService(const String16& name) const override { return checkService(name); }
  sp<IBinder> checkService(const String16& name) const override {
    return e_ ? e_->checkService(String8(name).str()) : nullptr;
  }
  status_t addService(const String16& name, const sp<IBinder>& service, bool) override {
    return e_ ? e_->addService(String8(name).str(), service) : NO_INIT;
  }
  std::vector<String16> listServices() override {
    std::vector<String16> out;
    if (e_) {
      for (const auto& n : e_->listServices()) out.emplace_back(n);
    }
    return out;
  }

 private:
  host_binder::Endpoint* e_;
};

}  // namespace

// Each call makes a new manager. It holds nothing but the endpoint pointer, so instances are
// interchangeable.
sp<IServiceManager> defaultServiceManager() {
  return sp<IServiceManager>(new HostServiceManager(ProcessState::self()->endpoint()));
}

}  // namespace android

namespace fp_host {

// Keeps the last path part of the driver: "/dev/binder" with the root "/tmp/x/" gives
// "/tmp/x/binder". An empty result means that the name was refused, and Endpoint::get then returns
// null.
std::string binder_driver_folder(const char* driver) {
  if (!driver) return "";
  std::string d = driver;
  std::string name = d.substr(d.rfind('/') == std::string::npos ? 0 : d.rfind('/') + 1);
  if (name.empty() || name.size() > 64) return "";
  // Dots are refused too, so a driver named ".." cannot lead out of the root folder.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-') return "";
  }
  const char* root = std::getenv("FP_HOST_BINDER_DIR");
  // An unset or empty variable falls back to a folder relative to the working directory, so
  // processes must start in the same place to meet there.
  std::string base = root && *root ? root : "fp-binder";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

}  // namespace fp_host
