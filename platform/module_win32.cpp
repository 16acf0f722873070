// The running program on Windows: the system's own calls, with the path of
// the executable asked into a buffer that grows until the whole path fits.
#include <windows.h>

#include <vector>

#include "platform/module.h"

namespace platform {
namespace {
// Paths are at most 32767 characters long; a buffer this large always fits.
constexpr DWORD kMaxPathBuffer = 65536;
}  // namespace

InstanceHandle GetModuleHandleW(const wchar_t* moduleName) {
  return reinterpret_cast<InstanceHandle>(::GetModuleHandleW(moduleName));
}

const wchar_t* GetCommandLineW() { return ::GetCommandLineW(); }

bool GetModuleFileNameW(InstanceHandle instance, std::wstring* path) {
  if (instance == nullptr) return false;
  HMODULE module = reinterpret_cast<HMODULE>(instance);
  for (DWORD size = MAX_PATH; size <= kMaxPathBuffer; size *= 2) {
    std::vector<wchar_t> buffer(size);
    DWORD n = ::GetModuleFileNameW(module, buffer.data(), size);
    if (n == 0) return false;
    // A path that does not fit comes back cut to size characters.
    if (n < size) {
      path->assign(buffer.data(), n);
      return true;
    }
  }
  return false;
}

}  // namespace platform
