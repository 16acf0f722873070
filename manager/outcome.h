// How an operation on the installed mods ended, as data: the command line
// makes its exit status and its messages from it.
#pragma once

namespace tool {

enum class Outcome {
  Done,     // all it set out to do (a refused entry of a patch is in its result)
  Refused,  // refused before any change (the result says why): nothing was changed
  Stopped,  // stopped on request with the files consistent (the result says where)
  // Refused part way, and the way back to the first state failed too: the
  // installation is between the two (profile use).
  Failed,
};

}  // namespace tool
