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

bool ParseAccess(const wchar_t* text, DWORD* access) {
  if (std::wcscmp(text, L"r") == 0) *access = GENERIC_READ;
  else if (std::wcscmp(text, L"rw") == 0) *access = GENERIC_READ | GENERIC_WRITE;
  else return false;
  return true;
}

bool ParseShare(const wchar_t* text, DWORD* share) {
  if (std::wcscmp(text, L"none") == 0) *share = 0;
  else if (std::wcscmp(text, L"r") == 0) *share = FILE_SHARE_READ;
  else if (std::wcscmp(text, L"w") == 0) *share = FILE_SHARE_WRITE;
  else if (std::wcscmp(text, L"rw") == 0) *share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  else return false;
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD access = 0, share = 0;
  if (argc != 4 || !ParseAccess(argv[1], &access) || !ParseShare(argv[2], &share)) {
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
