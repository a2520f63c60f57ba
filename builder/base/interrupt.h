// Stopping cleanly on Ctrl-C (SIGINT), SIGTERM or SIGHUP. The handlers only note the
// signal; the long loops (compressing, decoding, waiting for a tool) ask
// check_interrupted(), which throws, so that temporary folders and half-written outputs
// are removed as the stack unwinds.
#pragma once

#include "builder/base/error.h"

namespace onefile {

class interrupted : public error {
 public:
  interrupted() : error("interrupted") {}
};

// Installs the handlers; only the program does, tests never.
void catch_interrupts();

// Whether a signal has arrived.
bool interrupt_requested();
// Throws `interrupted` once a signal has arrived.
void check_interrupted();

}  // namespace onefile
