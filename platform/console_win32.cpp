// Console streams on Windows: the C run-time's standard streams in their
// default text mode, so "\n" reaches the console as "\r\n" as in every
// Windows console program.
#include <cstdio>

#include "platform/console.h"

namespace platform {

void ConsoleWrite(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }

void ConsoleFlush() { std::fflush(stdout); }

int ConsoleReadChar() {
  int c = std::getchar();
  return c == EOF ? -1 : c;
}

}  // namespace platform
