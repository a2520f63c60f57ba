#include "launcher/first_start_message.h"

#include <atomic>

#include "payload/embedded.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kFirstStartMessageDelayMs = 500;
// The builder allows 200 UTF-16 units; a longer text (an executable edited by hand) is cut.
constexpr size_t kLineCapacity = 256;

enum : int { idle, armed, over };
std::atomic<int> state{idle};

// On the timer's thread. Sleep measures the time by the system's clock, not by work done;
// whichever of this and first_start_ends moves the state from "armed" first decides.
void write_line_if_still_starting() {
  sleep_ms(kFirstStartMessageDelayMs);
  int expected = armed;
  if (!state.compare_exchange_strong(expected, over)) return;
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

}  // namespace

void first_start_begins() {
  if (embedded_text(build_text::first_start_message)[0] == L'\0') return;
  int expected = idle;
  if (state.compare_exchange_strong(expected, armed)) run_in_background(write_line_if_still_starting);
}

void first_start_ends() { state.store(over); }
