// UTF-16 and 8-bit strings of the host layer.
#ifndef FP_ANDROID_UTILS_STRING16_H
#define FP_ANDROID_UTILS_STRING16_H

#include <cstddef>
#include <string>

namespace android {

// String16 holds UTF-16 code units and String8 holds bytes, and the explicit constructors convert
// between them. size() counts units, not characters: a code point above the basic plane counts as
// two in String16.
class String16 {
 public:
  String16() = default;
  // From UTF-8 (code points above the basic plane become surrogate pairs).
  explicit String16(const char* utf8);
  // Passes through c_str(), so the text ends at its first zero byte.
  explicit String16(const std::string& utf8) : String16(utf8.c_str()) {}
  // Takes exactly len units, so s needs no terminator and embedded zeros are kept.
  String16(const char16_t* s, size_t len) : s_(s, len) {}
  explicit String16(std::u16string s) : s_(std::move(s)) {}

  size_t size() const { return s_.size(); }
  const char16_t* c_str() const { return s_.c_str(); }
  const char16_t* string() const { return s_.c_str(); }
  const std::u16string& str() const { return s_; }
  bool operator==(const String16& o) const { return s_ == o.s_; }
  bool operator!=(const String16& o) const { return s_ != o.s_; }
  // Orders by code unit, not by code point: a surrogate pair sorts before U+FFFD.
  bool operator<(const String16& o) const { return s_ < o.s_; }

 private:
  std::u16string s_;
};

class String8 {
 public:
  String8() = default;
  explicit String8(const char* s) : s_(s ? s : "") {}
  // To UTF-8.
  explicit String8(const String16& s);
  const char* c_str() const { return s_.c_str(); }
  const char* string() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

}  // namespace android

#endif
