// What a person sees when a first start is slow, so that they know why nothing happens
// yet: a console launcher built with --first-start-message writes its one line to standard
// error; a windowed launcher shows its progress window, unless built with
// --no-progress-window. A fast start, and a start that finds its cache whole, shows
// nothing.
#pragma once

#include <cstdint>

// A first start begins: a per-run unpack, or in cache mode a fill, or a repair from the
// moment the start finds the folder incomplete (so a wait for the repair lock, behind
// another start's repair, counts as this start's own). The first call arms a timer on a
// thread of its own: when no first_start_ends has come half a second later, that thread
// writes the build's line and "\n" to standard error, once, or opens the progress window.
// Later calls do nothing. A build with neither, or no thread to be had: nothing happens.
void first_start_begins();
// How far the start's walk over the payload has come: `done` of `whole` bytes. Cheap
// enough for every chunk written.
void first_start_progress(uint64_t done, uint64_t whole);
// The start is over (the application is about to start): a line not yet written never is;
// the progress window is gone when this returns, or its thread has hung and is left
// behind (waited for a bounded time only). Never waits for the timer or a write under way.
void first_start_ends();
