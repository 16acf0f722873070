// The undo file's plan: what an apply will change, found before it starts,
// to be recorded in its undo file.
#pragma once

#include <string>

#include "patch/expected_counts.h"
#include "platform/file.h"
#include "journal/undo_format.h"

namespace tool {

// Plans the undo data of the patch at patchPath for the installation whose
// game files fs opens by name, reading the patch, the index and entry
// headers only, all through fs (a HeldInstallation normally): the planned writes land in
// an overlay over fs, and the original bytes are read from fs itself. When
// the run would not get to its entries (no patch, archives refused) nothing
// changes and the result says so. File errors raise.
UndoData PlanUndo(platform::FileSystem& fs, const std::wstring& patchPath, const ExpectedCounts& counts);

}  // namespace tool
