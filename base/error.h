// A failure below the command layer: an unreadable or unusable file, or a
// request the data can't satisfy. what() is the whole message, naming the
// file and the system's reason where there is one; the commands report it as
// "linkpatch-tool: <what>" with exit status 2.
#pragma once

#include <stdexcept>

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
