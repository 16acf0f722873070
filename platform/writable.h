// Whether an existing file could be opened for writing, asked without
// opening it (dry runs must not open game files for writing).
#pragma once

#include <string>

namespace platform {

// False when the file is missing or its permissions (POSIX) or read-only
// attribute (Windows) forbid writing for this process.
bool IsWritableFile(const std::wstring& path);

}  // namespace platform
