// The mods folder beside the archives and the names of what it holds, in
// one place:
//
//   linkpatch-mods/                      kModsFolder
//     ledger-N                           the ledger, generation N (kLedgerPrefix)
//     NAME-YYYYMMDD-HHMMSS[-n].undo      an installed mod's journal (kUndoSuffix)
//     patches/XXXXXXXX.exe               a kept patch copy, by the patch's CRC-32
//     profiles/NAME.profile              a saved profile
//
// Undo files written outside the ledger (backup, apply --undo) end in
// kUndoSuffix too, and are looked for beside the archives.
#pragma once

#include <string>

namespace tool {

inline constexpr wchar_t kModsFolder[] = L"linkpatch-mods";
inline constexpr char kLedgerPrefix[] = "ledger-";
inline constexpr wchar_t kUndoSuffix[] = L".undo";
inline constexpr wchar_t kPatchesFolder[] = L"patches";
inline constexpr wchar_t kPatchCopySuffix[] = L".exe";
inline constexpr wchar_t kProfilesFolder[] = L"profiles";
inline constexpr wchar_t kProfileSuffix[] = L".profile";

// Whether a file's name (no folder) is an undo file's: it ends in ".undo".
inline bool IsUndoName(const std::wstring& leaf) {
  const size_t n = std::char_traits<wchar_t>::length(kUndoSuffix);
  return leaf.size() >= n && leaf.compare(leaf.size() - n, n, kUndoSuffix) == 0;
}

// A folder of the mods folder ("linkpatch-mods/patches"), relative to the
// installation.
inline std::wstring ModsSubFolder(const wchar_t* name) { return std::wstring(kModsFolder) + L"/" + name; }

}  // namespace tool
