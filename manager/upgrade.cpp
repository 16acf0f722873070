#include "manager/upgrade.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "journal/mods_folder.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"
#include "manager/plan.h"
#include "manager/profiles.h"

namespace tool {
namespace {

// What is known of the patches of one CRC-32: the contents seen (the files
// mods were applied from, the copy kept under it), and the patch of each
// mod.
class Patches {
 public:
  explicit Patches(Installation& installation) : m_installation(installation) {}

  // The patch of a mod applied from file with that CRC: the file while it
  // still has the CRC, else the copy kept under it, else not known.
  PatchId OfMod(uint32_t crc, const std::string& file) {
    if (const std::optional<PatchId> applied = FromFile(crc, file)) return *applied;
    return Copy(crc).value_or(PatchId{});
  }
  // The one content known under crc; not known where none or several are.
  PatchId Unique(uint32_t crc) {
    Copy(crc);
    const std::set<PatchId>& seen = m_contents[crc];
    return seen.size() == 1 ? *seen.begin() : PatchId{};
  }
  // Counts what file and the copy of crc hold among the contents of crc.
  void See(uint32_t crc, const std::string& file) {
    FromFile(crc, file);
    Copy(crc);
  }
  // Makes the copy of patch from a file known to hold it; false when none does.
  bool Keep(const PatchId& patch) {
    if (KeptCopyIntact(m_installation, patch)) return true;
    const auto source = m_sources.find(patch);
    if (source == m_sources.end()) return false;
    // As large as a copy is kept (a larger file is read no further), never
    // through a link inside the mods folder.
    uint64_t length = 0;
    const bool inside = source->second.rfind(kModsFolder, 0) == 0;
    const std::vector<uint8_t> bytes = m_installation.ReadWhole(source->second, "patch", inside, kMaxPatchCopy, &length);
    if (length > kMaxPatchCopy) return false;
    if (platform::Sha256Of(bytes.data(), bytes.size()) != patch) return false;  // changed in between
    WriteCopy(m_installation, patch, bytes);
    return true;
  }

 private:
  std::optional<PatchId> FromFile(uint32_t crc, const std::string& file) {
    if (file.empty()) return std::nullopt;
    const auto found = m_files.find(file);
    if (found != m_files.end()) return found->second.crc == crc ? std::optional<PatchId>(found->second.sha) : std::nullopt;
    FileDigests digests;
    try {
      digests = DigestsOfFile(Utf8ToWide(file));
    } catch (const Failure&) {
      digests.crc = crc ^ 1;  // gone or unreadable: no content of it
    }
    m_files.emplace(file, digests);
    if (digests.crc != crc) return std::nullopt;
    m_contents[crc].insert(digests.sha);
    m_sources.emplace(digests.sha, Utf8ToWide(file));
    return digests.sha;
  }
  std::optional<PatchId> Copy(uint32_t crc) {
    const auto found = m_copies.find(crc);
    if (found != m_copies.end()) return found->second;
    std::optional<PatchId> copy;
    PatchId sha{};
    uint32_t actual = 0;
    if (HashOfKept(m_installation, LegacyCopyPath(crc), &sha, &actual) && actual == crc) {
      copy = sha;
      m_contents[crc].insert(sha);
      m_sources.emplace(sha, LegacyCopyPath(crc));
    }
    m_copies.emplace(crc, copy);
    return copy;
  }

  Installation& m_installation;
  std::map<std::string, FileDigests> m_files;
  std::map<uint32_t, std::optional<PatchId>> m_copies;
  std::map<uint32_t, std::set<PatchId>> m_contents;
  std::map<PatchId, std::wstring> m_sources;  // a file that held the patch when it was hashed
};

void UpgradeEntries(Patches& patches, Ledger* ledger) {
  for (LedgerEntry& e : ledger->entries) {
    e.patch = patches.OfMod(e.legacyCrc, e.patchFile);
    e.legacyCrc = 0;
  }
  ledger->legacy = false;
}

// The patch a plan's step names: its mod's where a ledger of the plan lists
// that mod with the step's CRC, else the one content of that CRC.
PatchId StepPatch(Patches& patches, const std::vector<const Ledger*>& legacy, const std::vector<const Ledger*>& upgraded,
                  const PlanStep& step) {
  for (size_t l = 0; l < legacy.size(); ++l)
    for (size_t i = 0; i < legacy[l]->entries.size(); ++i)
      if (legacy[l]->entries[i].id == step.id && legacy[l]->entries[i].legacyCrc == step.mod.legacyCrc)
        return upgraded[l]->entries[i].patch;
  return patches.Unique(step.mod.legacyCrc);
}

}  // namespace

Ledger UpgradeLegacy(Installation& installation, Ledger legacy) {
  try {
    Patches patches(installation);
    Plan plan;
    const bool planned = ReadPlan(installation, &plan, false) && plan.legacy;
    // Every content each CRC is known by, before any mod of a profile or a
    // step is told by its CRC alone.
    std::vector<Ledger*> ledgers{&legacy};
    if (planned) ledgers.insert(ledgers.end(), {&plan.start, &plan.origin});
    for (const Ledger* ledger : ledgers)
      for (const LedgerEntry& e : ledger->entries) patches.See(e.legacyCrc, e.patchFile);
    std::vector<std::pair<std::string, Profile>> profiles;
    for (const std::string& name : ProfileNames(installation)) {
      Profile profile;
      try {
        profile = ReadProfile(installation, name);
      } catch (const Failure&) {
        continue;  // a damaged profile stays as it is: it can't be used either way
      }
      if (!profile.legacy) continue;  // brought up to date by an upgrade killed before its ledger
      profiles.emplace_back(name, std::move(profile));
    }

    Ledger ledger = legacy;
    UpgradeEntries(patches, &ledger);
    std::vector<PatchId> needed;
    for (const LedgerEntry& e : ledger.entries)
      if (e.state != LedgerState::Removed && Known(e.patch)) needed.push_back(e.patch);
    if (planned) {
      const std::vector<const Ledger*> before{&legacy, &plan.start, &plan.origin};
      Plan up = plan;
      UpgradeEntries(patches, &up.start);
      UpgradeEntries(patches, &up.origin);
      const std::vector<const Ledger*> after{&ledger, &up.start, &up.origin};
      for (PlanStep& step : up.steps) {
        step.mod.patch = StepPatch(patches, before, after, step);
        step.mod.legacyCrc = 0;
        if (Known(step.mod.patch)) needed.push_back(step.mod.patch);
      }
      up.legacy = false;
      plan = std::move(up);
    }
    for (auto& [name, profile] : profiles) {
      for (ProfileMod& m : profile.mods) {
        m.patch = patches.Unique(m.legacyCrc);
        m.legacyCrc = 0;
        if (Known(m.patch)) needed.push_back(m.patch);
      }
      profile.legacy = false;
    }

    for (const PatchId& patch : needed) patches.Keep(patch);
    for (const auto& [name, profile] : profiles) WriteProfile(installation, name, profile, true);
    if (planned) WritePlan(installation, &plan);
    WriteLedger(installation, &ledger);
    try {
      DropUnneededCopies(installation);  // the copies by CRC-32 among them
    } catch (const Failure&) {
      // Left over, they are harmless: the next change drops them.
    }
    return ledger;
  } catch (const Failure& error) {
    throw Failure(std::string("the mods folder, of an earlier linkpatch-tool, can't be brought up to date; "
                              "nothing of it was lost: ") +
                  error.what());
  }
}

}  // namespace tool
