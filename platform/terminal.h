// Whether a standard stream of the process is an interactive terminal (a
// console), so that programs show progress there and nowhere else, and how
// wide it is.
#pragma once

namespace platform {

enum class StandardStream { Output, Error };

// True when the stream is a terminal; false for files, pipes and on error.
bool IsTerminal(StandardStream stream);

// The columns of the terminal (console window) the stream is on, asked
// anew on each call (the window may have been resized); 0 when it is no
// terminal or does not say.
int TerminalColumns(StandardStream stream);

}  // namespace platform
