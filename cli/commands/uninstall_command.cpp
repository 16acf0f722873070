// linkpatch-tool uninstall and restore: mods taken out as the ledger
// records them, in any order the bytes allow.
#include <cstdio>

#include "base/display_text.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "cli/run_report.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"

namespace tool {
namespace {

// The exit statuses listed at the end are produced by ExitStatusOf(Outcome) in cli/run_report.cpp,
// so a change to one needs the same change to the other.
const char kUninstallDescription[] =
    "Takes the installed mod MOD out of the installation in DIR (--dir DIR or the\n"
    "second argument; default: the current directory): MOD is its number in\n"
    "'linkpatch-tool installed' (a mod keeps it while it is listed, and no other\n"
    "mod is ever given it), its name, name and version, or its patch's file name\n"
    "(in any case), or its journal (undo file). Mods come out\n"
    "in any order where no mod installed after it changed the same bytes; where\n"
    "one did, it is refused and named, nothing changed. With --with-later those\n"
    "later mods are taken out first (newest first), then MOD, and then they are\n"
    "applied again from the copies of their patches kept in linkpatch-mods, each\n"
    "into its own place in the list (its number stays). The steps are recorded\n"
    "in linkpatch-mods before the first one.\n"
    "\n"
    "Ctrl-C (SIGINT, SIGTERM) stops it after the file it is restoring, with the\n"
    "files consistent; it says what state the game is in. Where --with-later (or\n"
    "restore) did not finish, stopped or killed, every other change is refused\n"
    "until 'uninstall --continue' finishes it or 'uninstall --abort' takes it\n"
    "back: the game files and the list as before it began.\n"
    "\n"
    "Exit status: 0 taken out, 1 refused (or nothing to undo), 2 bad usage or an\n"
    "unreadable ledger or journal, 130 stopped.\n";

const char kRestoreDescription[] =
    "Takes every installed mod out of the installation in DIR (default: the\n"
    "current directory), newest first, back to the stock game, and checks the\n"
    "archives' lengths and the index against the stock installation the first\n"
    "mod's journal recorded. Ctrl-C stops it as uninstall does; 'restore\n"
    "--continue' finishes a restore that did not finish, 'restore --abort' puts\n"
    "its mods back.\n"
    "\n"
    "Exit status: 0 restored, 1 refused, 2 bad usage or an unreadable ledger, 130\n"
    "stopped.\n";

// The --json document of an uninstall or restore.
int ReportJson(Installation& here, const UninstallResult& result, const std::string& again) {
  // One value goes both into the document and back as the process's status, so the two cannot
  // disagree.
  const int status = ExitStatusOf(result.outcome);
  Json document = ChangeJson(here, result.outcome, status, result.problem, result.planLeft);
  document["removed"] = result.removed;
  document["appliedAgain"] = result.reapplied;
  document["notes"] = result.notes;
  document["stoppedIn"] = result.outcome == Outcome::Stopped && !result.stoppedIn.empty() ? Json(result.stoppedIn)
                                                                                          : Json();
  // Stopped outside a recorded change: the commands that finish the job.
  Json finish = Json::array();
  // With a recorded plan left, toFinish stays an empty array, because uninstall --continue or
  // --abort is then the way on. Otherwise the removal comes first and one apply per patch follows,
  // in the order of applyAgain.
  if (result.outcome == Outcome::Stopped && !result.planLeft) {
    if (!again.empty()) finish.push_back(again);
    for (const std::wstring& patch : result.applyAgain) finish.push_back(Advice(here, "apply", {patch}));
  }
  document["toFinish"] = std::move(finish);
  std::fputs(JsonText(document).c_str(), stdout);
  return status;
}

// Picks the form of the report, and the order of the tests matters. JSON covers every outcome, so
// it goes first. Stopped is taken out next, which leaves refusals and failures for the two
// branches after it, and Done for the end. Those refusals go to standard error, the success text
// to standard output.
int Report(Installation& here, const UninstallResult& result, const std::string& again, bool json) {
  if (json) return ReportJson(here, result, again);
  if (result.outcome == Outcome::Stopped) return ReportStoppedRemoval(here, result, again);
  if (result.outcome != Outcome::Done && result.planLeft) {
    Plan plan;
    // The kind selects the advice that PlanAdvice gives. A plan that cannot be read back must not
    // hide the refusal itself, so the kind then falls back to UninstallWithLater.
    const PlanKind kind = ReadPlan(here, &plan) ? plan.kind : PlanKind::UninstallWithLater;
    // The c_str() pointers point into temporary strings that live until this whole statement ends.
    // Moving one into a local const char* would leave it dangling before the print.
    std::fprintf(stderr, "linkpatch-tool: uninstall refused part way, at %s: %s%s; the files are consistent; %s",
                 DisplayText(result.stoppedIn).c_str(), DisplayText(result.problem).c_str(),
                 result.removed.empty() ? "" : (" (taken out: " + DisplayText(Joined(result.removed)) + ")").c_str(),
                 PlanAdvice(here.Absolute(), kind).c_str());
    return ExitStatusOf(result.outcome);
  }
  if (result.outcome != Outcome::Done) {
    std::fprintf(stderr, "linkpatch-tool: uninstall refused, nothing was changed: %s\n",
                 DisplayText(result.problem).c_str());
    return ExitStatusOf(result.outcome);
  }
  std::printf("uninstalled %s", DisplayText(Joined(result.removed)).c_str());
  if (!result.reapplied.empty()) std::printf("; applied again: %s", DisplayText(Joined(result.reapplied)).c_str());
  std::printf("\n");
  for (const std::string& note : result.notes) std::printf("%s\n", DisplayText(note).c_str());
  return 0;
}

// Checks the arguments, guards the installation, lets UninstallNamed do the work and turns its
// result into advice and a report. The status comes from Report; bad usage leaves as a thrown
// UsageError.
int UninstallMod(const Invocation& in) {
  if (in.Has("--continue") || in.Has("--abort")) {
    // The command's entry admits two operands, MOD and DIR, so the tighter limit for these options
    // is checked here. With no MOD, operand 0 is the directory: "uninstall --continue game"
    // resumes the plan in game.
    if (in.operands().size() > 1) throw UsageError("uninstall --continue and --abort take no MOD, one DIR at most");
    return ResumePlan(in, in.Dir(0));
  }
  // Operand 0 is read without a test. That relies on the minimum of 1 in kUninstallCommand, and on
  // --continue and --abort having returned above.
  const std::wstring what = in.operands()[0];
  Installation here(in.Dir(1));
  RequireGameFolder(here);
  if (!in.Has("--json")) SayIfChangedOutside(here);
  // Not used by name again, but it has to be a named variable: a temporary would be destroyed at
  // the end of this line, while this one lasts until after the report. It is declared after here,
  // so it is destroyed before the installation it refers to.
  ChangingInstallation changing(here);
  // Set up before the work starts, so that Ctrl-C becomes a flag which shouldStop polls, and the
  // uninstall can end at a point of its own choosing.
  platform::CatchInterrupts();
  UninstallOptions options;
  options.withLater = in.Has("--with-later");
  options.shouldStop = [] { return platform::InterruptRequested(); };
  const UninstallResult result = UninstallNamed(here, what, options);
  std::string again;
  // again stays empty once the target is out. It also stays empty for a stop that removed nothing,
  // left nothing partly done and no later mod in, but has patches in applyAgain: applying those is
  // then all there is to do. Where later mods are still in, the advice carries --with-later, since
  // a plain uninstall would be refused for them.
  if (!result.targetRemoved && (result.outcome != Outcome::Stopped || !result.removed.empty() || result.partly ||
                                result.laterStillIn || result.applyAgain.empty()))
    again = Advice(here, result.laterStillIn ? "uninstall --with-later" : "uninstall", {what});
  return Report(here, result, again, in.Has("--json"));
}

// Follows the same steps as UninstallMod with no MOD, so DIR is operand 0 throughout. No operand
// count is checked for --continue and --abort, as kRestoreCommand admits one operand at most. The
// advice to run restore again is passed every time; Report uses it just for a stop.
int Restore(const Invocation& in) {
  if (in.Has("--continue") || in.Has("--abort")) return ResumePlan(in, in.Dir(0));
  Installation here(in.Dir(0));
  RequireGameFolder(here);
  if (!in.Has("--json")) SayIfChangedOutside(here);
  ChangingInstallation changing(here);
  platform::CatchInterrupts();
  UninstallOptions options;
  options.shouldStop = [] { return platform::InterruptRequested(); };
  const UninstallResult result = RestoreStock(here, options);
  return Report(here, result, Advice(here, "restore", {}), in.Has("--json"));
}

const char kAdoptDescription[] =
    "Adds the undo file FILE, written outside the ledger (by 'backup' before the\n"
    "patch executable itself ran, or by an earlier linkpatch-tool), to the ledger\n"
    "of the installation in DIR (default: the current directory) as its newest\n"
    "mod, so that 'installed' lists it and 'uninstall' takes it out. Only an undo\n"
    "file that 'undo' could take out now, and that overlaps no installed mod\n"
    "(their order would not be known), is adopted. The file stays where it is.\n"
    "\n"
    "Exit status: 0 adopted, 2 refused, bad usage or an unreadable file.\n";

// Returns 0 or does not return: a refusal has to reach the caller as an exception, since no result
// is tested here.
int Adopt(const Invocation& in) {
  const std::wstring file = platform::Absolute(in.operands()[0]);
  Installation here(in.Dir());
  RequireGameFolder(here);
  SayIfChangedOutside(here);
  ChangingInstallation changing(here);
  // AdoptJournal runs while the arguments are evaluated, so the adoption is complete before the
  // line is printed, and nothing is printed if it throws.
  std::printf("adopted %s as mod %s\n", DisplayName(file).c_str(), DisplayText(AdoptJournal(here, file)).c_str());
  return 0;
}

}  // namespace

const Command kAdoptCommand = {
    "adopt",
    "add an undo file written outside the ledger to it",
    "FILE [--dir DIR]",
    kAdoptDescription,
    {kDirOption},
    1,
    1,
    Adopt,
};

// Takes one or two operands, MOD and then DIR. The list at the end names the options that stand in
// place of MOD; it must match the test at the top of UninstallMod, which returns for them before
// operand 0 is read as a mod.
const Command kUninstallCommand = {
    "uninstall",
    "take an installed mod out, in any order the bytes allow",
    "MOD [DIR] [--dir DIR] [--with-later] [--json] | --continue | --abort",
    kUninstallDescription,
    {kDirOption,
     {"--with-later", nullptr, nullptr, "take the later mods that overlap it out first, and\napply them again after"},
     kContinueOption,
     kAbortOption,
     kJsonOption},
    1,
    2,
    UninstallMod,
    {"--continue", "--abort"},
};

// The minimum of 0 operands is why this entry needs no closing list of options that replace one,
// unlike uninstall.
const Command kRestoreCommand = {
    "restore",
    "take every installed mod out, back to the stock game",
    "[DIR] [--dir DIR] [--continue | --abort] [--json]",
    kRestoreDescription,
    {kDirOption, kContinueOption, kAbortOption, kJsonOption},
    0,
    1,
    Restore,
};

}  // namespace tool
