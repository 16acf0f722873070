// Whether a standard stream of the process is an interactive terminal (a
// console), so that programs show progress there and nowhere else.
#pragma once

namespace platform {

enum class StandardStream { Output, Error };

// True when the stream is a terminal; false for files, pipes and on error.
bool IsTerminal(StandardStream stream);

}  // namespace platform
