// linkpatch-tool installed: the ledger's mods, in apply order, with whether
// each can be uninstalled now, and the undo files the ledger does not know.
#include <cstdio>
#include <ctime>

#include "base/display_text.h"
#include "platform/path.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "journal/held_files.h"
#include "journal/undo_format.h"
#include "journal/undo_restore.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"

namespace tool {
namespace {

const char kInstalledDescription[] =
    "Lists the mods installed in DIR (default: the current directory) as the\n"
    "ledger in its folder linkpatch-mods records them, in the order they were\n"
    "applied: number, name and version, when, the entries each owns, and\n"
    "whether 'linkpatch-tool uninstall' can take it out now (if not, which later\n"
    "mod overlaps it). Then the undo files beside the archives or in\n"
    "linkpatch-mods that the ledger does not know (of an earlier tool, say), with\n"
    "the command that takes each out, and each file named *.undo there that is\n"
    "damaged, with why. A ledger whose mods the game files no longer match (a\n"
    "game update replaced them, or a patch ran outside the tool) is said so.\n"
    "Changes nothing.\n";

// Formats in local time, not UTC. The text stays "?" when localtime can't convert the value.
// localtime may reuse one static buffer, so its result is formatted before anything else can call
// it. The formatted time takes 19 characters for a four-digit year, well within the buffer.
std::string Stamp(uint64_t seconds) {
  const std::time_t made = static_cast<std::time_t>(seconds);
  char stamp[32] = "?";
  if (const std::tm* local = std::localtime(&made)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  return stamp;
}

// What the checks found for one ledger entry that is not removed. Text and JSON output are both
// made from these, so the checks run once, whichever form is asked for.
struct ModState {
  // Borrowed from the ledger's entries, not owned: the ledger must outlive this and its vector
  // must not grow or shrink meanwhile.
  const LedgerEntry* entry = nullptr;
  size_t position = 0;
  // When the files are as the tool left them, the names come from the ledger's recorded changes
  // instead. Stays empty when the journal can't be read.
  std::vector<std::string> entries;  // owned, from its journal
  bool canUninstall = false;
  // May also be filled while canUninstall is true; it is then a remark, such as an apply that
  // stopped part way.
  std::string why;      // why not
  std::string blocker;  // the later mod in the way, when that is why
  bool foreign = false; // the game files are not the ones it was installed on
};

// Works in two stages: first it gathers the state of the mods, the undo files outside the ledger
// and any unfinished plan, then it prints them as JSON or as text. Each mod goes through its
// checks from the cheapest to the dearest, and the first one that settles the answer ends them.
int Installed(const Invocation& in) {
  Installation here(in.Dir(0));
  RequireGameFolder(here);
  const LedgerRead read = ReadLedger(here);
  const Ledger& ledger = read.ledger;
  OutsideChange changed;
  try {
    // If this throws, changed keeps its default value and the listing goes on without the finding.
    changed = ChangedOutside(here, ledger);
  } catch (const std::exception&) {
  }
  // Each journal read once, for every check below.
  JournalSet journals(here);
  std::vector<ModState> mods;
  // Counts over all entries, removed ones included, because the search for later mods and
  // OthersFor both need the index in the ledger itself.
  for (size_t i = 0; i < ledger.entries.size(); ++i) {
    const LedgerEntry& e = ledger.entries[i];
    if (e.state == LedgerState::Removed) continue;
    ModState state;
    state.entry = &e;
    state.position = PositionOf(ledger, e.id);
    // The files as the tool left them: the ledger tells all, and the journal
    // need only be there, not read.
    const bool asLeft = changed.asLeft && e.state == LedgerState::Installed && Known(e.patch) && e.changesKnown &&
                        JournalExists(here, e);
    // Stays null when asLeft is true. Code that dereferences it must come after the asLeft case
    // has left the loop round.
    std::shared_ptr<const UndoData> journal;
    if (asLeft) state.entries = EntryNames(e.changes);
    // The try block as a whole is the statement under this if, so with asLeft true no journal is
    // read.
    if (!asLeft) try {
      journal = journals.Of(e);
      state.entries = EntriesOf(*journal);
    } catch (const std::exception& error) {
      // A pending entry without a readable journal is no obstacle: its apply changed nothing, so
      // it can simply be dropped from the ledger. In any other state the missing journal rules the
      // uninstall out.
      state.why = e.state == LedgerState::Pending ? "its apply stopped before it changed anything ('uninstall' "
                                                    "drops it from the ledger)"
                                                  : std::string("its journal can't be read: ") + error.what();
      // The continue below skips the overlap and file checks, so the answer has to be complete
      // here.
      state.canUninstall = e.state == LedgerState::Pending;
      mods.push_back(state);
      continue;
    }
    // The ledger's order first: a later installed mod over its bytes.
    for (size_t j = i + 1; j < ledger.entries.size() && state.blocker.empty(); ++j) {
      const LedgerEntry& later = ledger.entries[j];
      // Removed mods no longer hold bytes and can't block. The loop stops at the first hit, so if
      // mods 2 and 3 both overlap mod 1, mod 1 is reported as blocked by 2.
      if (later.state == LedgerState::Removed || FirstOverlap(e.spans, later.spans) == nullptr) continue;
      state.blocker = Numbered(later);
    }
    // Settled from the ledger alone, without opening the game files. canUninstall keeps its
    // initial false.
    if (!state.blocker.empty()) {
      state.why = state.blocker + ", installed after it, changed the same bytes; uninstall that first, or use "
                                  "--with-later";
      mods.push_back(state);
      continue;
    }
    // Then the files: the journal's identity and state, unless they are as
    // the tool left them.
    if (asLeft) {
      // The ledger's order is already checked and the files are known to be unchanged, so
      // CheckRestore is not needed.
      state.canUninstall = true;
      mods.push_back(state);
      continue;
    }
    try {
      // Lives only for this try block, so it is destroyed before the next mod is checked.
      HeldInstallation held(here.Files());
      const RestorePlan plan = CheckRestore(held, *journal, false, OthersFor(here, ledger, i, journals));
      // A refusal because there is nothing to undo still counts as possible to uninstall. Any
      // other refusal answers no, and its problem becomes the reason.
      state.canUninstall = !plan.refused || plan.refusal == RestoreRefusal::NothingToUndo;
      if (plan.refused && !state.canUninstall) state.why = plan.problem;
      // Kept apart from why, since it leads to one note about the whole installation further down.
      state.foreign = plan.refusal == RestoreRefusal::AnotherInstallation;
      // Here canUninstall is true, so this text is a remark and not an obstacle.
      if (!plan.refused && plan.check.interrupted) state.why = "an apply that stopped part way";
    } catch (const std::exception& error) {
      // A failed check is reported with this mod alone; the loop goes on to the others.
      state.why = std::string("can't be checked: ") + error.what();
    }
    mods.push_back(state);
  }
  std::vector<DamagedUndo> damaged;
  // Fills two lists in one call: readable undo files the ledger does not know, and through the
  // pointer those that are damaged. Damaged generations of the ledger are separate, in
  // read.damaged.
  const std::vector<NamedUndo> outside = JournalsOutsideLedger(here, ledger, &damaged);
  // A change of several steps that did not finish: what is left of it.
  Plan plan;
  // plan is used only where unfinished is true; without an unfinished change it says nothing.
  const bool unfinished = ReadPlan(here, &plan);
  std::string left;
  if (unfinished)
    for (const PlanStep& step : StepsLeft(here, plan)) left += (left.empty() ? "" : ", ") + StepText(step);

  // The JSON branch returns at its end, so none of the text below can mix with the document.
  if (in.Has("--json")) {
    Json document;
    Json listed = Json::array();
    for (const ModState& m : mods) {
      const LedgerEntry& e = *m.entry;
      Json mod;
      mod["number"] = e.id;
      mod["position"] = static_cast<uint64_t>(m.position);
      mod["name"] = e.name;
      mod["version"] = e.version;
      mod["author"] = e.author;
      mod["applied"] = Stamp(e.appliedTime);
      mod["patch"] = e.patchFile;
      mod["journal"] = WideToUtf8(here.Absolute(JournalPath(e)));
      mod["entries"] = m.entries;
      mod["canUninstall"] = m.canUninstall;
      // Null rather than left out when no mod is in the way, so the key is present for each mod.
      mod["overlappedBy"] = m.blocker.empty() ? Json() : Json(m.blocker);
      // Null whenever the mod can be uninstalled, even if why holds a remark. A pending mod thus
      // has canUninstall true and problem null, while the text output shows the remark in
      // brackets.
      mod["problem"] = m.canUninstall || m.why.empty() ? Json() : Json(m.why);
      listed.push_back(std::move(mod));
    }
    document["mods"] = std::move(listed);
    // Goes over the ledger's entries and not mods, which has no removed ones. Stays empty while a
    // plan is unfinished, whose remaining steps are given under unfinished instead.
    Json applyAgain = Json::array();
    for (const LedgerEntry& e : ledger.entries)
      if (e.applyAgain && !unfinished) applyAgain.push_back({{"name", e.name}, {"patch", e.patchFile}});
    document["applyAgain"] = std::move(applyAgain);
    Json outsideLedger = Json::array();
    for (const NamedUndo& u : outside)
      outsideLedger.push_back({{"file", WideToUtf8(u.path)}, {"patch", u.undo->patchName}, {"made", Stamp(u.undo->createdTime)}});
    document["outsideLedger"] = std::move(outsideLedger);
    Json damagedFiles = Json::array();
    for (const DamagedUndo& d : damaged) damagedFiles.push_back({{"file", WideToUtf8(d.path)}, {"error", d.error}});
    // Ledger generations join the damaged undo files in one array; they come without a reason, so
    // error is empty.
    for (const std::string& d : read.damaged) damagedFiles.push_back({{"file", d}, {"error", ""}});
    document["damaged"] = std::move(damagedFiles);
    document["changedOutside"] = ChangedOutsideJson(changed);
    // Only where there is one: the document is as before otherwise.
    if (unfinished)
      document["unfinished"] = {
          {"change", PlanText(plan)},
          {"left", left},
          {"continue", AdviceIn(here.Absolute(), std::string(PlanCommand(plan.kind)) + " --continue", {})},
          {"abort", AdviceIn(here.Absolute(), std::string(PlanCommand(plan.kind)) + " --abort", {})}};
    std::fputs(JsonText(document).c_str(), stdout);
    return 0;
  }

  // Empty when there is nothing to say, which also decides below whether the more general note is
  // needed.
  const std::string changedLine = ChangedOutsideLine(here, changed);
  if (!changedLine.empty()) std::printf("%s\n", changedLine.c_str());
  for (const std::string& d : read.damaged)
    std::printf("damaged ledger generation, passed over: %s\n", DisplayText(d).c_str());
  if (unfinished)
    std::printf("%s did not finish (left to do: %s); %s", DisplayText(PlanText(plan)).c_str(),
                DisplayText(left).c_str(), PlanAdvice(here.Absolute(), plan.kind).c_str());
  bool foreign = false;
  // One mod with a mismatch is enough, and the note is printed once however many there are.
  for (const ModState& m : mods) foreign = foreign || m.foreign;
  // Said already where the fingerprint told the change.
  if (foreign && changedLine.empty())
    std::printf("the game files are not those the ledger's mods were installed on (a game update replaced them, or "
                "a patch ran outside the tool); after a game update, this applies the mods again where they "
                "still fit: %s\n",
                Advice(here, "reapply", {}).c_str());
  // A mod waiting to be applied again is something to report, so it suppresses the line that says
  // no mods are installed.
  bool pending = false;
  for (const LedgerEntry& e : ledger.entries) pending = pending || (e.applyAgain && !unfinished);
  if (mods.empty() && outside.empty() && damaged.empty() && !pending && !unfinished)
    std::printf("no mods installed here\n");
  for (const ModState& m : mods) {
    const LedgerEntry& e = *m.entry;
    std::string owns;
    // Each name brings its own leading space, since the format below has none after "owns"; the
    // fallback " nothing" does the same.
    for (const std::string& name : m.entries) owns += " " + name;
    // Three forms: a plain yes, a yes with a remark in brackets, and a no with its reason.
    const std::string state = m.canUninstall ? (m.why.empty() ? "can be uninstalled now"
                                                              : "can be uninstalled now (" + m.why + ")")
                                             : "can't be uninstalled now: " + m.why;
    // Shows only the journal's file name, where the JSON gives the absolute path.
    std::printf("mod #%u %s  applied %s  journal %s  owns%s: %s\n", static_cast<unsigned>(e.id),
                DisplayText(ModLabel(e)).c_str(),
                Stamp(e.appliedTime).c_str(), DisplayName(platform::WidePath(PathOf(JournalPath(e)).filename())).c_str(),
                owns.empty() ? " nothing" : owns.c_str(), DisplayText(state).c_str());
  }
  // An undo file outside the ledger: whether undo can take it out now, told
  // from the files as before the ledger.
  for (const NamedUndo& u : outside) {
    // Built anew for each undo file, because the list must hold every other journal but not the
    // file itself. It joins uninstalled journals, those of the ledger's mods and the remaining
    // files outside the ledger.
    std::vector<NamedUndo> others = UninstalledJournals(here, ledger, journals);
    for (const LedgerEntry& e : ledger.entries)
      if (e.state != LedgerState::Removed) try {
          // A journal that can't be read is left out, so one bad file doesn't end the listing.
          others.push_back({here.Absolute(JournalPath(e)), journals.Of(e)});
        } catch (const std::exception&) {
        }
    for (const NamedUndo& other : outside)
      if (other.path != u.path) others.push_back(other);
    std::string state;
    bool can = false;
    try {
      HeldInstallation held(here.Files());
      const RestorePlan plan = CheckRestore(held, *u.undo, false, others);
      // Stricter than for the ledger's mods: here any refusal means no, one for nothing to undo
      // included.
      can = !plan.refused;
      state = can ? (plan.check.interrupted ? "can be undone now (an apply that stopped part way)" : "can be undone now")
                  : "can't be undone now: " + plan.problem;
    } catch (const std::exception& error) {
      state = std::string("can't be checked: ") + error.what();
    }
    std::printf("not in the ledger: %s  %s  %s: %s\n", DisplayName(platform::WidePath(PathOf(u.path).filename())).c_str(),
                Stamp(u.undo->createdTime).c_str(), DisplayText(u.undo->patchName).c_str(), DisplayText(state).c_str());
    // Both commands are offered only when the check passed; otherwise the line above has already
    // given the reason.
    if (can) {
      std::printf("  this takes it out: %s\n", Advice(here, "undo", {u.path}).c_str());
      std::printf("  this adds it to the ledger: %s\n", Advice(here, "adopt", {u.path}).c_str());
    }
  }
  // As the uninstall applies it again: over the earlier mods' bytes where it
  // was allowed to (one of them may still be installed, the uninstall having
  // stopped before it came out). A ledger of an older tool's uninstall holds
  // these; a plan unfinished lists its own steps above instead.
  for (const LedgerEntry& e : ledger.entries)
    if (e.applyAgain && !unfinished)
      std::printf("taken out by an uninstall --with-later that did not finish: %s; this applies it again:\n  %s\n",
                  DisplayText(ModLabel(e)).c_str(),
                  Advice(here, e.overwrote.empty() ? "apply" : "apply --overwrite", {Utf8ToWide(e.patchFile)}).c_str());
  // Only undo files appear here; damaged ledger generations were printed near the top.
  for (const DamagedUndo& item : damaged)
    std::printf("%s  damaged, can't be used: %s\n", DisplayName(platform::WidePath(PathOf(item.path).filename())).c_str(),
                DisplayText(item.error).c_str());
  // Damaged files and mods that can't be uninstalled are findings of the listing, not failures, so
  // the status is 0 in both output forms.
  return 0;
}

}  // namespace

const Command kInstalledCommand = {
    "installed",
    "list the installed mods and what can be uninstalled",
    "[DIR] [--dir DIR] [--json]",
    kInstalledDescription,
    {kDirOption, kJsonOption},
    0,
    1,
    Installed,
};

}  // namespace tool
