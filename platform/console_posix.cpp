// Console streams on POSIX systems: the C library's standard streams.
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
