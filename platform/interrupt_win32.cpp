// Interrupts on Windows: Ctrl-C, Ctrl-Break and closing the console set a flag.
#include <windows.h>

#include "platform/interrupt.h"

namespace platform {
namespace {
volatile LONG g_interrupted = 0;
BOOL WINAPI OnControl(DWORD /*type*/) {
  InterlockedExchange(&g_interrupted, 1);
  return TRUE;
}
}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(OnControl, TRUE); }

bool InterruptRequested() { return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0; }

}  // namespace platform
