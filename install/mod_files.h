// Patches made from files: from a folder of extracted entries edited by a
// mod maker (build --from), or from two installations (diff).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/atomic_file.h"
#include "install/extract_manifest.h"
#include "install/game_entries.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "base/error.h"

namespace tool {

// "LINKDATA<k>/<position>.bin", or ".motion.bin" for the motion block.
std::filesystem::path ExtractedName(uint32_t archive, uint32_t position, bool motion);
// The entry a path relative to OUT names; false when extract writes no file
// of that name.
bool ParseExtractedName(const std::filesystem::path& relative, uint32_t* archive, uint32_t* position, bool* motion);

// The entries of a patch and what is known of their targets.
struct ModPlan {
  std::vector<BuildEntry> entries;
  std::vector<EntryIntegrity> originals;  // one per entry
};

// The patch entry that turns entry (archive, position) of game, whose plain
// contents are `original`, into `edited`: edited is the whole plain contents,
// or with motionFile its motion block. Unchanged: false. A changed entry
// becomes a motion patch when every changed byte lies in its motion block, a
// whole-entry patch otherwise. Failure naming `what` when no patch can
// make the change (another size, no motion block, a compressed entry 0).
bool PlanEntry(GameEntries& game, uint32_t archive, uint32_t position, const ByteVector& original,
               const ByteVector& edited, bool motionFile, const std::string& what, BuildEntry* entry);

// Every file under out against the installation in dir, as build --from
// takes them (hidden files and folders, editor backups and what lies outside
// LINKDATA0/ .. LINKDATA4/ left out, and each named in a line to notice);
// Failure for a file that names no entry or makes no patch, or when
// nothing changed. With OUT's manifest (whose installation dir must be),
// a file it lists is edited exactly when its bytes no longer match the
// manifest's size and CRC-32, whatever dir holds now, and the patch records
// the extracted contents as what it is made for; a file it does not list
// is compared with dir as without one.
ModPlan PlanFromFiles(const std::wstring& out, const std::wstring& dir, const ExtractManifest* manifest,
                      const std::function<void(const std::string&)>& notice);
// Every entry of modified against original (diff); Failure when their
// record counts or an entry's size differ, or nothing differs.
ModPlan PlanDiff(const std::wstring& original, const std::wstring& modified);

}  // namespace tool
