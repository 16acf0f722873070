// Terminal query on Windows: the C run-time's view of the standard streams.
#include <io.h>
#include <stdio.h>

#include "platform/terminal.h"

namespace platform {

bool IsTerminal(StandardStream stream) {
  return _isatty(_fileno(stream == StandardStream::Output ? stdout : stderr)) != 0;
}

}  // namespace platform
