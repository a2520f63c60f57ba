#include "builder/base/interrupt.h"

#include <signal.h>

#include <cstring>

namespace onefile {
namespace {

volatile sig_atomic_t signal_seen = 0;

void note_signal(int) { signal_seen = 1; }

}  // namespace

void catch_interrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read or wait returns EINTR, and its loop then asks.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool interrupt_requested() { return signal_seen != 0; }

void check_interrupted() {
  if (interrupt_requested()) throw interrupted();
}

}  // namespace onefile
