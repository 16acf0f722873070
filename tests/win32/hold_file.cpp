// hold_file ACCESS SHARE PATH: keeps PATH open from a Windows process, so that
// the tests can check the patcher against the system's share modes.
//   ACCESS  r (read) or rw (read and write)
//   SHARE   none, r, w or rw: what other openers may do meanwhile
// Prints "held" once the file is open, then waits until standard input ends
// and closes the file. Exit status 0; 1 when the file can't be opened (the
// system's error code is printed), 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

struct Mode {
  const wchar_t* name;
  DWORD value;
};

const Mode kAccess[] = {{L"r", GENERIC_READ}, {L"rw", GENERIC_READ | GENERIC_WRITE}};
const Mode kShare[] = {{L"none", 0},
                       {L"r", FILE_SHARE_READ},
                       {L"w", FILE_SHARE_WRITE},
                       {L"rw", FILE_SHARE_READ | FILE_SHARE_WRITE}};

template <size_t N>
bool Parse(const Mode (&modes)[N], const wchar_t* text, DWORD* value) {
  for (const Mode& mode : modes) {
    if (std::wcscmp(mode.name, text) == 0) {
      *value = mode.value;
      return true;
    }
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD access = 0, share = 0;
  if (argc != 4 || !Parse(kAccess, argv[1], &access) || !Parse(kShare, argv[2], &share)) {
    std::fputs("usage: hold_file r|rw none|r|w|rw PATH\n", stderr);
    return 2;
  }
  HANDLE file = ::CreateFileW(argv[3], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("can't open: error %lu\n", static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  ::CloseHandle(file);
  return 0;
}
