// POSIX host facts the file-layer tests rely on, kept out of the tests
// themselves.
#pragma once

#include <filesystem>

namespace testing_support {

// A device whose every write fails for lack of space; empty when the host
// has none.
inline std::filesystem::path FullDevice() {
  std::filesystem::path device = "/dev/full";
  std::error_code ec;
  return std::filesystem::exists(device, ec) ? device : std::filesystem::path();
}

}  // namespace testing_support
