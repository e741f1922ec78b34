// System properties of the host: one store file in the normal world's root
// (FP_HOST_NW_ROOT), so values outlive a process and a shell can read and
// seed them ("name=value" lines).
#ifndef FP_ANDROID_CUTILS_PROPERTIES_H
#define FP_ANDROID_CUTILS_PROPERTIES_H

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of key (or default_value, or "" when that is null) into
// value, at most PROPERTY_VALUE_MAX - 1 bytes and a zero; returns its length.
int property_get(const char* key, char* value, const char* default_value);
// Sets key to value; 0, or -1 for a key or value that is too long or holds a
// line feed or '=', or when the store cannot be written.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif
