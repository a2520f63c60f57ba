#include "platform/platform.h"

#include <gtest/gtest.h>

namespace {

// The start's end and the timer's half second race: once the end has closed the window,
// a timer that comes late must not open one (it would stay up beside the application).
// Closing again, or with no window ever opened, returns at once.
TEST(ProgressWindow, NoWindowOpensAfterItWasClosed) {
  close_progress_window();
  EXPECT_FALSE(open_progress_window(L"Too Late"));
  close_progress_window();
}

}  // namespace
