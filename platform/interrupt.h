// Interrupt requests (Ctrl-C, a termination request) turned into a flag that
// long operations ask at their next consistent point.
#pragma once

namespace platform {

// From now on an interrupt or termination request sets the flag instead of
// ending the process.
void CatchInterrupts();
// Whether one came since CatchInterrupts.
bool InterruptRequested();

}  // namespace platform
