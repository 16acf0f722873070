// Paths on Windows: the native form is UTF-16, as the wide form.
#include "platform/path.h"

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(path); }

std::wstring WidePath(const std::filesystem::path& path) { return path.native(); }

}  // namespace platform
