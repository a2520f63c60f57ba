// interrupt.h on Windows: Ctrl+C, Ctrl+Break and the console closing are noted by a
// console control handler (which runs on a thread of its own), and the long loops ask.
#include <windows.h>

#include <atomic>

#include "builder/base/interrupt.h"

namespace onefile {
namespace {

std::atomic<bool> signal_seen{false};

BOOL WINAPI note_event(DWORD) {
  signal_seen.store(true);
  return TRUE;  // handled: the loops stop and clean up, then the program exits
}

}  // namespace

void catch_interrupts() { SetConsoleCtrlHandler(note_event, TRUE); }

bool interrupt_requested() { return signal_seen.load(); }

void check_interrupted() {
  if (interrupt_requested()) throw interrupted();
}

}  // namespace onefile
