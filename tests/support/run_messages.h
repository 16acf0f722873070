// What a patch run may print: every line one of the run's own messages, an
// entry's line ended by exactly one of its endings, and at most one "Error:"
// line, last, after which nothing follows.
#pragma once

#include <string>

namespace testing_support {

// True when output is such a text; otherwise false with the first line that
// isn't in *why.
bool IsWellFormedRunOutput(const std::string& output, std::string* why);

}  // namespace testing_support
