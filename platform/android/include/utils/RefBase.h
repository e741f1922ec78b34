// Reference counting of the host layer: objects derive (virtually) from
// RefBase; sp<T> holds a strong reference, wp<T> a weak one that can be
// promoted while a strong reference exists.  An object is deleted when its
// last strong reference goes; its weak-reference block lives on while weak
// references remain.
#ifndef FP_ANDROID_UTILS_REFBASE_H
#define FP_ANDROID_UTILS_REFBASE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace android {

class RefBase {
 public:
  void incStrong(const void* id = nullptr) const;
  void decStrong(const void* id = nullptr) const;
  int32_t getStrongCount() const;

  class weakref_type {
   public:
    void incWeak();
    void decWeak();
    // Takes a strong reference if the object still has one; false otherwise.
    bool attemptIncStrong();
    RefBase* refBase() const { return obj_; }

   private:
    friend class RefBase;
    explicit weakref_type(RefBase* obj) : obj_(obj) {}
    std::atomic<int32_t> strong_{0};
    std::atomic<int32_t> weak_{1};  // one for the object itself
    RefBase* obj_;
  };

  // A new weak reference (the caller releases it with decWeak).
  weakref_type* createWeak() const;

 protected:
  RefBase();
  virtual ~RefBase();
  virtual void onFirstRef() {}

 private:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  weakref_type* refs_;
};

template <typename T>
class wp;

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  sp(T* p) : p_(p) { if (p_) p_->incStrong(this); }
  sp(const sp& o) : p_(o.p_) { if (p_) p_->incStrong(this); }
  sp(sp&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <typename U>
  sp(const sp<U>& o) : p_(o.get()) { if (p_) p_->incStrong(this); }
  template <typename U>
  sp(U* p) : p_(p) { if (p_) p_->incStrong(this); }
  ~sp() { if (p_) p_->decStrong(this); }

  sp& operator=(const sp& o) { sp t(o); swap(t); return *this; }
  sp& operator=(sp&& o) noexcept { sp t(std::move(o)); swap(t); return *this; }
  sp& operator=(T* p) { sp t(p); swap(t); return *this; }
  sp& operator=(std::nullptr_t) { clear(); return *this; }
  template <typename U>
  sp& operator=(const sp<U>& o) { sp t(o); swap(t); return *this; }

  void clear() { if (p_) { T* p = p_; p_ = nullptr; p->decStrong(this); } }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void swap(sp& o) noexcept { std::swap(p_, o.p_); }

  template <typename... Args>
  static sp make(Args&&... args) { return sp(new T(std::forward<Args>(args)...)); }

  // Adopts a strong reference already taken on p.
  static sp adopt(T* p) { sp s; s.p_ = p; return s; }

 private:
  T* p_ = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }

template <typename T>
class wp {
 public:
  wp() = default;
  wp(std::nullptr_t) {}
  wp(T* p) : p_(p), refs_(p ? p->createWeak() : nullptr) {}
  wp(const sp<T>& s) : wp(s.get()) {}
  template <typename U>
  wp(const sp<U>& s) : wp(static_cast<T*>(s.get())) {}
  wp(const wp& o) : p_(o.p_), refs_(o.refs_) { if (refs_) refs_->incWeak(); }
  wp(wp&& o) noexcept : p_(o.p_), refs_(o.refs_) { o.p_ = nullptr; o.refs_ = nullptr; }
  ~wp() { if (refs_) refs_->decWeak(); }
  wp& operator=(const wp& o) { wp t(o); std::swap(p_, t.p_); std::swap(refs_, t.refs_); return *this; }
  wp& operator=(wp&& o) noexcept { wp t(std::move(o)); std::swap(p_, t.p_); std::swap(refs_, t.refs_); return *this; }

  sp<T> promote() const {
    if (refs_ && refs_->attemptIncStrong()) return sp<T>::adopt(p_);
    return nullptr;
  }
  T* unsafe_get() const { return p_; }
  bool operator==(const wp& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
  RefBase::weakref_type* refs_ = nullptr;
};

}  // namespace android

#endif
