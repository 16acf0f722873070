// What a patch's information block tells about its targets in an
// installation, before the patch is run there.
#pragma once

#include <string>
#include <vector>

#include "patch/patch_info.h"
#include "platform/file.h"

namespace tool {

// For each entry of the patch at path, a warning ("entry #N (LINKDATA1-4):
// already applied") when its target in the installation whose game files
// files opens by name already holds the data, or ("...: made for other contents")
// when the target's plain contents are not those the patch was made for.
// None where nothing can be told (no block, an archive that doesn't open, a
// target that doesn't read). Prints nothing.
std::vector<std::string> TargetWarnings(platform::FileSystem& files, const std::wstring& path, const PatchInfo& info);

}  // namespace tool
