// Paths on POSIX: the native form is the bytes, the wide form their
// UTF-8 reading with escapes for the rest.
#include "platform/path.h"

#include "platform/file.h"

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(WideToUtf8(path)); }

std::wstring WidePath(const std::filesystem::path& path) { return Utf8ToWide(path.native()); }

}  // namespace platform
