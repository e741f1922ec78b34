// Parcels of the host binder.
#include "binder/Parcel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "binder_host.h"

namespace android {

namespace {
// These values go on the wire as the first word of a binder or descriptor entry, so writer and
// reader must agree on them.
constexpr int32_t kKindNull = 0;
constexpr int32_t kKindBinder = 1;
constexpr int32_t kKindFd = 2;
// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8. It wraps to 0 near the top of size_t, so
// callers bound the length first.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

Parcel::~Parcel() { freeData(); }

// The parcel owns its descriptors, so numbers obtained from readFileDescriptor are closed here
// too.
void Parcel::freeData() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  data_.clear();
  pos_ = 0;
}

// Also drops the descriptors, so adoptFds has to come after it. An oversized input leaves the
// parcel empty.
status_t Parcel::setData(const uint8_t* bytes, size_t len) {
  freeData();
  if (len > kMaxTransactionBytes) return BAD_VALUE;
  if (len) data_.assign(bytes, bytes + len);
  return OK;
}

// Takes ownership. The order matters, as the entries in the data refer to descriptors by index.
void Parcel::adoptFds(std::vector<int> fds) {
  for (int fd : fds_) ::close(fd);
  fds_ = std::move(fds);
}

status_t Parcel::grow(size_t len) {
  // The first test keeps the subtraction from wrapping; the sum of both sizes is never formed.
  if (len > kMaxTransactionBytes || data_.size() > kMaxTransactionBytes - len) return NO_MEMORY;
  data_.resize(data_.size() + len);
  return OK;
}

// Stores the low byte first on any host: 0x01020304 becomes 04 03 02 01.
status_t Parcel::writeUint32(uint32_t v) {
  if (status_t st = grow(4)) return st;
  uint8_t* p = data_.data() + data_.size() - 4;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return OK;
}

status_t Parcel::writeInt32(int32_t v) { return writeUint32(uint32_t(v)); }

status_t Parcel::writeUint64(uint64_t v) {
  if (status_t st = writeUint32(uint32_t(v))) return st;
  return writeUint32(uint32_t(v >> 32));
}

status_t Parcel::writeInt64(int64_t v) { return writeUint64(uint64_t(v)); }

status_t Parcel::write(const void* bytes, size_t len) {
  // Must precede pad4, which could wrap a huge length to a small one.
  if (len > kMaxTransactionBytes) return NO_MEMORY;
  size_t at = data_.size();
  // Growing fills with zeros, so the padding has a fixed content. It may also move the buffer,
  // which is why the position is kept as an offset.
  if (status_t st = grow(pad4(len))) return st;
  if (len) std::memcpy(data_.data() + at, bytes, len);
  return OK;
}

// The count leaves out the terminating zero unit that follows the text. "ab" takes 4 bytes of
// count, then 6 bytes of units padded to 8, 12 in all.
status_t Parcel::writeString16(const String16& s) {
  if (status_t st = writeInt32(int32_t(s.size()))) return st;
  std::vector<uint8_t> units((s.size() + 1) * 2, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    units[2 * i] = uint8_t(s.str()[i]);
    units[2 * i + 1] = uint8_t(s.str()[i] >> 8);
  }
  return write(units.data(), units.size());
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) { return writeString16(descriptor); }

// A null binder is written with zero pid and id, so each entry has the 16 bytes that
// readStrongBinder expects.
status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  int32_t pid = 0;
  uint64_t id = 0;
  int32_t kind = kKindNull;
  if (binder) {
    if (!host_binder::flatten(binder, &pid, &id)) return BAD_VALUE;
    kind = kKindBinder;
  }
  if (status_t st = writeInt32(kind)) return st;
  if (status_t st = writeInt32(pid)) return st;
  return writeUint64(id);
}

status_t Parcel::writeFileDescriptor(int fd) {
  if (fds_.size() >= host_binder::kMaxFds) return BAD_VALUE;
  // The parcel keeps a duplicate, so the caller still owns fd and may close it.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -errno;
  if (status_t st = writeInt32(kKindFd)) { ::close(dup); return st; }
  if (status_t st = writeInt32(int32_t(fds_.size()))) { ::close(dup); return st; }
  // Added last: the index just written is the size before this line, and a failed write leaves the
  // list unchanged.
  fds_.push_back(dup);
  return OK;
}

status_t Parcel::readInt32(int32_t* out) const {
  if (dataAvail() < 4) {
    *out = 0;
    // Skipping to the end makes later reads of a truncated parcel fail too, instead of picking up
    // leftover bytes.
    pos_ = data_.size();
    return NOT_ENOUGH_DATA;
  }
  const uint8_t* p = data_.data() + pos_;
  *out = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  pos_ += 4;
  return OK;
}

// Gives 0 on missing data, which looks the same as a stored 0.
int32_t Parcel::readInt32() const {
  int32_t v;
  readInt32(&v);
  return v;
}

uint32_t Parcel::readUint32() const { return uint32_t(readInt32()); }

uint64_t Parcel::readUint64() const {
  uint64_t lo = readUint32();
  uint64_t hi = readUint32();
  return lo | hi << 32;
}

int64_t Parcel::readInt64() const { return int64_t(readUint64()); }

const void* Parcel::readInplace(size_t len) const {
  // The first test bounds len before pad4 rounds it. On failure the position stays put.
  if (len > dataAvail() || pad4(len) > dataAvail()) return nullptr;
  const void* p = data_.data() + pos_;
  pos_ += pad4(len);
  return p;
}

status_t Parcel::read(void* out, size_t len) const {
  const void* p = readInplace(len);
  if (!p) return NOT_ENOUGH_DATA;
  if (len) std::memcpy(out, p, len);
  return OK;
}

status_t Parcel::readString16(String16* out) const {
  size_t start = pos_;
  int32_t n = readInt32();
  // Bounds the count before it is multiplied. With 8 bytes left, 4 passes here but needs 10 with
  // its terminator, so readInplace refuses it; 3 fits exactly.
  if (n < 0 || size_t(n) >= dataAvail() / 2 + 1) {
    pos_ = start;
    *out = String16();
    return BAD_VALUE;
  }
  const auto* p = static_cast<const uint8_t*>(readInplace((size_t(n) + 1) * 2));
  // A missing zero terminator is refused, and the position returns to the count.
  if (!p || (p[2 * n] | p[2 * n + 1]) != 0) {
    pos_ = start;
    *out = String16();
    return BAD_VALUE;
  }
  std::u16string s(size_t(n), u'\0');
  for (int32_t i = 0; i < n; ++i) s[i] = char16_t(p[2 * i] | p[2 * i + 1] << 8);
  *out = String16(std::move(s));
  return OK;
}

String16 Parcel::readString16() const {
  String16 s;
  readString16(&s);
  return s;
}

// Consumes the token, so the arguments follow; it must be the first read.
bool Parcel::enforceInterface(const String16& descriptor) const {
  String16 token;
  if (readString16(&token) != OK) return false;
  return token == descriptor;
}

status_t Parcel::readStrongBinder(sp<IBinder>* out) const {
  *out = nullptr;
  // Checked up front so that a short entry does not move the position.
  if (dataAvail() < 16) return NOT_ENOUGH_DATA;
  int32_t kind = readInt32();
  int32_t pid = readInt32();
  uint64_t id = readUint64();
  if (kind == kKindNull) return OK;
  if (kind != kKindBinder) return BAD_TYPE;
  *out = host_binder::unflatten(endpoint_, pid, id);
  // A null binder was already reported as OK above, so null here means that the named object could
  // not be reached.
  return *out ? OK : DEAD_OBJECT;
}

sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> b;
  readStrongBinder(&b);
  return b;
}

// The result still belongs to the parcel; a caller that needs it longer must duplicate it.
int Parcel::readFileDescriptor() const {
  if (dataAvail() < 8) return -1;
  int32_t kind = readInt32();
  int32_t index = readInt32();
  if (kind != kKindFd || index < 0 || size_t(index) >= fds_.size()) return -1;
  return fds_[size_t(index)];
}

}  // namespace android
