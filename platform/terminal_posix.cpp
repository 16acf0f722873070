// Terminal query on POSIX systems.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace platform {

bool IsTerminal(StandardStream stream) {
  return ::isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int TerminalColumns(StandardStream stream) {
  struct winsize size = {};
  // Asks the chosen stream itself, so with output sent to a file, Output gives 0 while Error can
  // still give the width.
  if (::ioctl(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace platform
