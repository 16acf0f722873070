#include "manager/plan.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "base/crc32.h"
#include "base/error.h"
#include "io/atomic_file.h"
#include "journal/mods_folder.h"
#include "journal/held_files.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"
#include "manager/profiles.h"
#include "platform/folder.h"

namespace tool {
namespace {

const char kPlanMagic[8] = {'L', 'I', 'N', 'K', 'P', 'L', 'A', 'N'};
constexpr uint32_t kPlanVersion = 2, kLegacyPlanVersion = 1;
constexpr uint32_t kFlagWayBack = 1;
constexpr uint32_t kFlagOverwrites = 1;
constexpr uint32_t kMaxPlanText = 4096;
constexpr uint32_t kMaxPlanLedger = 64u << 20;
// The least a step takes: four words and two empty texts.
constexpr uint64_t kMinStep = 4 * 4 + 2 * 4;
constexpr uint64_t kMaxPlanBytes = 2 * uint64_t{kMaxPlanLedger} + kMaxPlanSteps * (kMinStep + 32 + 3 * kMaxPlanText) + 4096;
constexpr char kPlanPrefix[] = "plan-";

// The generation of a name "plan-N" (N decimal, no leading zero), or 0.
uint64_t GenerationOf(const std::wstring& wide) {
  const std::string name = WideToUtf8(wide);
  const size_t p = sizeof kPlanPrefix - 1;
  if (name.size() <= p || name.size() > p + 19 || name.compare(0, p, kPlanPrefix) != 0 || name[p] == '0') return 0;
  uint64_t n = 0;
  for (size_t i = p; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

std::wstring GenerationPath(uint64_t n) {
  return std::wstring(kModsFolder) + L"/" + Utf8ToWide(kPlanPrefix + std::to_string(n));
}

// The plan generations in the mods folder, newest first.
std::vector<uint64_t> Generations(const Installation& installation) {
  std::vector<uint64_t> found;
  if (platform::LookAt(installation.Path(kModsFolder)) != platform::NameKind::Folder) return found;
  std::vector<std::wstring> names;
  std::string unlisted;
  platform::ListNames(installation.Path(kModsFolder), &names, &unlisted);
  for (const std::wstring& name : names)
    if (const uint64_t n = GenerationOf(name)) found.push_back(n);
  std::sort(found.rbegin(), found.rend());
  return found;
}

// Removes every plan generation: the plan is finished.
void RemovePlan(Installation& installation) {
  for (uint64_t n : Generations(installation)) {
    std::string reason;
    if (!platform::RemoveName(installation.Path(GenerationPath(n)), &reason))
      throw Failure(WideToUtf8(GenerationPath(n)) + ": can't be removed: " + reason);
  }
}

const LedgerEntry* Find(const Ledger& ledger, uint32_t id) {
  for (const LedgerEntry& e : ledger.entries)
    if (e.id == id) return &e;
  return nullptr;
}

bool In(const LedgerEntry* e) { return e != nullptr && e->state != LedgerState::Removed; }

// The entry a new mod of the plan was applied as (installed or pending), or null.
const LedgerEntry* NewEntry(const Plan& plan, const Ledger& now, const ProfileMod& mod) {
  for (const LedgerEntry& e : now.entries)
    if (e.id >= plan.start.nextId && SamePatch(e.patch, mod.patch) && In(&e)) return &e;
  return nullptr;
}

bool Done(const Plan& plan, size_t k, const Ledger& now) {
  const PlanStep& step = plan.steps[k];
  switch (step.kind) {
    case StepKind::Forget: {
      // Listed as out, or applied again since (under a journal of its own,
      // pending or not): the old journal no longer stands for it.
      const LedgerEntry* e = Find(now, step.id);
      const LedgerEntry* before = Find(plan.start, step.id);
      if (e == nullptr || e->state == LedgerState::Removed || before == nullptr || e->journal != before->journal)
        return true;
      for (size_t j = k + 1; j < plan.steps.size(); ++j)
        if (plan.steps[j].kind == StepKind::Unforget && plan.steps[j].id == step.id) return Done(plan, j, now);
      return false;
    }
    case StepKind::TakeOut: {
      if (!In(Find(now, step.id))) return true;
      for (size_t j = k + 1; j < plan.steps.size(); ++j)
        if ((plan.steps[j].kind == StepKind::PutBack || plan.steps[j].kind == StepKind::Refit ||
             plan.steps[j].kind == StepKind::Unforget) &&
            plan.steps[j].id == step.id)
          return Done(plan, j, now);
      return false;
    }
    case StepKind::Refit: {
      // Applied again (under a journal of the new files), or dropped.
      const LedgerEntry* e = Find(now, step.id);
      const LedgerEntry* before = Find(plan.start, step.id);
      return e == nullptr || (e->state == LedgerState::Removed && !e->applyAgain) ||
             (e->state == LedgerState::Installed && before != nullptr && before->journal != e->journal);
    }
    case StepKind::Unforget: {
      const LedgerEntry* e = Find(now, step.id);
      const LedgerEntry* first = Find(plan.origin, step.id);
      return e != nullptr && first != nullptr && e->state == LedgerState::Installed && e->journal == first->journal;
    }
    case StepKind::PutBack: {
      const LedgerEntry* e = Find(now, step.id);
      const LedgerEntry* before = Find(plan.start, step.id);
      return e != nullptr && e->state == LedgerState::Installed &&
             (before == nullptr || before->state != LedgerState::Installed || before->journal != e->journal);
    }
    case StepKind::ApplyNew: {
      const LedgerEntry* e = NewEntry(plan, now, step.mod);
      return e != nullptr && e->state == LedgerState::Installed;
    }
  }
  return false;
}

size_t FirstLeft(const Plan& plan, const Ledger& now) {
  for (size_t k = 0; k < plan.steps.size(); ++k)
    if (!Done(plan, k, now)) return k;
  return plan.steps.size();
}

// The ledger record of a mod the plan puts back: as the ledger has it, else
// as the plan's start or origin had it.
const LedgerEntry* RecordOf(const Plan& plan, const Ledger& now, uint32_t id) {
  for (const Ledger* ledger : {&now, &plan.start, &plan.origin})
    if (const LedgerEntry* e = Find(*ledger, id)) return e;
  return nullptr;
}


std::string Label(const ProfileMod& m) { return m.version.empty() ? m.name : m.name + " " + m.version; }

// Keeps the fingerprint's updates for the end of a plan's run.
class Deferral {
 public:
  explicit Deferral(GameWrites& writes) : m_writes(writes), m_before(writes.SetDeferred(true)) {}
  ~Deferral() { End(); }
  void End() {
    if (m_ended) return;
    m_ended = true;
    m_writes.SetDeferred(m_before);
  }
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;

 private:
  GameWrites& m_writes;
  bool m_before;
  bool m_ended = false;
};

PlanResult Run(Installation& outer, const Plan& plan, const ProfileUseOptions& options,
               JournalSet* given = nullptr) {
  // One hold of the game files for the whole plan: each step's own hold
  // takes views of it, so no other program gets at the files between the
  // steps, and they are opened once.
  HeldInstallation held(outer.Files());
  Installation installation(outer, held);
  // The fingerprint is brought up to date once, at the end, with all the
  // steps wrote (the recorded plan marks the files as changing till then).
  Deferral deferral(outer.Writes());
  PlanResult result;
  JournalSet own(installation);
  JournalSet& journals = given != nullptr ? *given : own;
  UninstallOptions uninstall;
  uninstall.shouldStop = options.shouldStop;
  uninstall.onMoment = options.onMoment;
  uninstall.counts = options.counts;
  uninstall.keepCopies = true;  // the way back needs them; dropped at the end
  uninstall.planStep = true;
  // Takes a mod out for the plan; false (result set) when that did not go through.
  const auto takeOut = [&](uint32_t id) {
    UninstallResult out;
    const Outcome outcome = TakeOutMod(installation, id, false, uninstall, journals, &out);
    result.removed.insert(result.removed.end(), out.removed.begin(), out.removed.end());
    result.notes.insert(result.notes.end(), out.notes.begin(), out.notes.end());
    result.keptCopies = result.keptCopies || out.keptCopies;
    if (outcome == Outcome::Done) return true;
    result.outcome = outcome;
    result.problem = out.problem;
    result.partly = out.partly;
    result.during = outcome == Outcome::Stopped;
    result.restored = out.restored;
    return false;
  };
  size_t last = plan.steps.size();
  for (;;) {
    const Ledger now = ReadLedger(installation).ledger;
    const size_t k = FirstLeft(plan, now);
    if (k == plan.steps.size()) break;
    // Each step leaves the ledger as the next one expects; one that did
    // not is no step to do again.
    if (k == last) throw Failure("the recorded change did not get past a step that was done; nothing more was changed");
    last = k;
    const PlanStep& step = plan.steps[k];
    result.stepped = true;
    result.step = step;
    switch (step.kind) {
      case StepKind::TakeOut: {
        const LedgerEntry* e = Find(now, step.id);
        result.stepLabel = Numbered(*e);
        break;
      }
      case StepKind::PutBack:
      case StepKind::Refit: result.stepLabel = "applying " + Label(step.mod) + " again"; break;
      case StepKind::ApplyNew: result.stepLabel = "applying " + Label(step.mod); break;
      case StepKind::Forget: result.stepLabel = "listing " + Label(step.mod) + " as out"; break;
      case StepKind::Unforget: result.stepLabel = "listing " + Label(step.mod) + " as installed"; break;
    }
    if (options.shouldStop && options.shouldStop()) {
      result.outcome = Outcome::Stopped;
      return result;
    }
    std::string problem;
    CopyEnd end = CopyEnd::Applied;
    switch (step.kind) {
      case StepKind::TakeOut:
        if (!takeOut(step.id)) return result;
        result.removedMods.push_back(step.mod);
        continue;
      case StepKind::PutBack: {
        const LedgerEntry* e = Find(now, step.id);
        // A put back that stopped part way comes out before it goes in again.
        if (In(e) && !takeOut(step.id)) return result;
        const Ledger after = ReadLedger(installation).ledger;
        const LedgerEntry* record = RecordOf(plan, after, step.id);
        if (record == nullptr) throw Failure("the recorded change names a mod #" + std::to_string(step.id) +
                                             " that no ledger holds; nothing more was changed");
        const LedgerEntry kept = *record;
        // Allowed over what it was allowed over when the plan was made (the
        // entry itself may name fewer by now: those taken out meanwhile).
        ProfileMod mod = ModOf(kept);
        mod.overwrites = mod.overwrites || step.mod.overwrites;
        end = ApplyKeptCopy(installation, mod, options, &problem, step.id, &kept);
        if (end == CopyEnd::Applied) result.applied.push_back(ModLabel(kept));
        break;
      }
      case StepKind::Forget: {
        // The files are not those its journal was made for: only the ledger
        // changes; the journal stays, for the way back.
        Ledger ledger = now;
        for (LedgerEntry& e : ledger.entries)
          if (e.id == step.id) {
            e.state = LedgerState::Removed;
            e.applyAgain = true;
          }
        WriteLedger(installation, &ledger, options.onMoment);
        continue;
      }
      case StepKind::Unforget: {
        const LedgerEntry* first = Find(plan.origin, step.id);
        if (first == nullptr) throw Failure("the recorded change names a mod #" + std::to_string(step.id) +
                                            " that no ledger holds; nothing more was changed");
        Ledger ledger = now;
        auto at = std::find_if(ledger.entries.begin(), ledger.entries.end(),
                               [&](const LedgerEntry& e) { return e.id == step.id; });
        if (at == ledger.entries.end())
          at = ledger.entries.insert(std::find_if(ledger.entries.begin(), ledger.entries.end(),
                                                  [&](const LedgerEntry& e) { return e.id > step.id; }),
                                     *first);
        *at = *first;
        WriteLedger(installation, &ledger, options.onMoment);
        continue;
      }
      case StepKind::Refit: {
        const LedgerEntry* e = Find(now, step.id);
        // One applied again in part (stopped, killed) comes out first, still
        // listed to be applied again.
        if (e != nullptr && e->state == LedgerState::Pending) {
          UninstallResult out;
          const Outcome outcome = TakeOutMod(installation, step.id, true, uninstall, journals, &out);
          if (outcome != Outcome::Done) {
            result.outcome = outcome;
            result.problem = out.problem;
            return result;
          }
        }
        const Ledger after = ReadLedger(installation).ledger;
        const LedgerEntry* record = RecordOf(plan, after, step.id);
        if (record == nullptr) throw Failure("the recorded change names a mod #" + std::to_string(step.id) +
                                             " that no ledger holds; nothing more was changed");
        const LedgerEntry kept = *record;
        ReapplyMod refit;
        refit.label = ModLabel(kept);
        refit.unfit = UnfitEntries(installation, installation.Absolute(PatchCopyPath(kept.patch)));
        if (refit.unfit.empty()) {
          ProfileMod mod = ModOf(kept);
          mod.overwrites = mod.overwrites || step.mod.overwrites;
          const CopyEnd refitted = ApplyKeptCopy(installation, mod, options, &refit.problem, step.id, &kept);
          if (refitted == CopyEnd::Stopped) {
            result.outcome = Outcome::Stopped;
            result.during = true;
            return result;
          }
          refit.applied = refitted == CopyEnd::Applied;
        }
        if (!refit.applied) {
          // Not applied: no longer listed (its old journal goes with it).
          Ledger ledger = ReadLedger(installation).ledger;
          for (LedgerEntry& l : ledger.entries)
            if (l.id == step.id && l.state == LedgerState::Removed) l.applyAgain = false;
          CommitLedger(installation, &ledger, options.onMoment);
        }
        result.refits.push_back(std::move(refit));
        continue;
      }
      case StepKind::ApplyNew: {
        if (const LedgerEntry* stalled = NewEntry(plan, now, step.mod))
          if (!takeOut(stalled->id)) return result;
        end = ApplyKeptCopy(installation, step.mod, options, &problem);
        if (end == CopyEnd::Applied) result.applied.push_back(Label(step.mod));
        break;
      }
    }
    if (end == CopyEnd::Stopped) {
      result.outcome = Outcome::Stopped;
      result.during = true;
      return result;
    }
    if (end != CopyEnd::Applied) {
      result.outcome = Outcome::Refused;
      result.problem = problem;
      return result;
    }
  }
  // Journals the plan's mods no longer name (of a mod put back or applied
  // again under a new one) go; the ledger's own are kept.
  {
    const Ledger end = ReadLedger(installation).ledger;
    for (const Ledger* ledger : {&plan.start, &plan.origin})
      for (const LedgerEntry& e : ledger->entries) {
        bool named = false;
        for (const LedgerEntry& l : end.entries) named = named || l.journal == e.journal;
        if (!named) RetireJournal(installation, e);
      }
  }
  // The files as the plan leaves them, fingerprinted; applied again or put
  // back to stock over the files as they are, a change from outside seen
  // before is settled.
  deferral.End();
  {
    Ledger end = ReadLedger(installation).ledger;
    const bool settle = !plan.wayBack && (plan.kind == PlanKind::Reapply || plan.kind == PlanKind::Restore);
    if (settle || installation.Writes().Unrecorded() || !end.game.taken)
      WriteLedger(installation, &end, options.onMoment, false, settle);
  }
  RemovePlan(installation);
  try {
    DropUnneededCopies(installation);
  } catch (const Failure&) {
    // A copy left over is harmless: the next one drops it.
  }
  result.outcome = Outcome::Done;
  return result;
}

// The way back of plan from the ledger now: the mods installed since its
// first start taken out, newest first, down to where the ledger and the
// first start agree, then the first start's mods from there put back in
// their order.
Plan WayBack(const Plan& plan, const Ledger& now) {
  Plan back;
  back.generation = plan.generation;
  back.kind = plan.kind;
  back.wayBack = true;
  back.subject = plan.subject;
  back.start = now;
  back.origin = plan.origin;
  std::vector<const LedgerEntry*> target, current;
  for (const LedgerEntry& e : plan.origin.entries)
    if (In(&e)) target.push_back(&e);
  for (const LedgerEntry& e : now.entries)
    if (In(&e)) current.push_back(&e);
  // A mod the plan was taking out may be out in part, its ledger entry as
  // before: it comes out whole before it goes back in.
  const size_t next = FirstLeft(plan, now);
  const uint32_t halfway =
      next < plan.steps.size() && plan.steps[next].kind == StepKind::TakeOut ? plan.steps[next].id : 0;
  size_t common = 0;
  while (common < target.size() && common < current.size() && target[common]->id == current[common]->id &&
         current[common]->state == LedgerState::Installed && current[common]->journal == target[common]->journal &&
         current[common]->id != halfway)
    ++common;
  for (size_t n = current.size(); n-- > common;)
    back.steps.push_back({StepKind::TakeOut, current[n]->id, ModOf(*current[n])});
  // After a game update the first mods were on the old files: they go back
  // to the list alone, under their old journals, over the new files as the
  // update left them.
  const StepKind in = plan.kind == PlanKind::Reapply ? StepKind::Unforget : StepKind::PutBack;
  for (size_t i = common; i < target.size(); ++i) back.steps.push_back({in, target[i]->id, ModOf(*target[i])});
  return back;
}

}  // namespace

void WritePlan(Installation& installation, Plan* plan) {
  EnsureModsFolder(installation);
  const std::vector<uint64_t> before = Generations(installation);
  const uint64_t newest = before.empty() ? plan->generation : std::max(before.front(), plan->generation);
  if (newest == UINT64_MAX / 10) throw Failure("the plan has run out of generation numbers");
  plan->generation = newest + 1;
  installation.WriteNew(GenerationPath(plan->generation), EncodePlan(*plan), "plan");
  for (uint64_t n : before) {
    std::string ignored;  // an older one left is harmless: the newest holds
    platform::RemoveName(installation.Path(GenerationPath(n)), &ignored);
  }
}

std::vector<uint8_t> EncodePlan(const Plan& plan) {
  std::vector<uint8_t> out(kPlanMagic, kPlanMagic + sizeof kPlanMagic);
  ByteWriter w(&out);
  w.U32(kPlanVersion);
  w.U64(plan.generation);
  w.U32(static_cast<uint32_t>(plan.kind));
  w.U32(plan.wayBack ? kFlagWayBack : 0);
  w.Text(plan.subject.substr(0, kMaxPlanText));
  for (const Ledger* ledger : {&plan.start, &plan.origin}) {
    const std::vector<uint8_t> bytes = EncodeLedger(*ledger);
    w.Text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  w.U32(static_cast<uint32_t>(plan.steps.size()));
  for (const PlanStep& step : plan.steps) {
    w.U32(static_cast<uint32_t>(step.kind));
    w.U32(step.id);
    w.U32(step.mod.overwrites ? kFlagOverwrites : 0);
    w.Raw(step.mod.patch.data(), step.mod.patch.size());
    w.Text(step.mod.name.substr(0, kMaxPlanText));
    w.Text(step.mod.version.substr(0, kMaxPlanText));
    w.Text(step.mod.patchFile.size() <= kMaxPlanText ? step.mod.patchFile : std::string());
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

bool DecodePlan(const std::vector<uint8_t>& bytes, Plan* plan, std::string* error) {
  const auto fail = [error](const std::string& why) {
    *error = why;
    return false;
  };
  if (bytes.size() < sizeof kPlanMagic + 4 || !std::equal(kPlanMagic, kPlanMagic + sizeof kPlanMagic, bytes.begin()))
    return fail("not a plan");
  const size_t body = bytes.size() - 4;
  if (Crc32(bytes.data(), body) != DecodeFixed32(&bytes[body])) return fail("damaged (its checksum does not match)");
  ByteReader r(bytes.data() + sizeof kPlanMagic, body - sizeof kPlanMagic);
  const uint32_t version = r.U32();
  if (r.Ok() && version != kPlanVersion && version != kLegacyPlanVersion)
    return fail("of version " + std::to_string(version) + ", not 2");
  Plan decoded;
  decoded.legacy = version == kLegacyPlanVersion;
  decoded.generation = r.U64();
  const uint32_t kind = r.U32(), flags = r.U32();
  decoded.subject = r.Text(kMaxPlanText);
  for (Ledger* ledger : {&decoded.start, &decoded.origin}) {
    const std::string text = r.Text(kMaxPlanLedger);
    if (!r.Ok()) break;
    std::string why;
    if (!DecodeLedger(std::vector<uint8_t>(text.begin(), text.end()), ledger, &why))
      return fail("inconsistent (a ledger it holds is " + why + ")");
    if (ledger->legacy != decoded.legacy) return fail("inconsistent (it holds a ledger of another version)");
  }
  const uint32_t count = r.U32();
  if (!r.Ok() || kind < 1 || kind > kLastPlanKind || (flags & ~kFlagWayBack) != 0 || count > kMaxPlanSteps ||
      !r.Fits(count, kMinStep))
    return fail("inconsistent (its header does not fit)");
  decoded.kind = static_cast<PlanKind>(kind);
  decoded.wayBack = (flags & kFlagWayBack) != 0;
  for (uint32_t i = 0; i < count; ++i) {
    PlanStep step;
    const uint32_t stepKind = r.U32();
    step.id = r.U32();
    const uint32_t stepFlags = r.U32();
    if (decoded.legacy)
      step.mod.legacyCrc = r.U32();
    else
      TakeDigest(&r, &step.mod.patch);
    step.mod.name = r.Text(kMaxPlanText);
    step.mod.version = r.Text(kMaxPlanText);
    if (!decoded.legacy) step.mod.patchFile = r.Text(kMaxPlanText);
    if (!r.Ok() || stepKind < 1 || stepKind > kLastStepKind || (stepFlags & ~kFlagOverwrites) != 0)
      return fail("inconsistent (step " + std::to_string(i + 1) + " does not fit)");
    step.kind = static_cast<StepKind>(stepKind);
    step.mod.overwrites = (stepFlags & kFlagOverwrites) != 0;
    decoded.steps.push_back(std::move(step));
  }
  if (!r.AtEnd()) return fail("inconsistent (bytes after its last step)");
  *plan = std::move(decoded);
  return true;
}

namespace {

// A plan of the earlier format is brought up to date with its ledger (the
// first read of which upgrades both), then read again.
bool UpgradedPlan(Installation& installation, Plan* plan) {
  ReadLedger(installation);
  Plan again;
  if (!ReadPlan(installation, &again, false) || again.legacy)
    throw Failure("the recorded change of several steps is of an earlier linkpatch-tool, and its ledger is not: "
                  "it can't be told which patches it names; nothing was changed");
  *plan = std::move(again);
  return true;
}

}  // namespace

bool ReadPlan(Installation& installation, Plan* plan, bool upgrade) {
  const std::vector<uint64_t> generations = Generations(installation);
  std::string first;
  for (uint64_t n : generations) {
    const std::wstring path = GenerationPath(n);
    std::string error;
    try {
      uint64_t length = 0;
      const std::vector<uint8_t> bytes = installation.ReadWhole(path, "", true, kMaxPlanBytes, &length);
      if (length > kMaxPlanBytes) {
        error = "too large for a plan (" + std::to_string(length) + " bytes)";
      } else if (DecodePlan(bytes, plan, &error)) {
        if (plan->generation == n && plan->legacy && upgrade) return UpgradedPlan(installation, plan);
        if (plan->generation == n) return true;
        error = "holds generation " + std::to_string(plan->generation) + ", not its name's";
      }
    } catch (const Failure& e) {
      error = e.what();
    }
    if (first.empty()) first = WideToUtf8(path) + ": " + error;
  }
  if (!first.empty())
    throw Failure("the recorded change of several steps can't be read, nothing was changed: " + first +
                  " (removed, it no longer holds other changes back; the installation stays as that change left it)");
  return false;
}

void RequireNoPlan(Installation& installation) {
  Plan plan;
  if (!ReadPlan(installation, &plan)) return;
  std::vector<PlanStep> left = StepsLeft(installation, plan);
  throw UnfinishedPlan(std::move(plan), std::move(left), installation.Absolute());
}

std::vector<PlanStep> StepsLeft(Installation& installation, const Plan& plan) {
  const Ledger now = ReadLedger(installation).ledger;
  std::vector<PlanStep> left;
  for (size_t k = FirstLeft(plan, now); k < plan.steps.size(); ++k) left.push_back(plan.steps[k]);
  return left;
}

PlanResult StartPlan(Installation& installation, Plan plan, const ProfileUseOptions& options,
                     JournalSet* journals) {
  RequireNoPlan(installation);
  plan.start = ReadLedger(installation).ledger;
  plan.origin = plan.start;
  plan.wayBack = false;
  plan.generation = 0;
  if (plan.steps.empty()) {
    PlanResult result;
    result.outcome = Outcome::Done;
    return result;
  }
  WritePlan(installation, &plan);
  return Run(installation, plan, options, journals);
}

PlanResult ContinuePlan(Installation& installation, const ProfileUseOptions& options) {
  Plan plan;
  if (!ReadPlan(installation, &plan)) {
    PlanResult result;
    result.nothingToDo = true;
    return result;
  }
  // What the cut run wrote is no change from outside: where any mod the plan
  // knows owns bytes.
  TakeModsSpansAsWritten(installation, ReadLedger(installation).ledger);
  TakeModsSpansAsWritten(installation, plan.start);
  TakeModsSpansAsWritten(installation, plan.origin);
  return Run(installation, plan, options);
}

PlanResult AbortPlan(Installation& installation, const ProfileUseOptions& options) {
  Plan plan;
  if (!ReadPlan(installation, &plan)) {
    PlanResult result;
    result.nothingToDo = true;
    return result;
  }
  const Ledger now = ReadLedger(installation).ledger;
  TakeModsSpansAsWritten(installation, now);
  TakeModsSpansAsWritten(installation, plan.start);
  TakeModsSpansAsWritten(installation, plan.origin);
  Plan back = WayBack(plan, now);

  WritePlan(installation, &back);
  return Run(installation, back, options);
}

}  // namespace tool
