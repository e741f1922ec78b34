// HIDL value types of the host: byte and other vectors, strings.
#ifndef FP_ANDROID_HIDL_HIDLSUPPORT_H
#define FP_ANDROID_HIDL_HIDLSUPPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "utils/RefBase.h"

namespace android {
namespace hardware {

// These value types own their contents by wrapping a standard container, so copying one copies its
// elements or characters, and converting back to the standard type gives another copy. A pointer
// from data() or c_str() holds only until the object is resized, assigned or destroyed.
template <typename T>
class hidl_vec {
 public:
  hidl_vec() = default;
  hidl_vec(std::vector<T> v) : v_(std::move(v)) {}
  hidl_vec(std::initializer_list<T> l) : v_(l) {}
  hidl_vec(const T* begin, const T* end) : v_(begin, end) {}
  size_t size() const { return v_.size(); }
  void resize(size_t n) { v_.resize(n); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  // Copies the elements instead of aliasing them: the caller may free or change its buffer
  // afterwards, and writes through this vector do not reach that buffer.
  void setToExternal(T* data, size_t size) { v_.assign(data, data + size); }
  operator std::vector<T>() const { return v_; }
  const std::vector<T>& vector() const { return v_; }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  bool operator==(const hidl_vec& o) const { return v_ == o.v_; }

 private:
  std::vector<T> v_;
};

class hidl_string {
 public:
  hidl_string() = default;
  // A null pointer becomes the empty string, since std::string may not be built from null.
  hidl_string(const char* s) : s_(s ? s : "") {}
  hidl_string(std::string s) : s_(std::move(s)) {}
  const char* c_str() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  operator std::string() const { return s_; }
  bool operator==(const hidl_string& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

}  // namespace hardware
}  // namespace android

#endif
