// Results of HIDL calls: a value with its transport status.
#ifndef FP_ANDROID_HIDL_STATUS_H
#define FP_ANDROID_HIDL_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "utils/Errors.h"

namespace android {
namespace hardware {

// A Status pairs an exception code, which alone decides isOk(), with the transport error behind
// it. Return<T> adds the method's value to a Status, and Return<void> carries the Status alone. An
// implementation returns either a plain value or a failed Status, and both convert implicitly to
// Return.
class Status {
 public:
  enum Exception : int32_t { EX_NONE = 0, EX_TRANSACTION_FAILED = -129 };
  Status() = default;
  static Status ok() { return Status(); }
  // OK stays a success; another code is kept beside the general exception. DEAD_OBJECT, for
  // example, gives ex_ = -129 and err_ = -EPIPE, which isDeadObject() later recognises.
  static Status fromStatusT(status_t s) {
    Status st;
    if (s != OK) { st.ex_ = EX_TRANSACTION_FAILED; st.err_ = s; }
    return st;
  }
  // Leaves err_ at OK, so a failure made here has no transport error and isDeadObject() answers
  // false for it.
  static Status fromExceptionCode(int32_t ex) { Status st; st.ex_ = ex; return st; }
  bool isOk() const { return ex_ == EX_NONE; }
  int32_t exceptionCode() const { return ex_; }
  status_t transactionError() const { return err_; }
  std::string description() const {
    return isOk() ? "No error" : "Status(" + std::to_string(ex_) + ", " + std::to_string(err_) + ")";
  }

 private:
  int32_t ex_ = EX_NONE;
  status_t err_ = OK;
};

namespace details {
class return_status {
 public:
  return_status() = default;
  return_status(Status s) : status_(std::move(s)) {}
  bool isOk() const { return status_.isOk(); }
  bool isDeadObject() const { return status_.transactionError() == DEAD_OBJECT; }
  std::string description() const { return status_.description(); }
  const Status& getStatus() const { return status_; }

 protected:
  Status status_;
};
}  // namespace details

template <typename T>
class Return : public details::return_status {
 public:
  Return(T v) : value_(std::move(v)) {}
  Return(Status s) : return_status(std::move(s)), value_() {}
  // Does not look at the status: a failed Return<int32_t> converts to 0, so check isOk() first or
  // use withDefault().
  operator T() const { return value_; }
  T withDefault(T d) const { return isOk() ? value_ : d; }

 private:
  T value_;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() = default;
  Return(Status s) : return_status(std::move(s)) {}
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android

#endif
