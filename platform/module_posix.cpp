// The running program on POSIX systems. Linux tells the executable's path by
// the /proc/self/exe link, as long as the path fits in a page; a longer one
// is the name the program was started by, checked against that link. The
// instance handle is a stand-in that only marks the program itself.
// Sizes and inode numbers are 64-bit on every POSIX system, 32-bit ones included.
#define _FILE_OFFSET_BITS 64
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/module.h"
#include "platform/long_path_posix.h"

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

namespace {

// The target of /proc/self/exe; false with errno set when it can't be read
// (ENAMETOOLONG for a path longer than the system lets the link tell).
bool ReadSelfLink(std::string* path) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      path->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The name the program was started by (execve's path), made absolute from
// the current folder when it is relative, provided it still names the
// running executable.
bool PathStartedBy(std::string* path) {
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return false;
  std::string candidate = started;
  if (candidate[0] != '/') {
    // getcwd with no buffer allocates one as long as the path needs.
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    if (!cwd) return false;
    while (candidate.compare(0, 2, "./") == 0) candidate.erase(0, 2);
    std::string folder = cwd.get();
    if (folder.empty() || folder.back() != '/') folder += '/';
    candidate = folder + candidate;
  }
  struct stat self;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (::stat("/proc/self/exe", &self) != 0 || !FileIdentity(candidate, &device, &inode)) return false;
  if (device != static_cast<uint64_t>(self.st_dev) || inode != static_cast<uint64_t>(self.st_ino)) return false;
  *path = candidate;
  return true;
}

}  // namespace

bool GetModuleFileNameW(InstanceHandle instance, std::wstring* path) {
  if (instance != &g_selfMarker) return false;
  std::string found;
  if (!ReadSelfLink(&found) && !(errno == ENAMETOOLONG && PathStartedBy(&found))) return false;
  *path = Utf8ToWide(found);
  return true;
}

}  // namespace platform
