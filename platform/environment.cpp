/*
 * Turns an ASCII variable name into a fixed wide buffer, aborting on a name that is too long or
 * not ASCII. It then reads, sets or removes the variable through read_environment and
 * write_environment; get_env hands back a heap copy of the value.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

constexpr size_t kNameCapacity = 40;      // 39 characters and the terminator
constexpr uint32_t kValueCapacity = 32768;  // the system's own limit for one value

struct wide_name {
  wchar_t text[kNameCapacity];
};

wide_name widen_name(const char* name) {
  wide_name wide;
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The check comes before the store, so the terminator always fits. A 39-character name stops
    // with i at 39 and writes L'\0' into text[39], while a 40th character gives i + 1 == 40 and
    // aborts.
    if (i + 1 >= kNameCapacity || c >= 0x80) abort_process();
    wide.text[i] = static_cast<wchar_t>(c);
  }
  wide.text[i] = L'\0';
  return wide;
}

}  // namespace

wchar_t* get_env(const char* name) {
  wide_name wide = widen_name(name);
  static wchar_t value[kValueCapacity];
  uint32_t length = read_environment(wide.text, value, kValueCapacity);
  // 0 means unset or empty. A result of kValueCapacity or more is the size the value would need,
  // so nothing usable was copied and the variable reads as absent.
  if (length == 0 || length >= kValueCapacity) return nullptr;
  auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) abort_process();
  for (uint32_t i = 0; i <= length; ++i) copy[i] = value[i];
  return copy;
}

void set_env(const char* name, const wchar_t* value) {
  wide_name wide = widen_name(name);
  write_environment(wide.text, value);
}

void unset_env(const char* name) {
  wide_name wide = widen_name(name);
  write_environment(wide.text, nullptr);
}
