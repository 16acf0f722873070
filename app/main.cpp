// The patcher's entry point.
#include "app/framework.h"
#include "app/patch_run.h"
#include "platform/console.h"
#include "platform/module.h"

// The one application object, with no name; constructed before wmain runs
// and destroyed at exit.
CWinApp theApp(nullptr);

int wmain(int /*argc*/, wchar_t** /*argv*/, wchar_t** /*envp*/) {
  const wchar_t* commandLine = platform::GetCommandLineW();
  platform::InstanceHandle instance = platform::GetModuleHandleW(nullptr);
  if (!AfxWinInit(instance, nullptr, commandLine, 0)) {
    ConsolePrint(L"Fatal Error: MFC initialization failed\n");
    platform::ConsoleFlush();
    return 1;
  }
  ApplyPatchData();
  ConsolePrint(L"Press Any Key...");
  platform::ConsoleFlush();
  platform::ConsoleReadChar();
  return 0;
}
