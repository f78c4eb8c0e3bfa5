// What the console front end needs of the terminal it runs in, one realisation per system:
// whether a standard stream is a terminal, its width, and the interrupt key (Ctrl-C) delivered as
// a call of a plain function.
#pragma once

namespace tw::platform::console::terminal {

bool stdoutIsTerminal();
bool stdinIsTerminal();
// Columns of the terminal on standard output; 0 when unknown.
int width();
// onInterrupt runs for every Ctrl-C (in a signal handler or on a system thread: it may only touch
// lock-free atomics). False when the handler could not be installed.
bool installInterruptHandler(void (*onInterrupt)());
void removeInterruptHandler();

}  // namespace tw::platform::console::terminal
