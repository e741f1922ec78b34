// Values kept inside records of the algorithm's memory pool.
//
// The pool hands out addresses aligned to 4 bytes only (28-byte headers,
// sizes in multiples of 4).  On a 64-bit host a pointer or a double needs 8,
// so a record field of such a type is declared as fp_unaligned<T> (or the
// pointer form fp_ptr<T>): the value is kept as raw bytes and read and
// written with memcpy, which is valid at any alignment.  The wrappers convert
// implicitly, so code reads like it would with the plain field.
#pragma once

#include <cstring>
#include <type_traits>

template <class T>
class fp_unaligned {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  fp_unaligned() = default;
  fp_unaligned(T v) { set(v); }  // NOLINT: implicit on purpose
  fp_unaligned& operator=(T v) {
    set(v);
    return *this;
  }
  T get() const {
    T v;
    std::memcpy(&v, bytes_, sizeof v);
    return v;
  }
  void set(T v) { std::memcpy(bytes_, &v, sizeof v); }
  operator T() const { return get(); }  // NOLINT: implicit on purpose

 private:
  unsigned char bytes_[sizeof(T)];
};

// A pointer field of a pool record.  It converts to the plain pointer, so
// indexing, arithmetic and tests against null read as with a plain field;
// fp_ptr<void> converts to any object pointer type, as a void pointer field
// does in C.
template <class T>
class fp_ptr {
 public:
  fp_ptr() = default;
  fp_ptr(T* p) { set(p); }  // NOLINT: implicit on purpose
  fp_ptr& operator=(T* p) {
    set(p);
    return *this;
  }
  T* get() const {
    T* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set(T* p) { std::memcpy(bytes_, &p, sizeof p); }
  operator T*() const { return get(); }  // NOLINT: implicit on purpose
  T* operator->() const { return get(); }

 private:
  unsigned char bytes_[sizeof(T*)];
};

template <>
class fp_ptr<void> {
 public:
  fp_ptr() = default;
  fp_ptr(void* p) { set(p); }  // NOLINT: implicit on purpose
  fp_ptr& operator=(void* p) {
    set(p);
    return *this;
  }
  void* get() const {
    void* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  void set(void* p) { std::memcpy(bytes_, &p, sizeof p); }
  template <class U>
  operator U*() const {  // NOLINT: implicit on purpose
    return static_cast<U*>(get());
  }
  explicit operator bool() const { return get() != nullptr; }
  friend bool operator==(const fp_ptr& a, const void* b) { return a.get() == b; }

 private:
  unsigned char bytes_[sizeof(void*)];
};
