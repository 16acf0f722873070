// Paths of any length on Windows. The system takes a path of fewer than 260
// characters unless it is given in its extended form, "\\?\C:\..." or
// "\\?\UNC\server\share\...": absolute, with backslashes only, "." and ".."
// already resolved, since the system then takes the path as it is.
#pragma once

#include <string>

namespace platform {

// The extended form of path, made absolute from the current folder. A path
// in that form already, a device path ("\\.\..."), and a path the system
// can't make absolute are returned as they are.
std::wstring LongPath(const std::wstring& path);

}  // namespace platform

namespace platform {

// The system's text for an error code, in UTF-8 (defined with the file
// backend).
std::string WindowsError(unsigned long error);

}  // namespace platform
