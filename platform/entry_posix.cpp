// On POSIX systems the C entry point hands over to the program's wide one,
// with the arguments and environment converted from UTF-8.
#include <string>
#include <vector>

#include "platform/file.h"

extern char** environ;
int wmain(int argc, wchar_t** argv, wchar_t** envp);

int main(int argc, char** argv) {
  std::vector<std::wstring> args(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args[i] = Utf8ToWide(argv[i]);
  std::vector<std::wstring> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(Utf8ToWide(*e));
  std::vector<wchar_t*> argvW, envW;
  for (auto& a : args) argvW.push_back(&a[0]);
  argvW.push_back(nullptr);
  for (auto& e : env) envW.push_back(&e[0]);
  envW.push_back(nullptr);
  return wmain(argc, argvW.data(), envW.data());
}
