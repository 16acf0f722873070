// The running program on POSIX systems. Linux tells the executable's path by
// the /proc/self/exe link; the instance handle is a stand-in that only marks
// the program itself.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/file.h"
#include "platform/module.h"

namespace platform {
namespace {
char g_selfMarker;  // its address is the program's instance handle
}  // namespace

InstanceHandle GetModuleHandleW(const wchar_t* moduleName) {
  return moduleName == nullptr ? &g_selfMarker : nullptr;
}

const wchar_t* GetCommandLineW() {
  static const std::wstring commandLine = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (char& c : raw)
      if (c == '\0') c = ' ';
    return Utf8ToWide(raw);
  }();
  return commandLine.c_str();
}

bool GetModuleFileNameW(InstanceHandle instance, std::wstring* path) {
  if (instance != &g_selfMarker) return false;
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      *path = Utf8ToWide(std::string(buffer.data(), static_cast<size_t>(n)));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
