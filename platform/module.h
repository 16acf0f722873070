// The running program as the operating system knows it: its instance handle,
// its command line and the full path of its executable file.
#pragma once

#include <string>

namespace platform {

using InstanceHandle = void*;

// The instance handle of the executable itself (moduleName must be null).
InstanceHandle GetModuleHandleW(const wchar_t* moduleName);
// The process's command line, as one wide string; never null.
const wchar_t* GetCommandLineW();
// The full path of the executable file that instance was loaded from, however
// long; false when the system can't tell it.
bool GetModuleFileNameW(InstanceHandle instance, std::wstring* path);

}  // namespace platform
