// What the console front end needs of the terminal it runs in, one realisation per system:
// whether a standard stream is a terminal, its width, the interrupt key (Ctrl-C) and the signals
// that end the program, each delivered as a call of a plain function.
#pragma once

namespace tw::platform::console::terminal {

bool stdoutIsTerminal();
bool stdinIsTerminal();
// Columns of the terminal on standard output; 0 when unknown.
int width();
// onInterrupt runs for every Ctrl-C, onEnding for every signal that ends the program (SIGTERM,
// SIGHUP, SIGPIPE; on Windows the console closing, given as SIGHUP's number). Both run in a
// signal handler or on a system thread: they may only touch lock-free atomics. False when the
// Ctrl-C handler could not be installed.
bool installInterruptHandler(void (*onInterrupt)(), void (*onEnding)(int signal));
// Back to the defaults (a write to a closed pipe then fails with EPIPE rather than ending the program).
void removeInterruptHandler();
// "Terminated", "Hung up", "Output closed", else "Signalled".
const char* signalName(int signal);

}  // namespace tw::platform::console::terminal
