// linkpatch-tool profile: named sets of installed mods, saved and switched
// between as one transaction.
#include <cstdio>

#include "base/display_text.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "cli/run_report.h"
#include "cli/tool.h"
#include "platform/sha256.h"
#include "cli/commands/commands.h"
#include "manager/profiles.h"

namespace tool {
namespace {

// Runs the profile and reapply commands. Both read an Invocation, open the Installation it points
// at, leave the work to the mod manager and turn its result into text or JSON and an exit status.
// ProfileCommand chooses its branch by the first operand, while ReapplyCommand has a single job.
// Their long calls, UseProfile and Reapply, run while a ChangingInstallation is held and with
// interrupts caught beforehand, and poll a shouldStop callback. With --continue or --abort both
// commands hand over to ResumePlan before they open the installation themselves.
const char kProfileDescription[] =
    "Profiles of the installation in DIR (--dir DIR; default: the current\n"
    "directory), kept in its folder linkpatch-mods:\n"
    "  profile save NAME    records the installed mods and their order as NAME,\n"
    "                       and keeps a copy of each one's patch\n"
    "  profile use NAME     reaches NAME from the mods installed now: the mods\n"
    "                       that differ come out (newest first) and the rest of\n"
    "                       NAME is applied, in order, from the copies kept\n"
    "  profile list         lists the profiles and their mods\n"
    "  profile delete NAME  removes NAME (and the copies nothing needs any more)\n"
    "NAME is 1 to 64 letters, digits, '.', '-' or '_'. 'use' checks every step\n"
    "before it changes anything and refuses, changing nothing, where one would be\n"
    "refused; a step refused after all (bytes changed outside the tool under a\n"
    "later mod) is undone with those before it, back to the first state.\n"
    "\n"
    "Ctrl-C (SIGINT, SIGTERM) stops 'use' after the file it is writing, with the\n"
    "files consistent; 'profile use --continue' finishes the switch, 'profile use\n"
    "--abort' takes it back to the mods installed before (as does a kill: every\n"
    "other change is refused until one of them has run).\n"
    "\n"
    "Exit status: 0 done, 1 refused (nothing changed), 2 bad usage, an\n"
    "unreadable ledger or profile, 130 stopped.\n";

// Operand 0 is the action, so the place of DIR depends on it: operand 2 after a NAME, operand 1
// for list and for a resumed use. The operand counts are checked before the installation is
// opened, so bad usage ends in a UsageError first. save, delete and list return from their own
// branches, and what falls through to the end is use.
int ProfileCommand(const Invocation& in) {
  const std::string action = WideToUtf8(in.operands()[0]);
  if (in.Has("--continue") || in.Has("--abort")) {
    // A resumed switch takes no NAME, which leaves two operands at most: in 'profile use
    // --continue games', operand 1 is the folder games.
    if (action != "use" || in.operands().size() > 2)
      throw UsageError("--continue and --abort: 'profile use --continue [DIR]' or 'profile use --abort [DIR]'");
    return ResumePlan(in, in.Dir(1));
  }
  const bool named = action == "save" || action == "use" || action == "delete";
  // Past this check, an action that isn't named can only be list; the lines below rely on that.
  if (!named && action != "list")
    throw UsageError("profile: '" + action + "' is none of save, use, list, delete");
  // Guards the read of operand 1 as the name further down.
  if (named && in.operands().size() < 2) throw UsageError("profile " + action + ": give the profile's NAME");
  if (!named && in.operands().size() > 2) throw UsageError("profile list: one DIR at most");
  // For 'save main games' the folder is operand 2; for 'list games' it is operand 1.
  Installation here(in.Dir(named ? 2 : 1));
  RequireGameFolder(here);
  const std::string name = named ? WideToUtf8(in.operands()[1]) : std::string();
  if (action == "save") {
    // An empty result is a valid profile, not a failure: it stands for the game without mods, and
    // the text output says so.
    const std::vector<std::string> mods = SaveProfile(here, name);
    if (in.Has("--json")) {
      // JSON carries the name as it is; DisplayText is only for what goes to a terminal.
      std::fputs(JsonText(Json{{"dir", WideToUtf8(here.Absolute())}, {"profile", name}, {"saved", mods}}).c_str(),
                 stdout);
      return 0;
    }
    std::printf("saved profile %s: %s\n", DisplayText(name).c_str(),
                mods.empty() ? "no mods (the stock game)" : DisplayText(Joined(mods)).c_str());
    return 0;
  }
  if (action == "delete") {
    DeleteProfile(here, name);
    if (in.Has("--json")) {
      std::fputs(JsonText(Json{{"dir", WideToUtf8(here.Absolute())}, {"profile", name}, {"deleted", true}}).c_str(),
                 stdout);
      return 0;
    }
    std::printf("deleted profile %s\n", DisplayText(name).c_str());
    return 0;
  }
  // Both list branches read one profile at a time and catch Failure inside the loop, so an
  // unreadable profile is reported in its place, the others are still listed, and the exit status
  // stays 0.
  if (action == "list" && in.Has("--json")) {
    Json profiles = Json::array();
    for (const std::string& n : ProfileNames(here)) {
      Json profile;
      profile["name"] = n;
      Json mods = Json::array();
      try {
        // patch and sha256 are null when the profile has no file name or no known hash for the
        // mod, so that a reader of the JSON can tell a missing value from an empty text.
        for (const ProfileMod& m : ReadProfile(here, n).mods)
          mods.push_back({{"name", m.name},
                          {"version", m.version},
                          {"patch", m.patchFile.empty() ? Json() : Json(m.patchFile)},
                          {"sha256", Known(m.patch) ? Json(platform::HexOf(m.patch)) : Json()},
                          {"overwrites", m.overwrites}});
        profile["mods"] = std::move(mods);
        profile["error"] = Json();
      } catch (const Failure& error) {
        // Every profile gets both keys, mods and error, whichever way the read went. An empty mods
        // array alone may mean the stock game, so error is what tells the two cases apart.
        profile["mods"] = Json::array();
        profile["error"] = error.what();
      }
      profiles.push_back(std::move(profile));
    }
    Json document;
    document["dir"] = WideToUtf8(here.Absolute());
    document["profiles"] = std::move(profiles);
    std::fputs(JsonText(document).c_str(), stdout);
    return 0;
  }
  if (action == "list") {
    const std::vector<std::string> names = ProfileNames(here);
    if (names.empty()) std::printf("no profiles\n");
    for (const std::string& n : names) {
      std::string mods;
      try {
        // Builds a line such as "A, B 1.2", where A has no version recorded.
        for (const ProfileMod& m : ReadProfile(here, n).mods)
          mods += (mods.empty() ? "" : ", ") + (m.version.empty() ? m.name : m.name + " " + m.version);
        // Set inside the try, after the loop, so that only a profile that was really read can be
        // shown as having no mods.
        if (mods.empty()) mods = "no mods (the stock game)";
      } catch (const Failure& error) {
        mods = std::string("can't be read: ") + error.what();
      }
      std::printf("%s: %s\n", DisplayText(n).c_str(), DisplayText(mods).c_str());
    }
    return 0;
  }
  // Looks at the installation as it stands before the switch, so it has to stay ahead of
  // UseProfile.
  if (!in.Has("--json")) SayIfChangedOutside(here);
  // Held to the end of the function, so it still covers the reporting below.
  ChangingInstallation changing(here);
  // Must come before UseProfile: an interrupt that isn't caught would by default end the process
  // in the middle of a switch, and shouldStop would have nothing to report.
  platform::CatchInterrupts();
  ProfileUseOptions options;
  options.shouldStop = [] { return platform::InterruptRequested(); };
  const ProfileUseResult result = UseProfile(here, name, options);
  if (in.Has("--json")) {
    // The JSON form answers for all outcomes here, stopped and refused ones too, with the same
    // status in the document and as the exit status.
    const int status = ExitStatusOf(result.outcome);
    Json document = ChangeJson(here, result.outcome, status, result.problem, result.planLeft);
    document["profile"] = name;
    document["removed"] = result.removed;
    document["applied"] = result.applied;
    document["rolledBack"] = result.rolledBack;
    std::fputs(JsonText(document).c_str(), stdout);
    return status;
  }
  // Stopped is told apart from the refusals below because files were possibly changed already: the
  // message lists what came out and what went in so far. 130 is the shell's usual status for
  // SIGINT, 128 + 2.
  if (result.outcome == Outcome::Stopped) {
    std::fprintf(stderr,
                 "linkpatch-tool: interrupted: profile use %s (taken out so far: %s; applied so far: %s); the files "
                 "are consistent; %s",
                 DisplayText(result.problem).c_str(),
                 result.removed.empty() ? "none" : DisplayText(Joined(result.removed)).c_str(),
                 result.applied.empty() ? "none" : DisplayText(Joined(result.applied)).c_str(),
                 PlanAdvice(here.Absolute(), PlanKind::ProfileUse).c_str());
    return 130;
  }
  if (result.outcome != Outcome::Done) {
    std::fprintf(stderr, "linkpatch-tool: profile use %s refused: %s\n", DisplayText(name).c_str(),
                 DisplayText(result.problem).c_str());
    // The advice on how to resume is given only when a plan is left to continue or abort.
    if (result.planLeft) std::fprintf(stderr, "linkpatch-tool: %s", PlanAdvice(here.Absolute(), PlanKind::ProfileUse).c_str());
    return ExitStatusOf(result.outcome);
  }
  // Nothing removed and nothing applied after Done means the installed mods matched the profile
  // from the start.
  if (result.removed.empty() && result.applied.empty())
    std::printf("profile %s is installed already: nothing to change\n", DisplayText(name).c_str());
  else
    std::printf("profile %s: took out %s; applied %s\n", DisplayText(name).c_str(),
                result.removed.empty() ? "none" : DisplayText(Joined(result.removed)).c_str(),
                result.applied.empty() ? "none" : DisplayText(Joined(result.applied)).c_str());
  return 0;
}

const char kReapplyDescription[] =
    "After a game update replaced the archives of the installation in DIR\n"
    "(default: the current directory) behind the ledger's back ('installed' and\n"
    "'status' say so), applies the mods the ledger lists again, in their order,\n"
    "to the new files, from the copies of their patches kept in linkpatch-mods\n"
    "(or their patches, unchanged). A mod is applied only when every entry it\n"
    "writes still holds the contents its patch says it was made for; the others\n"
    "are reported as no longer fitting, with the entries that don't. The old\n"
    "journals (of the old files) are retired at the end; each mod applied again\n"
    "keeps its number. Refused, nothing changed, where the files are still those\n"
    "the mods were installed on. Stopped or killed, 'reapply --continue'\n"
    "finishes it and 'reapply --abort' takes the mods applied again out, back to\n"
    "the files as the update left them, with the old list.\n"
    "\n"
    "Exit status: 0 every mod applied again, 1 refused or a mod no longer fits,\n"
    "2 bad usage or an unreadable ledger, 130 stopped.\n";

// Follows the same order as a profile switch: notice, hold on the installation, interrupts, then
// the work. Reapply reports on each mod separately, so Done doesn't mean success by itself: one
// mod that wasn't applied makes the exit status 1.
int ReapplyCommand(const Invocation& in) {
  if (in.Has("--continue") || in.Has("--abort")) return ResumePlan(in, in.Dir(0));
  Installation here(in.Dir(0));
  RequireGameFolder(here);
  if (!in.Has("--json")) SayIfChangedOutside(here);
  ChangingInstallation changing(here);
  platform::CatchInterrupts();
  ReapplyOptions options;
  options.shouldStop = [] { return platform::InterruptRequested(); };
  const ReapplyResult result = Reapply(here, options);
  if (in.Has("--json")) {
    bool all = !result.mods.empty();
    Json mods = Json::array();
    for (const ReapplyMod& mod : result.mods) {
      all = all && mod.applied;
      mods.push_back({{"name", mod.label},
                      {"applied", mod.applied},
                      {"unfit", mod.unfit},
                      {"problem", mod.problem.empty() ? Json() : Json(mod.problem)}});
    }
    // Done with three mods of which one didn't fit gives 1; a stop gives 130 whatever the mods
    // say; the other outcomes give 1.
    const int status = result.outcome == Outcome::Done ? (all ? 0 : 1)
                       : result.outcome == Outcome::Stopped ? 130
                                                             : 1;
    Json document = ChangeJson(here, result.outcome, status, result.problem, result.planLeft);
    document["mods"] = std::move(mods);
    std::fputs(JsonText(document).c_str(), stdout);
    return status;
  }
  // A refusal or failure ends here with its problem alone, before the list of mods is printed.
  if (result.outcome == Outcome::Refused || result.outcome == Outcome::Failed) {
    std::fprintf(stderr, "linkpatch-tool: reapply refused: %s\n", DisplayText(result.problem).c_str());
    if (result.planLeft)
      std::fprintf(stderr, "linkpatch-tool: %s", PlanAdvice(here.Absolute(), PlanKind::Reapply).c_str());
    return 1;
  }
  bool all = true;
  // A mod ends in one of three ways: applied, not applied because of the entries listed in unfit,
  // or not applied for the reason in problem. unfit is tested first, so its entries are shown when
  // both are set.
  for (const ReapplyMod& mod : result.mods) {
    all = all && mod.applied;
    if (mod.applied) {
      std::printf("%s: applied again\n", DisplayText(mod.label).c_str());
    } else if (!mod.unfit.empty()) {
      std::printf("%s: no longer fits, not applied: %s\n", DisplayText(mod.label).c_str(),
                  DisplayText(Joined(mod.unfit)).c_str());
    } else {
      std::printf("%s: not applied: %s\n", DisplayText(mod.label).c_str(), DisplayText(mod.problem).c_str());
    }
  }
  // Comes after the loop, so a stopped run still tells what happened to the mods reported so far.
  if (result.outcome == Outcome::Stopped) {
    std::fprintf(stderr, "linkpatch-tool: reapply stopped (%s); the game files are consistent\n",
                 DisplayText(result.problem).c_str());
    std::fputs(PlanAdvice(here.Absolute(), PlanKind::Reapply).c_str(), stderr);
    return 130;
  }
  return all ? 0 : 1;
}

}  // namespace

// The limits of 1 and 3 operands matter to ProfileCommand: it reads operand 0 without checking
// that it is there, and the longest form is action, NAME and DIR.
const Command kProfileCommand = {
    "profile",
    "save, switch between, list and delete sets of installed mods",
    "save|use|delete NAME [DIR] | list [DIR] | use --continue|--abort [DIR] [--dir DIR] [--json]",
    kProfileDescription,
    {kDirOption, kContinueOption, kAbortOption, kJsonOption},
    1,
    3,
    ProfileCommand,
};

}  // namespace tool

namespace tool {

// DIR is the one operand, and it may be left out; the resumed forms take it from the same place,
// operand 0.
const Command kReapplyCommand = {
    "reapply",
    "after a game update, apply the installed mods again where they still fit",
    "[DIR] [--dir DIR] [--continue | --abort] [--json]",
    kReapplyDescription,
    {kDirOption, kContinueOption, kAbortOption, kJsonOption},
    0,
    1,
    ReapplyCommand,
};

}  // namespace tool
