// A change of several steps (take mods out, put them back, apply others from
// their kept copies), recorded in the mods folder before its first step and
// run by one runner: uninstall --with-later, restore, profile use and
// reapply. While a
// plan is unfinished (stopped, refused part way, or killed), every operation
// that would change the installation refuses (UnfinishedPlan); continuing it
// finishes it, aborting it takes the files and the ledger back to where it
// began. A mod taken out and put back keeps its ledger entry: its number,
// its place, what it is allowed to overwrite.
//
// How far a plan got is told from the ledger, not written down after each
// step: a step is done when the ledger says what it leaves (a mod taken out
// is no longer installed; a mod put back is installed with a journal other
// than the one it had when the plan was recorded; a new mod is installed
// under a number the plan's start had not given). So a plan is written once,
// and a kill at any moment leaves it where the last ledger write left it.
//
// The plan lives in the mods folder as generation files "plan-N", as the
// ledger does (beside, flushed, renamed; the newest that decodes holds);
// an abort writes the way back as the next generation. Layout (integers
// little-endian), version 2:
//   "LINKPLAN", u32 version (2), u64 generation, u32 kind, u32 flags (bit 0:
//   the way back of an earlier plan), text subject (u32 n + n bytes, at
//   most 4096), text the ledger when this plan was recorded, text the
//   ledger when the first plan began (each as a ledger file holds it, at
//   most 64 MiB), u32 step count (at most 8192), per step: u32 kind, u32 id,
//   u32 flags (bit 0: the mod may overwrite earlier mods' bytes), 32 bytes:
//   the SHA-256 of the patch (all zero: not known), three texts (name,
//   version, the path of the patch file it was installed from; at most 4096
//   each); u32 CRC-32 of everything before it.
// Version 1 held the patch's CRC-32 in place of its SHA-256, no path, and
// ledgers of version 1; it is read and brought up to date once (manager/upgrade.h).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "install/installation.h"
#include "manager/ledger_format.h"
#include "manager/outcome.h"
#include "manager/profiles.h"

namespace tool {

enum class PlanKind : uint32_t { UninstallWithLater = 1, Restore = 2, ProfileUse = 3, Reapply = 4 };

enum class StepKind : uint32_t {
  TakeOut = 1,   // the mod `id` out, as its journal restores the files
  PutBack = 2,   // the mod `id`, out by now, applied again from its kept copy into its own entry
  ApplyNew = 3,  // `mod` applied from its kept copy as a new entry
  // After a game update (reapply): the mod `id` listed as out, its journal
  // (of the old files) kept, without a change to the files; then applied
  // again into its own entry where it still fits, dropped where it does
  // not; or (the way back) listed as installed again under its old journal.
  Forget = 4,
  Refit = 5,
  Unforget = 6,
};

struct PlanStep {
  StepKind kind = StepKind::TakeOut;
  uint32_t id = 0;  // TakeOut, PutBack: the ledger entry
  ProfileMod mod;   // ApplyNew: the mod; TakeOut, PutBack: its texts, for messages
};

struct Plan {
  uint64_t generation = 0;
  PlanKind kind = PlanKind::Restore;
  bool wayBack = false;  // the way back of an aborted plan
  bool legacy = false;   // read from a version-1 file: its patches known by CRC-32 alone
  std::string subject;   // the mod uninstalled, or the profile used
  Ledger start;          // the ledger when this plan was recorded: its steps are told done by it
  Ledger origin;         // the ledger when the first plan began: what an abort goes back to
  std::vector<PlanStep> steps;
};

constexpr size_t kMaxPlanSteps = 8192;
constexpr uint32_t kLastPlanKind = 4, kLastStepKind = 6;

std::vector<uint8_t> EncodePlan(const Plan& plan);
// Decodes a plan file of any bytes: false with a message for one that is
// damaged, of another version or inconsistent.
bool DecodePlan(const std::vector<uint8_t>& bytes, Plan* plan, std::string* error);

// Writes plan as the next generation (plan->generation set to it), then
// removes the older ones.
void WritePlan(Installation& installation, Plan* plan);

// The installation's unfinished plan into *plan; false when there is none.
// Failure when a plan file is there and none decodes (nothing is changed
// then: the plan can't be told). A plan of the earlier format is brought up
// to date with the mods folder first (manager/upgrade.h), unless upgrade is
// false (the upgrade's own read).
bool ReadPlan(Installation& installation, Plan* plan, bool upgrade = true);

// Thrown by an operation that would change an installation with a plan
// unfinished: nothing was changed.
class UnfinishedPlan : public std::exception {
 public:
  UnfinishedPlan(Plan plan, std::vector<PlanStep> left, std::wstring folder)
      : m_plan(std::move(plan)), m_left(std::move(left)), m_folder(std::move(folder)) {}
  const Plan& plan() const { return m_plan; }
  // The steps not done yet, in order.
  const std::vector<PlanStep>& left() const { return m_left; }
  // The installation's folder, absolute (Installation::Absolute).
  const std::wstring& folder() const { return m_folder; }
  const char* what() const noexcept override { return "an unfinished change of several steps is recorded"; }

 private:
  Plan m_plan;
  std::vector<PlanStep> m_left;
  std::wstring m_folder;
};
// UnfinishedPlan when the installation has a plan unfinished.
void RequireNoPlan(Installation& installation);

struct PlanResult {
  Outcome outcome = Outcome::Refused;
  std::string problem;                 // refused: why (the step's own refusal)
  std::vector<std::string> removed;    // the mods taken out, in order
  std::vector<ProfileMod> removedMods; // the mods the plan's own steps took out, in order
  std::vector<std::string> applied;    // the mods applied (put back or new), in order
  std::vector<std::string> notes;      // per mod taken out: what was cut back, or kept
  bool keptCopies = false;             // a mod taken out left its copies as unused space
  bool stepped = false;                // stopped or refused at a step: step holds it
  PlanStep step;
  // The step as messages name it: "#2 b 1.0" (taken out), "applying b 1.0
  // again" (put back), "applying d 1.0" (new).
  std::string stepLabel;
  bool during = false;                 // stopped in the step itself, not before it
  bool partly = false;                 // stopped in the middle of a mod's restore
  unsigned restored = 0;               // partly: the files restored so far (bit f)
  bool nothingToDo = false;            // the plan had no step left when it was run
  std::vector<ReapplyMod> refits;      // reapply: each mod's, in order
};

// Records plan (its start and origin the ledger now) and runs it. Refused,
// with nothing recorded or changed, while another plan is unfinished.
// The journals come from journals, when given (those the caller read
// already), else from a set of the run's own.
class JournalSet;
PlanResult StartPlan(Installation& installation, Plan plan, const ProfileUseOptions& options,
                     JournalSet* journals = nullptr);
// Runs the unfinished plan from where the ledger says it is; Refused with
// nothingToDo when there is none.
PlanResult ContinuePlan(Installation& installation, const ProfileUseOptions& options);
// Replaces the unfinished plan by its way back (the mods it put in taken
// out, those it took out put back, in their order) and runs that; Refused
// with nothingToDo when there is none.
PlanResult AbortPlan(Installation& installation, const ProfileUseOptions& options);

// The steps of the plan not done yet, as the ledger now tells, in order.
std::vector<PlanStep> StepsLeft(Installation& installation, const Plan& plan);

}  // namespace tool
