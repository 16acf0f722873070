#include "manager/profiles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/coding.h"
#include "base/crc32.h"
#include "base/error.h"
#include "app/patch_run.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "journal/held_files.h"
#include "patch/patch_info.h"
#include "patch/payload.h"
#include "patch/stub_counts.h"
#include "install/game_entries.h"
#include "install/index_slices.h"
#include "journal/undo_plan.h"
#include "journal/undo_restore.h"
#include "manager/ledger_store.h"
#include "manager/plan.h"

namespace tool {
namespace {

const char kProfileMagic[8] = {'L', 'I', 'N', 'K', 'P', 'R', 'O', 'F'};
constexpr uint32_t kProfileVersion = 2, kLegacyProfileVersion = 1;
constexpr uint32_t kMaxProfileText = 4096;
constexpr uint32_t kFlagOverwrites = 1;
// The least a mod takes: its patch, a word of flags and three empty texts
// (version 1: a CRC of one word in place of the patch's SHA-256, two texts).
constexpr uint64_t kMinProfileMod = 32 + 4 * 4, kMinLegacyProfileMod = 4 * 4;
// Larger than any profile the tool writes; larger files are refused unread.
constexpr uint64_t kMaxProfileBytes = uint64_t{kMaxProfileMods} * (32 + 4 * 4 + 3 * kMaxProfileText) + 64;


bool IsInstalled(const LedgerEntry& e) { return e.state != LedgerState::Removed; }

std::wstring SubFolder(const wchar_t* name) { return ModsSubFolder(name); }

// Makes the mods folder's sub-folder name (refusing a link or a file there).
void EnsureSubFolder(Installation& installation, const wchar_t* name) {
  EnsureModsFolder(installation);
  const std::wstring path = installation.Path(SubFolder(name));
  if (platform::LookAt(path) == platform::NameKind::Missing) {
    std::string reason;
    if (!platform::MakeFolder(path, &reason))
      throw Failure(WideToUtf8(SubFolder(name)) + ": can't be made: " + reason);
  }
  if (platform::LookAt(path) != platform::NameKind::Folder)
    throw Failure(WideToUtf8(SubFolder(name)) + ": is not a folder (a link is never followed)");
}

// Whether the mods folder's sub-folder name is a folder (not a link).
bool SubFolderThere(const Installation& installation, const wchar_t* name) {
  return platform::LookAt(installation.Path(kModsFolder)) == platform::NameKind::Folder &&
         platform::LookAt(installation.Path(SubFolder(name))) == platform::NameKind::Folder;
}


// The bytes of the file at path when it is a regular file (a link refused)
// of at most limit bytes; Failure otherwise.
std::vector<uint8_t> ReadBounded(Installation& installation, const std::wstring& path, uint64_t limit,
                                 const char* what, bool noFollow) {
  uint64_t size = 0;
  std::vector<uint8_t> bytes = installation.ReadWhole(path, what, noFollow, limit, &size);
  if (size > limit)
    throw Failure(WideToUtf8(path) + ": too large for a " + what + " (" + std::to_string(size) + " bytes)");
  return bytes;
}

// The kept copy of a patch when it is there and intact.
bool CopyIntact(Installation& installation, const PatchId& patch) {
  PatchId found{};
  return Known(patch) && SubFolderThere(installation, kPatchesFolder) &&
         HashOfKept(installation, PatchCopyPath(patch), &found) && found == patch;
}

// Keeps a copy of the installed mod e's patch; Failure when neither a copy
// nor its patch, unchanged, is there.
void KeepCopy(Installation& installation, const LedgerEntry& e) {
  if (CopyIntact(installation, e.patch)) return;
  const std::string why = "a copy of the patch of " + ModLabel(e) + " can't be kept: ";
  if (e.patchFile.empty()) throw Failure(why + "its patch is not known (adopted from an undo file)");
  if (!Known(e.patch))
    throw Failure(why + "its patch was not there when this installation's mods folder was brought up to date");
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadBounded(installation, Utf8ToWide(e.patchFile), kMaxPatchCopy, "patch", false);
  } catch (const Failure& error) {
    throw Failure(why + error.what());
  }
  if (platform::Sha256Of(bytes.data(), bytes.size()) != e.patch)
    throw Failure(why + "its patch " + e.patchFile + " has changed since it was applied");
  WriteCopy(installation, e.patch, bytes);
}

// "made for another game version: ...": the record counts the patch at path
// expects, for its layout, where the installation's differ; empty where they
// agree or can't be told.
std::string OtherGameVersion(Installation& installation, const std::wstring& path, const ExpectedCounts& counts) {
  try {
    CFile file;
    CFileException error;
    if (!file.Open(path.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return std::string();
    Payload payload;
    if (ReadPayload(file, &payload) != PayloadStatus::Ok) return std::string();
    const bool first = IsFirstLayout(payload.trailer.layoutVariant);
    const Slices slices = ReadSlices(installation.Files());
    std::string expects;
    bool differ = false;
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      const uint32_t wanted = first ? counts.a[k] : counts.b[k];
      differ = differ || wanted != slices.archives[k].count;
      expects += (k == 0 ? "" : ",") + std::to_string(wanted);
    }
    if (!differ) return std::string();
    return "made for another game version: it expects " + expects + " records, the game has " + CountsList(slices);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

ProfileMod ModOf(const LedgerEntry& e) { return {e.patch, !e.overwrote.empty(), e.name, e.version, e.patchFile}; }

namespace {

bool SameMod(const LedgerEntry& e, const ProfileMod& m) { return SamePatch(e.patch, m.patch); }

std::string Label(const ProfileMod& m) { return m.version.empty() ? m.name : m.name + " " + m.version; }

// The copies no installed mod and no profile needs, removed.
void DropCopies(Installation& installation) {
  if (!SubFolderThere(installation, kPatchesFolder)) return;
  const Ledger ledger = ReadLedger(installation).ledger;
  if (ledger.legacy) return;  // its copies are named by CRC still
  std::set<std::wstring> needed;
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e) && Known(e.patch)) needed.insert(PatchCopyPath(e.patch));
  // An unfinished plan may put back any mod it names, or its way back any
  // mod of the ledgers it began with.
  Plan plan;
  if (ReadPlan(installation, &plan, false)) {
    if (plan.legacy) return;
    for (const PlanStep& step : plan.steps)
      if (Known(step.mod.patch)) needed.insert(PatchCopyPath(step.mod.patch));
    for (const Ledger* began : {&plan.start, &plan.origin})
      for (const LedgerEntry& e : began->entries)
        if (Known(e.patch)) needed.insert(PatchCopyPath(e.patch));
  }
  for (const std::string& name : ProfileNames(installation)) {
    try {
      const Profile profile = ReadProfile(installation, name);
      if (profile.legacy) return;  // not brought up to date yet: keep everything
      for (const ProfileMod& m : profile.mods)
        if (Known(m.patch)) needed.insert(PatchCopyPath(m.patch));
    } catch (const Failure&) {
      return;  // what a damaged profile needs is not known: keep everything
    }
  }
  std::vector<std::wstring> leaves;
  std::string unlisted;
  platform::ListNames(installation.Path(SubFolder(kPatchesFolder)), &leaves, &unlisted);  // none listed: none dropped
  const size_t suffix = std::char_traits<wchar_t>::length(kPatchCopySuffix);
  for (const std::wstring& leaf : leaves) {
    // Hex digits and the suffix: a copy this tool made, by SHA-256 (64
    // digits) or, before, by CRC-32 (8).
    const size_t digits = leaf.size() > suffix ? leaf.size() - suffix : 0;
    if ((digits != 64 && digits != 8) || leaf.compare(digits, std::wstring::npos, kPatchCopySuffix) != 0 ||
        leaf.find_first_not_of(L"0123456789abcdef") != digits)
      continue;
    const std::wstring path = SubFolder(kPatchesFolder) + L"/" + leaf;
    std::string ignored;  // a copy left over is harmless: the next one drops it
    if (needed.count(path) == 0) platform::RemoveName(installation.Path(path), &ignored);
  }
}

}  // namespace

std::wstring ProfilePath(const std::string& name) {
  return SubFolder(kProfilesFolder) + L"/" + Utf8ToWide(name) + kProfileSuffix;
}

void KeepPatchCopy(Installation& installation, const LedgerEntry& entry) { KeepCopy(installation, entry); }
void DropUnneededCopies(Installation& installation) { DropCopies(installation); }

std::vector<uint8_t> EncodeProfile(const Profile& profile) {
  std::vector<uint8_t> out(kProfileMagic, kProfileMagic + 8);
  ByteWriter w(&out);
  w.U32(kProfileVersion);
  w.U32(static_cast<uint32_t>(profile.mods.size()));
  for (const ProfileMod& m : profile.mods) {
    w.Raw(m.patch.data(), m.patch.size());
    w.U32(m.overwrites ? kFlagOverwrites : 0);
    w.Text(m.name.substr(0, kMaxProfileText));
    w.Text(m.version.substr(0, kMaxProfileText));
    // A path too long to keep whole is not kept: a cut one would name another file.
    w.Text(m.patchFile.size() <= kMaxProfileText ? m.patchFile : std::string());
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

bool DecodeProfile(const std::vector<uint8_t>& bytes, Profile* profile, std::string* error) {
  const auto fail = [error](const std::string& why) {
    *error = why;
    return false;
  };
  if (bytes.size() < 8 + 4 + 4 + 4 || !std::equal(kProfileMagic, kProfileMagic + 8, bytes.begin()))
    return fail("not a profile");
  const size_t body = bytes.size() - 4;
  if (Crc32(bytes.data(), body) != DecodeFixed32(&bytes[body])) return fail("damaged (its checksum does not match)");
  size_t at = 8;
  const auto u32 = [&](uint32_t* v) {
    if (body - at < 4) return false;
    *v = DecodeFixed32(&bytes[at]);
    at += 4;
    return true;
  };
  const auto text = [&](std::string* s) {
    uint32_t n = 0;
    if (!u32(&n) || n > kMaxProfileText || body - at < n) return false;
    s->assign(reinterpret_cast<const char*>(&bytes[at]), n);
    at += n;
    return true;
  };
  const auto digest = [&](PatchId* id) {
    if (body - at < id->size()) return false;
    std::copy(&bytes[at], &bytes[at] + id->size(), id->begin());
    at += id->size();
    return true;
  };
  uint32_t version = 0, count = 0;
  u32(&version);
  if (version != kProfileVersion && version != kLegacyProfileVersion)
    return fail("of version " + std::to_string(version) + ", not 2");
  const bool legacy = version == kLegacyProfileVersion;
  if (!u32(&count) || count > kMaxProfileMods ||
      count > (body - at) / (legacy ? kMinLegacyProfileMod : kMinProfileMod))
    return fail("inconsistent (its mod count is more than it holds)");
  Profile decoded;
  decoded.legacy = legacy;
  for (uint32_t i = 0; i < count; ++i) {
    ProfileMod m;
    uint32_t flags = 0;
    if (!(legacy ? u32(&m.legacyCrc) : digest(&m.patch)) || !u32(&flags) || !text(&m.name) || !text(&m.version) ||
        (!legacy && !text(&m.patchFile)))
      return fail("inconsistent (mod " + std::to_string(i + 1) + " runs past its end)");
    if ((flags & ~kFlagOverwrites) != 0) return fail("inconsistent (unknown flags)");
    m.overwrites = (flags & kFlagOverwrites) != 0;
    decoded.mods.push_back(std::move(m));
  }
  if (at != body) return fail("inconsistent (bytes after its last mod)");
  *profile = std::move(decoded);
  return true;
}

void CheckProfileName(const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 64 && name[0] != '.' &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
                  });
  if (!ok)
    throw Failure("'" + name + "' can't name a profile: 1 to 64 letters, digits, '.', '-' or '_', not starting with '.'");
}

std::wstring PatchCopyPath(const PatchId& patch) {
  return SubFolder(kPatchesFolder) + L"/" + Utf8ToWide(platform::HexOf(patch)) + kPatchCopySuffix;
}

std::wstring LegacyCopyPath(uint32_t crc) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc));
  return SubFolder(kPatchesFolder) + L"/" + Utf8ToWide(hex) + kPatchCopySuffix;
}

bool HashOfKept(Installation& installation, const std::wstring& name, PatchId* id, uint32_t* crc) {
  if (!platform::PathExists(installation.Path(name))) return false;
  try {
    const std::vector<uint8_t> bytes = ReadBounded(installation, name, kMaxPatchCopy, "patch copy", true);
    *id = platform::Sha256Of(bytes.data(), bytes.size());
    if (crc != nullptr) *crc = Crc32(bytes.data(), bytes.size());
    return true;
  } catch (const Failure&) {
    return false;
  }
}

void WriteCopy(Installation& installation, const PatchId& patch, const std::vector<uint8_t>& bytes) {
  EnsureSubFolder(installation, kPatchesFolder);
  // A damaged copy in the way goes first: the tool made it.
  std::string ignored;
  platform::RemoveName(installation.Path(PatchCopyPath(patch)), &ignored);
  installation.WriteNew(PatchCopyPath(patch), bytes, "patch copy", NewFileKind::Executable);
}

void WriteProfile(Installation& installation, const std::string& name, const Profile& profile, bool replace) {
  EnsureSubFolder(installation, kProfilesFolder);
  installation.WriteNew(ProfilePath(name), EncodeProfile(profile), "profile", NewFileKind::Data,
                        replace ? Existing::Replace : Existing::Refuse);
}

std::vector<std::string> SaveProfile(Installation& installation, const std::string& name) {
  CheckProfileName(name);
  RequireNoPlan(installation);
  const Ledger ledger = ReadLedger(installation).ledger;
  if (SubFolderThere(installation, kProfilesFolder) && platform::PathExists(installation.Path(ProfilePath(name))))
    throw Failure("a profile named '" + name + "' exists already; 'profile delete " + name + "' removes it");
  Profile profile;
  std::vector<std::string> labels;
  for (const LedgerEntry& e : ledger.entries) {
    if (!IsInstalled(e)) continue;
    if (e.state == LedgerState::Pending)
      throw Failure("the apply of " + ModLabel(e) + " stopped part way: uninstall it first");
    KeepCopy(installation, e);
    profile.mods.push_back(ModOf(e));
    labels.push_back(ModLabel(e));
  }
  WriteProfile(installation, name, profile, false);
  return labels;
}

Profile ReadProfile(Installation& installation, const std::string& name) {
  CheckProfileName(name);
  if (!SubFolderThere(installation, kProfilesFolder) || !platform::PathExists(installation.Path(ProfilePath(name))))
    throw Failure("there is no profile named '" + name + "'; 'profile list' lists them");
  Profile profile;
  std::string error;
  if (!DecodeProfile(ReadBounded(installation, ProfilePath(name), kMaxProfileBytes, "profile", true), &profile, &error))
    throw Failure(WideToUtf8(ProfilePath(name)) + ": " + error);
  return profile;
}

std::vector<std::string> ProfileNames(const Installation& installation) {
  std::vector<std::string> names;
  if (!SubFolderThere(installation, kProfilesFolder)) return names;
  std::vector<std::wstring> leaves;
  std::string unlisted;
  platform::ListNames(installation.Path(SubFolder(kProfilesFolder)), &leaves, &unlisted);  // none listed: none
  for (const std::wstring& leaf : leaves) {
    const std::filesystem::path item = platform::NativePath(leaf);
    if (platform::WidePath(item.extension()) != kProfileSuffix) continue;
    const std::string name = item.stem().string();
    try {
      CheckProfileName(name);
      names.push_back(name);
    } catch (const Failure&) {
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void DeleteProfile(Installation& installation, const std::string& name) {
  // Its copies may be what an unfinished plan puts back.
  RequireNoPlan(installation);
  ReadProfile(installation, name);  // there, and one of ours
  std::string reason;
  if (!platform::RemoveName(installation.Path(ProfilePath(name)), &reason))
    throw Failure(WideToUtf8(ProfilePath(name)) + ": can't be removed: " + reason);
  DropCopies(installation);
}

bool KeptCopyIntact(Installation& installation, const PatchId& patch) { return CopyIntact(installation, patch); }

CopyEnd ApplyKeptCopy(Installation& installation, const ProfileMod& m, const ProfileUseOptions& options,
                      std::string* problem, uint32_t reuse, const LedgerEntry* record) {
  InstallOptions install;
  install.reuse = reuse;
  install.record = record;
  install.planStep = true;
  install.installedFrom = m.patchFile;
  install.nameWithoutInfo = m.name;
  const std::wstring patch = installation.Absolute(PatchCopyPath(m.patch));
  install.apply.counts = options.counts != nullptr ? *options.counts : PatchCounts(patch);
  StringRunOutput quiet;
  install.apply.output = &quiet;
  install.apply.onMoment = options.onMoment;
  install.apply.shouldStop = options.shouldStop;
  install.overwrite = m.overwrites;
  install.onLedgerWrite = options.onMoment;
  InstallResult result;
  try {
    result = InstallPatch(installation, patch, install);
  } catch (const Failure& error) {
    *problem = Label(m) + ": " + error.what();
    return CopyEnd::Refused;
  }
  if (result.apply.run.stopped || result.apply.stoppedBeforeChange) return CopyEnd::Stopped;
  if (result.refused) {
    *problem = Label(m) + " would overwrite " + result.conflicts.front();
    return CopyEnd::Refused;
  }
  if (!result.stalled.empty()) {
    *problem = Label(m) + ": an apply of it stopped part way (" + result.stalled + ")";
    return CopyEnd::Refused;
  }
  if (!result.already.empty()) return CopyEnd::Applied;
  if (result.apply.run.end == RunEnd::ArchivesRefused) {
    const std::string other = OtherGameVersion(installation, patch, install.apply.counts);
    if (!other.empty()) {
      *problem = Label(m) + ": " + other;
      return result.apply.undoFile.empty() ? CopyEnd::Refused : CopyEnd::Partly;
    }
  }
  if (!result.apply.declined && (result.apply.run.end != RunEnd::Completed || result.apply.run.refused != 0)) {
    *problem = Label(m) + ": " + std::to_string(result.apply.run.refused) + " of its entries were refused";
    // What it did apply comes out with the rest.
    return result.apply.undoFile.empty() ? CopyEnd::Refused : CopyEnd::Partly;
  }
  return CopyEnd::Applied;
}

namespace {


// The installed mods, in order.
std::vector<LedgerEntry> InstalledNow(Installation& installation) {
  std::vector<LedgerEntry> installed;
  for (const LedgerEntry& e : ReadLedger(installation).ledger.entries)
    if (IsInstalled(e)) installed.push_back(e);
  return installed;
}

}  // namespace

ProfileUseResult UseProfile(Installation& installation, const std::string& name, const ProfileUseOptions& options) {
  RequireNoPlan(installation);
  ProfileUseResult result;
  const Profile profile = ReadProfile(installation, name);
  const Ledger ledger = ReadLedger(installation).ledger;
  std::vector<LedgerEntry> current = InstalledNow(installation);
  // A mod whose apply stopped part way (a use stopped in it) comes out with
  // those after it.
  size_t common = 0;
  while (common < current.size() && common < profile.mods.size() &&
         current[common].state == LedgerState::Installed && SameMod(current[common], profile.mods[common]))
    ++common;
  // Every copy the steps need, there and intact: those to apply, and those
  // of the mods taken out (to bring them back should a later step be refused).
  std::vector<ProfileMod> first;
  for (const LedgerEntry& e : current) first.push_back(ModOf(e));
  for (size_t i = common; i < current.size(); ++i) {
    try {
      KeepCopy(installation, current[i]);
    } catch (const Failure& error) {
      result.problem = std::string(error.what()) + "; nothing was changed";
      return result;
    }
  }
  for (size_t i = common; i < profile.mods.size(); ++i) {
    const ProfileMod& m = profile.mods[i];
    if (!Known(m.patch)) {
      result.problem = "the copy of the patch of " + Label(m) +
                       " is missing: an earlier linkpatch-tool kept one copy for two patches of one CRC-32, and "
                       "which of them this profile had is not known (install the mod again and save the profile "
                       "anew); nothing was changed";
      return result;
    }
    if (!CopyIntact(installation, m.patch)) {
      result.problem = "the kept copy of the patch of " + Label(m) + " (" + WideToUtf8(PatchCopyPath(m.patch)) +
                       ") is missing or damaged; nothing was changed";
      return result;
    }
    if (options.counts == nullptr) {
      try {
        PatchCounts(installation.Absolute(PatchCopyPath(m.patch)));
      } catch (const Failure& error) {
        result.problem = Label(m) + ": " + error.what() + "; nothing was changed";
        return result;
      }
    }
  }
  // Each mod to take out that no later one overlaps: its journal's check
  // (those under a later one are checked when they are reached, and a
  // refusal there is rolled back).
  {
    HeldInstallation held(installation.Files());
    JournalSet journals(installation);
    for (size_t i = 0; i < ledger.entries.size(); ++i) {
      const LedgerEntry& e = ledger.entries[i];
      if (!IsInstalled(e) || std::none_of(current.begin() + static_cast<ptrdiff_t>(common), current.end(),
                                          [&e](const LedgerEntry& c) { return c.id == e.id; }))
        continue;
      bool under = false;
      for (size_t j = i + 1; j < ledger.entries.size(); ++j)
        under = under || (IsInstalled(ledger.entries[j]) && FirstOverlap(e.spans, ledger.entries[j].spans) != nullptr);
      if (under) continue;
      if (NeverWroteItsJournal(installation, e)) continue;
      std::string why;
      try {
        const RestorePlan plan =
            CheckRestore(held, *journals.Of(e), false, OthersFor(installation, ledger, i, journals));
        if (plan.refused && plan.refusal != RestoreRefusal::NothingToUndo) why = plan.problem;
      } catch (const std::exception& error) {
        why = error.what();
      }
      if (!why.empty()) {
        result.problem = ModLabel(e) + " can't be uninstalled: " + why + "; nothing was changed";
        return result;
      }
    }
  }
  // The plan: the mods after the common part out, newest first, then the
  // profile's in order. A mod taken out goes back into its own ledger entry
  // where that keeps the ledger in apply order (its entry after every one
  // put back before it, and before every new one); the others are applied
  // as new entries.
  Plan plan;
  plan.kind = PlanKind::ProfileUse;
  plan.subject = name;
  for (size_t n = current.size(); n-- > common;) {
    const LedgerEntry& e = current[n];
    plan.steps.push_back({StepKind::TakeOut, e.id, ModOf(e)});
  }
  size_t next = common;  // the taken-out entries not passed over yet, in ledger order
  bool fresh = false;    // once one mod is new, those after it are too
  for (size_t i = common; i < profile.mods.size(); ++i) {
    const ProfileMod& m = profile.mods[i];
    size_t found = current.size();
    for (size_t j = next; j < current.size() && !fresh && found == current.size(); ++j)
      if (SameMod(current[j], m) && current[j].state == LedgerState::Installed) found = j;
    if (found < current.size()) {
      plan.steps.push_back({StepKind::PutBack, current[found].id, m});
      next = found + 1;
    } else {
      fresh = true;
      plan.steps.push_back({StepKind::ApplyNew, 0, m});
    }
  }
  const PlanResult ran = StartPlan(installation, std::move(plan), options);
  for (const ProfileMod& m : ran.removedMods) result.removed.push_back(Label(m));
  result.applied = ran.applied;
  if (ran.outcome == Outcome::Done) {
    result.outcome = Outcome::Done;
    return result;
  }
  if (ran.outcome == Outcome::Stopped) {
    result.outcome = Outcome::Stopped;
    result.problem = (ran.during ? "stopped while " : "stopped before ") +
                     std::string(ran.step.kind == StepKind::TakeOut ? "taking out " : "applying ") + Label(ran.step.mod);
    result.planLeft = true;
    return result;
  }
  // Refused part way: back to the first state, by the way back of the plan.
  result.problem = ran.problem;
  const PlanResult back = AbortPlan(installation, options);
  if (back.outcome != Outcome::Done) {
    result.problem += "; then, going back to the first state, " +
                      (back.outcome == Outcome::Stopped ? std::string("it was stopped") : back.problem);
    result.outcome = Outcome::Failed;
    result.planLeft = true;
    return result;
  }
  result.rolledBack = true;
  result.removed.clear();
  result.applied.clear();
  result.problem += "; the installation is back as it was";
  return result;
}

std::vector<std::string> UnfitEntries(Installation& installation, const std::wstring& path) {
  std::vector<std::string> unfit;
  PatchInfo info;
  if (ReadPatchInfoFile(path, &info) != InfoStatus::Ok) return {"its patch records no contents it was made for"};
  CFile file(installation.Files());
  Payload payload;
  if (!file.Open(path.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) || ReadPayload(file, &payload) != PayloadStatus::Ok ||
      info.entries.size() != payload.trailer.entryCount)
    return {"its patch records no contents it was made for"};
  GameEntries game(installation.Files());
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    if (e.dataLength == 0) continue;  // skipped by the run
    if (e.archive >= ARCHIVE_COUNT) {
      unfit.push_back("entry #" + std::to_string(n) + ": no archive " + std::to_string(e.archive));
      continue;
    }
    const uint32_t position = AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant);
    const std::string where = EntryName(e.archive, position);
    const EntryIntegrity& made = info.entries[n];
    ByteVector contents;
    if (!made.originalKnown)
      unfit.push_back(where + ": the contents it was made for are not recorded");
    else if (position >= game.Count(e.archive))
      unfit.push_back(where + ": no such entry any more");
    else if (!game.ReadPlain(e.archive, position, &contents))
      unfit.push_back(where + ": does not read");
    else if (contents.size() != made.originalSize || Crc32(contents.data(), contents.size()) != made.originalCrc)
      unfit.push_back(where + ": made for other contents");
  }
  return unfit;
}

ReapplyResult Reapply(Installation& installation, const ReapplyOptions& options) {
  RequireNoPlan(installation);
  ReapplyResult result;
  Ledger ledger = ReadLedger(installation).ledger;
  std::vector<LedgerEntry> mods;
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e)) mods.push_back(e);
  if (mods.empty()) {
    result.problem = "no mods are installed here (the ledger lists none)";
    return result;
  }
  // Only where the files are not those the mods were installed on: each
  // journal's own identity check says so.
  {
    HeldInstallation held(installation.Files());
    JournalSet journals(installation);
    for (size_t i = 0; i < ledger.entries.size(); ++i) {
      const LedgerEntry& e = ledger.entries[i];
      if (!IsInstalled(e)) continue;
      std::string problem;
      // Not refused (the mod is as installed), or why; a journal that can't
      // be read is neither of the cases below.
      RestoreRefusal refusal = RestoreRefusal::JournalDoesNotFit;
      try {
        const RestorePlan plan =
            CheckRestore(held, *journals.Of(e), false, OthersFor(installation, ledger, i, journals));
        problem = plan.problem;
        refusal = plan.refusal;
      } catch (const std::exception& error) {
        problem = error.what();
      }
      if (refusal != RestoreRefusal::AnotherInstallation) {
        result.problem = refusal == RestoreRefusal::None || refusal == RestoreRefusal::NothingToUndo
                             ? "the game files are still those " + ModLabel(e) +
                                   " was installed on (no game update replaced them): nothing to apply again; "
                                   "nothing was changed"
                             : ModLabel(e) + " is neither as it was installed nor on other game files (" + problem +
                                   "); nothing was changed";
        return result;
      }
    }
  }
  for (const LedgerEntry& e : mods) {
    try {
      KeepCopy(installation, e);
    } catch (const Failure& error) {
      result.problem = std::string(error.what()) + "; nothing was changed";
      return result;
    }
  }
  // The plan: every mod listed as out (its journal, of the old files, kept
  // until the end), then each applied again into its own entry, in order,
  // where it still fits.
  Plan plan;
  plan.kind = PlanKind::Reapply;
  for (size_t n = mods.size(); n-- > 0;)
    plan.steps.push_back({StepKind::Forget, mods[n].id, ModOf(mods[n])});
  for (const LedgerEntry& e : mods)
    plan.steps.push_back({StepKind::Refit, e.id, ModOf(e)});
  ProfileUseOptions use;
  use.shouldStop = options.shouldStop;
  use.counts = options.counts;
  use.onMoment = options.onMoment;
  const PlanResult ran = StartPlan(installation, std::move(plan), use);
  result.mods = ran.refits;
  result.outcome = ran.outcome;
  result.problem = ran.problem;
  if (ran.outcome == Outcome::Stopped) {
    result.planLeft = true;
    result.problem = (ran.during ? "stopped while " : "stopped before ") + ran.stepLabel;
  } else if (ran.outcome != Outcome::Done) {
    result.planLeft = true;
  }
  return result;
}

}  // namespace tool
