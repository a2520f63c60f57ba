// The one line a console launcher built with --first-start-message writes to standard
// error when a first start is slow, so that a person knows why nothing happens yet.
#pragma once

// A first start begins: a per-run unpack, or in cache mode a fill, or a repair from the
// moment the start finds the folder incomplete (so a wait for the repair lock, behind
// another start's repair, counts as this start's own). The first call arms a timer on a
// thread of its own: when no first_start_ends has come half a second later, that thread
// writes the build's line and "\n" to standard error, once. Later calls do nothing. A
// build without the line, or no thread to be had: nothing happens.
void first_start_begins();
// The start is over (the application is about to start): a line not yet written never is.
// Never waits, for the timer or for a write under way.
void first_start_ends();
