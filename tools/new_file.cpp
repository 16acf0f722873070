#include "tools/new_file.h"

#include <system_error>

#include "platform/file.h"
#include "tools/gamegen.h"
#include "tools/tool.h"

namespace tool {
namespace fs = std::filesystem;

namespace {

// A name beside path that no file has yet.
fs::path BesideName(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".partial";
  for (int n = 2; fs::exists(temporary); ++n) {
    temporary = path;
    temporary += ".partial" + std::to_string(n);
  }
  return temporary;
}

}  // namespace

void WriteNewFile(const fs::path& path, const std::vector<uint8_t>& bytes, bool executable) {
  std::error_code ec;
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) throw UsageError(path.u8string() + ": exists already");
  const fs::path temporary = BesideName(path);
  std::string error;
  auto fail = [&](const std::string& why) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw UsageError(why);
  };
  if (!gamegen::WriteFile(temporary, bytes, &error)) fail(error);
  if (executable)
    fs::permissions(temporary, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
  {
    CFile file;
    if (!file.Open(temporary.wstring().c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE))
      fail(temporary.u8string() + ": can't be reopened to flush it");
    try {
      file.Flush();
      file.Close();
    } catch (const CFileException& e) {
      fail(e.what());
    }
  }
  // A hard link is made only where no file is: the move never replaces one.
  fs::create_hard_link(temporary, path, ec);
  if (ec) {
    if (fs::exists(path)) fail(path.u8string() + ": exists already");
    // A file system without hard links: move it, having looked first.
    fs::rename(temporary, path, ec);
    if (ec) fail(path.u8string() + ": can't be written (" + ec.message() + ")");
    return;
  }
  fs::remove(temporary, ec);
}

}  // namespace tool
