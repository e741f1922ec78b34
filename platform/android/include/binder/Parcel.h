// Parcels of the host binder: 32-bit little-endian words, raw blocks padded
// with zeros to a multiple of 4, UTF-16 strings (length in units, the units,
// a 0 unit, padded), the interface token (the descriptor as a UTF-16
// string), strong binders and file descriptors.  Reads past the data fail
// (and read as 0) and never move past the end.
#ifndef FP_ANDROID_BINDER_PARCEL_H
#define FP_ANDROID_BINDER_PARCEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/Errors.h"
#include "utils/RefBase.h"
#include "utils/String16.h"

namespace android {

class IBinder;
namespace host_binder {
class Endpoint;
}

// Largest parcel one transaction carries.
constexpr size_t kMaxTransactionBytes = 1024 * 1024;

class Parcel {
 public:
  Parcel() = default;
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t dataPosition() const { return pos_; }
  size_t dataAvail() const { return data_.size() - pos_; }
  void setDataPosition(size_t pos) const { pos_ = pos > data_.size() ? data_.size() : pos; }
  // Replaces the content (and drops any descriptors) with a copy of the bytes.
  status_t setData(const uint8_t* bytes, size_t len);
  void freeData();

  status_t writeInt32(int32_t v);
  status_t writeUint32(uint32_t v);
  status_t writeInt64(int64_t v);
  status_t writeUint64(uint64_t v);
  // One raw block padded to a multiple of 4.
  status_t write(const void* bytes, size_t len);
  status_t writeString16(const String16& s);
  status_t writeInterfaceToken(const String16& descriptor);
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // Writes a duplicate of fd, which the parcel owns.
  status_t writeFileDescriptor(int fd);
  status_t writeDupFileDescriptor(int fd) { return writeFileDescriptor(fd); }
  // Writes the exception header of a reply (one word).
  status_t writeNoException() { return writeInt32(0); }

  status_t readInt32(int32_t* out) const;
  int32_t readInt32() const;
  uint32_t readUint32() const;
  int64_t readInt64() const;
  uint64_t readUint64() const;
  // A raw block of len bytes, padded; fails without moving if not all present.
  status_t read(void* out, size_t len) const;
  // Pointer to a raw block of len bytes inside the parcel, or null.
  const void* readInplace(size_t len) const;
  String16 readString16() const;
  status_t readString16(String16* out) const;
  // Reads the interface token and compares it with the descriptor.
  bool enforceInterface(const String16& descriptor) const;
  sp<IBinder> readStrongBinder() const;
  status_t readStrongBinder(sp<IBinder>* out) const;
  // A descriptor owned by the parcel (closed with it), or -1.
  int readFileDescriptor() const;
  // Reads the exception header of a reply (one word).
  int32_t readExceptionCode() const { return readInt32(); }

  // Transport: descriptors carried beside the bytes.
  const std::vector<int>& fds() const { return fds_; }
  void adoptFds(std::vector<int> fds);
  // The driver against which binders read from this parcel are resolved
  // (null: the process's driver).
  void setEndpoint(host_binder::Endpoint* endpoint) { endpoint_ = endpoint; }
  host_binder::Endpoint* endpoint() const { return endpoint_; }

 private:
  status_t grow(size_t len);
  std::vector<uint8_t> data_;
  mutable size_t pos_ = 0;
  std::vector<int> fds_;
  host_binder::Endpoint* endpoint_ = nullptr;
};

}  // namespace android

#endif
