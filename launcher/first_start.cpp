#include "launcher/first_start.h"

#include <atomic>

#include "payload/embedded.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

constexpr uint32_t kFirstStartDelayMs = 500;
// The builder allows 200 UTF-16 units; a longer text (an executable edited by hand) is cut.
constexpr size_t kLineCapacity = 256;

enum : int { idle, armed, over };
std::atomic<int> state{idle};
// Main thread only, but for the timer's read after it is started.
bool window_wanted = false;

// The window's title: the product as given, else its path-safe form, else (an executable
// without version texts) the executable's own file name less its extension.
const wchar_t* window_title() {
  const wchar_t* title = embedded_text(build_text::product_title);
  if (title[0] == L'\0') title = embedded_text(build_text::product);
  if (title[0] != L'\0') return title;
  static wchar_t own[kMaxPath];
  uint32_t length = own_module_file_name(own, kMaxPath);
  if (length == 0 || length >= kMaxPath) return L"";
  size_t start = 0, dot = length;
  for (size_t i = 0; i < length; ++i) {
    if (own[i] == L'\\') start = i + 1, dot = length;
    if (own[i] == L'.') dot = i;
  }
  own[dot] = L'\0';
  return own + start;
}

void write_line() {
  // The text and its line feed in one write, so that nothing comes between them.
  static wchar_t line[kLineCapacity];
  const wchar_t* text = embedded_text(build_text::first_start_message);
  size_t length = 0;
  while (text[length] != L'\0' && length < kLineCapacity - 2) {
    line[length] = text[length];
    ++length;
  }
  line[length] = L'\n';
  write_stderr_wide(line);
}

// On the timer's thread. Sleep measures the time by the system's clock, not by work done;
// whichever of this and first_start_ends moves the state from "armed" first decides. A
// window opened just before first_start_ends is closed by it: the platform orders the two.
void show_sign_if_still_starting() {
  sleep_ms(kFirstStartDelayMs);
  int expected = armed;
  if (!state.compare_exchange_strong(expected, over)) return;
  if (window_wanted) {
    open_progress_window(window_title());
  } else {
    write_line();
  }
}

}  // namespace

void first_start_begins() {
  if (state.load() != idle) return;
  // A windowed launcher has no console for the line: its sign is the window.
  bool windowed = own_image_is_windowed();
  bool wanted = windowed && !wide_equal(embedded_text(build_text::progress_window), L"off");
  if (!wanted && (windowed || embedded_text(build_text::first_start_message)[0] == L'\0')) return;
  window_wanted = wanted;
  state.store(armed);
  if (!run_in_background(show_sign_if_still_starting)) state.store(over);
}

void first_start_progress(uint64_t done, uint64_t whole) {
  if (window_wanted && whole > 0) set_progress_window_fraction(static_cast<uint32_t>(done * kProgressWhole / whole));
}

void first_start_ends() {
  state.store(over);
  if (window_wanted) close_progress_window();
}
