// What a patch's information block tells about its targets in an
// installation, before the patch is run there.
#pragma once

#include <string>
#include <vector>

#include "patch/patch_info.h"

namespace tool {

// For each entry of the patch at path, a warning ("entry #N (LINKDATA1-4):
// already applied") when its target in the current directory's
// installation already holds the data, or ("...: made for other contents")
// when the target's plain contents are not those the patch was made for.
// None where nothing can be told (no block, an archive that doesn't open, a
// target that doesn't read). Prints nothing.
std::vector<std::string> TargetWarnings(const std::wstring& path, const PatchInfo& info);

}  // namespace tool
