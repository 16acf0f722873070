// Shared pieces of linkpatch-tool's subcommands.
#include <cstdio>
#include <ctime>
#include <exception>
#include <cwchar>
#include <system_error>

#include "archive/game_files.h"
#include "patch/payload.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/module.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "base/display_text.h"
#include "patch/stub_counts.h"
#include "cli/run_report.h"
#include "cli/tool.h"
#include "manager/mods.h"
#include "journal/mods_folder.h"
#include "platform/interrupt.h"

namespace tool {

std::filesystem::path PathOf(const std::wstring& text) { return platform::NativePath(text); }

uint32_t PatchEntryCount(const std::wstring& patchPath) {
  try {
    CFile file;
    Payload payload;
    if (file.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) && ReadPayload(file, &payload) == PayloadStatus::Ok)
      return payload.trailer.entryCount;
  } catch (const std::exception&) {
    // Not read: the count is not known.
  }
  return 0;
}

uint32_t ParseU32(const std::wstring& text, const char* what) {
  // 4294967295 has ten digits, so a longer text is refused at once, leading zeros included. Ten
  // digits also keep value below 10^10, far from the end of 64 bits, so the sum can't wrap before
  // it is compared with UINT32_MAX.
  if (text.empty() || text.size() > 10) throw UsageError(std::string("bad ") + what + ": '" + WideToUtf8(text) + "'");
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') throw UsageError(std::string("bad ") + what + ": '" + WideToUtf8(text) + "'");
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > UINT32_MAX) throw UsageError(std::string(what) + " does not fit in 32 bits: '" + WideToUtf8(text) + "'");
  return static_cast<uint32_t>(value);
}

void ParseCounts(const std::wstring& text, uint32_t counts[ARCHIVE_COUNT]) {
  size_t start = 0;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    size_t comma = text.find(L',', start);
    // The first four numbers need a comma after them and the fifth must have none: "1,2,3,4" is
    // refused at k = 3, "1,2,3,4,5,6" at k = 4. The counts before that point are already written,
    // so the array is not to be used after a throw.
    if ((k < 4) != (comma != std::wstring::npos))
      throw UsageError("record counts must be five comma-separated numbers: '" + WideToUtf8(text) + "'");
    // For the fifth number comma is npos, and substr cuts the huge length down to the end of the
    // text. An empty field, as in "1,,3,4,5", is refused by ParseU32.
    counts[k] = ParseU32(text.substr(start, comma - start), "record count");
    start = comma + 1;
  }
}

uint32_t ParseLayout(const std::wstring& text) {
  if (text == L"first") return 2;
  if (text == L"second") return 1;
  return ParseU32(text, "layout variant");
}

std::filesystem::path BesideTool(const std::string& baseName) {
  std::wstring self;
  if (!platform::GetModuleFileNameW(platform::GetModuleHandleW(nullptr), &self))
    throw UsageError("can't find this tool's own executable");
  std::filesystem::path path = platform::NativePath(self);
  return path.parent_path() / (baseName + path.extension().string());
}

std::filesystem::path WindowsPatcher() {
  const std::filesystem::path beside = BesideTool("linkpatch");
  // The extension BesideTool took over from the tool tells the two cases apart:
  // /opt/bin/linkpatch, having none, leads two levels up and on to
  // /opt/share/linkpatch/linkpatch.exe.
  std::filesystem::path patcher =
      beside.extension() == ".exe"
          ? beside
          : (beside.parent_path().parent_path() / "share" / "linkpatch" / "linkpatch.exe").lexically_normal();
  const std::string shown = DisplayText(patcher.u8string());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(patcher, ec))
    throw UsageError("--windows: no Windows patcher at " + shown +
                     " (the Linux release holds it there; a build tree does when configured with "
                     "-DLINKPATCH_WINDOWS_PATCHER=FILE; or name one with --stub FILE)");
  CFile file;
  OpenOrFail(file, platform::WidePath(patcher));
  const std::string kind = ExecutableKind(file);
  if (!IsWindowsKind(kind))
    throw UsageError("--windows: " + shown + " is no Windows program (" + kind + ")");
  return patcher;
}

std::filesystem::path ChosenStub(const Invocation& in) {
  if (in.Has("--windows") && in.Has("--stub"))
    throw UsageError("--windows and --stub STUB each name the patcher: give one of them");
  if (in.Has("--windows")) return WindowsPatcher();
  return PathOf(in.Value("--stub"));
}

void RequireFolder(const Installation& installation) {
  if (installation.Folder().empty()) return;
  std::string reason;
  if (!installation.Check(&reason))
    throw UsageError(WideToUtf8(installation.Folder()) + ": can't enter the directory (" + reason + ")");
}

namespace {

// Outlives the ChangingInstallation that fills it, since the message is put together after the
// stack has unwound. It holds one state: a later failure overwrites an earlier one not yet taken.
std::string g_stateAfterFailure;

// What a failure left: a plan to finish, a mod applied in part, or game
// files written that the ledger does not record.
std::string StateOf(Installation& installation) {
  // A plan is looked for first, as its advice covers the change as a whole; a mod pending in the
  // ledger is named just when no plan is read.
  Plan plan;
  if (ReadPlan(installation, &plan, false))
    return DisplayText(PlanText(plan)) + " did not finish; " + PlanAdvice(installation.Absolute(), plan.kind);
  const Ledger ledger = ReadLedger(installation).ledger;
  // A pending entry counts only while its journal exists, and the first such entry is the one
  // named. The advice gives its id, not its name.
  for (const LedgerEntry& e : ledger.entries)
    if (e.state == LedgerState::Pending && JournalExists(installation, e))
      return "the game files hold part of " + DisplayText(Numbered(e)) + " (its apply did not finish); this takes it out:\n  " +
             Advice(installation, "uninstall", {std::to_wstring(e.id)}) + "\n";
  if (installation.Writes().Unrecorded())
    return "the game files were changed, and the ledger does not record it yet: once the cause is mended, the same "
           "command again finishes the job\n";
  return std::string();
}

}  // namespace

// The count is kept, not a mere yes or no, so that an object made while another exception is
// already unwinding the stack reacts to a new one alone.
ChangingInstallation::ChangingInstallation(Installation& installation)
    : m_installation(installation), m_exceptions(std::uncaught_exceptions()) {}

ChangingInstallation::~ChangingInstallation() {
  if (std::uncaught_exceptions() <= m_exceptions) return;
  // StateOf reads the plan and the ledger and may throw. This code runs during unwinding, where an
  // exception that got out of the destructor would end the program through std::terminate.
  try {
    g_stateAfterFailure = StateOf(m_installation);
  } catch (...) {
    // The state can't be told: the failure's own message stands alone.
  }
}

std::string ChangingInstallation::TakeStateAfterFailure() {
  std::string state;
  state.swap(g_stateAfterFailure);
  return state;
}

std::wstring GivenPath(const std::wstring& given) {
  const std::wstring absolute = platform::Absolute(given);
  const std::wstring normal = platform::WidePath(platform::NativePath(absolute).lexically_normal());
  // lexically_normal works on the text alone: /a/link/../p.exe becomes /a/p.exe, a different file
  // when link leads out of /a. So the short form is taken only when SameFile finds both to be one
  // file.
  return normal != absolute && platform::SameFile(absolute, normal) ? normal : absolute;
}

void RequireGameFolder(const Installation& installation) {
  RequireFolder(installation);
  // One name is enough, whatever kind of thing bears it, so a folder with some game files missing
  // still passes.
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f)
    if (platform::LookAt(installation.Path(Utf8ToWide(GameFileName(f)))) != platform::NameKind::Missing) return;
  if (platform::LookAt(installation.Path(kModsFolder)) != platform::NameKind::Missing) return;
  throw UsageError(WideToUtf8(installation.Absolute()) +
                   " holds no game: LINKDATA0.BIN to LINKDATA4.BIN, LINKDATA.idx and linkpatch-mods are all missing "
                   "there; run it in the game's data folder, or give that folder with --dir DIR");
}

std::string Advice(const Installation& installation, const std::string& command,
                   const std::vector<std::wstring>& arguments) {
  return AdviceIn(installation.Absolute(), command, arguments);
}

std::string AdviceIn(const std::wstring& here, const std::string& command, const std::vector<std::wstring>& arguments) {
  // With /games/x, "uninstall" and the argument 3 this gives linkpatch-tool uninstall --dir
  // /games/x -- 3, before any quoting. The -- ends the options, so a mod's name that starts with a
  // dash is still read as an argument.
  std::string line = "linkpatch-tool " + command;
  if (!platform::NativePath(here).is_relative()) line += " --dir " + platform::ShellQuoted(here);
  if (!arguments.empty()) line += " --";
  for (const std::wstring& argument : arguments) line += " " + platform::ShellQuoted(argument);
  return line;
}

namespace {

std::string ModText(const ProfileMod& m) { return m.version.empty() ? m.name : m.name + " " + m.version; }

}  // namespace

const char* PlanCommand(PlanKind kind) {
  switch (kind) {
    case PlanKind::UninstallWithLater: return "uninstall";
    case PlanKind::Restore: return "restore";
    case PlanKind::ProfileUse: return "profile use";
    case PlanKind::Reapply: return "reapply";
  }
  return "uninstall";
}

std::string PlanText(const Plan& plan) {
  std::string what;
  switch (plan.kind) {
    case PlanKind::UninstallWithLater: what = "an uninstall --with-later of " + plan.subject; break;
    case PlanKind::Restore: what = "a restore"; break;
    case PlanKind::ProfileUse: what = "a profile use " + plan.subject; break;
    case PlanKind::Reapply: what = "a reapply after a game update"; break;
  }
  return plan.wayBack ? "the way back of " + what : what;
}

std::string StepText(const PlanStep& step) {
  // The texts begin with an -ing word because ResumePlan sets them after "stopped while", "stopped
  // before" and "refused at"; the text of a new kind has to read well there too.
  switch (step.kind) {
    case StepKind::TakeOut: return "taking out " + ModText(step.mod);
    case StepKind::PutBack: return "applying " + ModText(step.mod) + " again";
    case StepKind::ApplyNew: return "applying " + ModText(step.mod);
    case StepKind::Forget: return "listing " + ModText(step.mod) + " as out";
    case StepKind::Refit: return "applying " + ModText(step.mod) + " again where it fits";
    case StepKind::Unforget: return "listing " + ModText(step.mod) + " as installed";
  }
  return std::string();
}

std::string PlanAdvice(const std::wstring& folder, PlanKind kind) {
  // --continue and --abort are passed as part of the command, not as arguments: AdviceIn sets
  // arguments behind --, where they would no longer be read as options.
  const std::string command = PlanCommand(kind);
  return "this finishes it:\n  " + AdviceIn(folder, command + " --continue", {}) +
         "\nand this takes it back to how it began:\n  " + AdviceIn(folder, command + " --abort", {}) + "\n";
}

int ReportUnfinishedPlan(const UnfinishedPlan& unfinished) {
  std::string left;
  for (const PlanStep& step : unfinished.left()) left += (left.empty() ? "" : ", ") + StepText(step);
  // Standard output is buffered apart from standard error; flushing it keeps lines already printed
  // ahead of the refusal when both go to one place.
  std::fflush(stdout);
  // Names pass through DisplayText, but the advice is printed as built: a changed character would
  // spoil a command meant for pasting.
  std::fprintf(stderr, "linkpatch-tool: refused, nothing was changed: %s did not finish (left to do: %s); %s",
               DisplayText(PlanText(unfinished.plan())).c_str(), DisplayText(left).c_str(),
               PlanAdvice(unfinished.folder(), unfinished.plan().kind).c_str());
  return 1;
}

// uninstall, restore or profile use --continue and --abort: the unfinished
// plan of the installation in dir finished, or taken back.
namespace {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return "done";
    case Outcome::Refused: return "refused";
    case Outcome::Stopped: return "stopped";
    case Outcome::Failed: return "failed";
  }
  return "failed";
}

}  // namespace

Json ChangeJson(Installation& installation, Outcome outcome, int status, const std::string& problem,
                bool planLeft) {
  Json document;
  document["dir"] = WideToUtf8(installation.Absolute());
  document["outcome"] = OutcomeName(outcome);
  document["status"] = status;
  document["problem"] = problem.empty() ? Json() : Json(problem);
  // Stays null unless planLeft is set and a plan is found. ResumePlan sets planLeft for every
  // outcome but Done without checking, and leaves the finding to ReadPlan here.
  Json unfinished;
  Plan plan;
  if (planLeft && ReadPlan(installation, &plan)) {
    const std::string command = PlanCommand(plan.kind);
    unfinished = {{"change", PlanText(plan)},
                  {"continue", AdviceIn(installation.Absolute(), command + " --continue", {})},
                  {"abort", AdviceIn(installation.Absolute(), command + " --abort", {})}};
  }
  document["unfinished"] = std::move(unfinished);
  document["changedOutside"] = ChangedOutsideJson(ChangedOutsideNow(installation));
  return document;
}

namespace {

// "2026-12-17 20:05", local time.
std::string Minute(int64_t ns) {
  // Nanoseconds are cut to whole seconds. Where localtime has no answer it returns null and the
  // text stays "?".
  const std::time_t at = static_cast<std::time_t>(ns / 1000000000);
  char text[32] = "?";
  if (const std::tm* local = std::localtime(&at)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", local);
  return text;
}

std::vector<std::string> FilesOf(const OutsideChange& change) {
  std::vector<std::string> files;
  // Bit f of files stands for game file f: files = 5, bits 0 and 2, yields the names of files 0
  // and 2.
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f)
    if ((change.files & (1u << f)) != 0) files.push_back(GameFileName(f));
  return files;
}

}  // namespace

std::string ChangedOutsideLine(const Installation& installation, const OutsideChange& change) {
  if (change.files == 0) return std::string();
  return "the game files changed outside linkpatch since " + Minute(change.sinceNs) + ": " + Joined(FilesOf(change)) +
         " (a game update?) \u2014 `" + Advice(installation, "reapply", {}) + "` applies your mods again";
}

Json ChangedOutsideJson(const OutsideChange& change) {
  if (change.files == 0) return Json();
  return {{"since", Minute(change.sinceNs)}, {"files", FilesOf(change)}};
}

OutsideChange ChangedOutsideNow(Installation& installation) {
  try {
    return ChangedOutside(installation);
  } catch (const std::exception&) {
    // A default OutsideChange stands for no change, which ChangedOutsideLine turns into an empty
    // text and ChangedOutsideJson into null, so a ledger that can't be read doesn't end the
    // command here.
    return OutsideChange();
  }
}

void SayIfChangedOutside(Installation& installation) {
  const std::string line = ChangedOutsideLine(installation, ChangedOutsideNow(installation));
  if (!line.empty()) std::printf("%s\n", line.c_str());
}

int ResumePlan(const Invocation& in, const std::wstring& dir) {
  if (in.Has("--continue") && in.Has("--abort")) throw UsageError("--continue and --abort: give one of them");
  Installation here(dir);
  RequireGameFolder(here);
  // A plain line ahead of the document would spoil the JSON on standard output; there the same
  // finding goes into changedOutside.
  if (!in.Has("--json")) SayIfChangedOutside(here);
  // Declared after here, so it is destroyed first and can still read the installation when a
  // failure unwinds the stack.
  ChangingInstallation changing(here);
  Plan plan;
  if (!ReadPlan(here, &plan)) {
    const std::string problem = std::string("nothing to ") + (in.Has("--abort") ? "abort" : "continue") +
                                ": no change of several steps is unfinished here";
    if (in.Has("--json")) std::fputs(JsonText(ChangeJson(here, Outcome::Refused, 1, problem, false)).c_str(), stdout);
    std::fprintf(stderr, "linkpatch-tool: %s\n", problem.c_str());
    return 1;
  }
  // Set up before the run starts: from then on an interrupt is seen through shouldStop, and the
  // run can end as Outcome::Stopped.
  platform::CatchInterrupts();
  ProfileUseOptions options;
  options.shouldStop = [] { return platform::InterruptRequested(); };
  const bool abort = in.Has("--abort");
  const PlanResult ran = abort ? AbortPlan(here, options) : ContinuePlan(here, options);
  // Told from the plan as read before the run, since a finished one may no longer be there to
  // read. Taking back a restore thus reads "took back a restore".
  const std::string what = PlanText(plan);
  if (in.Has("--json")) {
    const int status = ExitStatusOf(ran.outcome);
    Json document = ChangeJson(here, ran.outcome, status, ran.problem, ran.outcome != Outcome::Done);
    document["change"] = what;
    document["action"] = abort ? "abort" : "continue";
    document["removed"] = ran.removed;
    document["applied"] = ran.applied;
    document["notes"] = ran.notes;
    std::fputs(JsonText(document).c_str(), stdout);
    return status;
  }
  if (ran.outcome == Outcome::Done) {
    std::printf("%s %s: took out %s; applied %s\n", abort ? "took back" : "finished", DisplayText(what).c_str(),
                ran.removed.empty() ? "none" : DisplayText(Joined(ran.removed)).c_str(),
                ran.applied.empty() ? "none" : DisplayText(Joined(ran.applied)).c_str());
    for (const std::string& note : ran.notes) std::printf("%s\n", DisplayText(note).c_str());
    return 0;
  }
  // The step is looked at only when stepped is set; otherwise the message speaks of the next step.
  const std::string step = ran.stepped ? StepText(ran.step) : std::string("its next step");
  if (ran.outcome == Outcome::Stopped) {
    std::fprintf(stderr, "linkpatch-tool: interrupted: %s %s %s; the files are consistent; %s",
                 DisplayText(what).c_str(), ran.during ? "stopped while" : "stopped before", DisplayText(step).c_str(),
                 PlanAdvice(here.Absolute(), plan.kind).c_str());
    return 130;
  }
  std::fprintf(stderr, "linkpatch-tool: %s refused at %s: %s; the files are consistent; %s", DisplayText(what).c_str(),
               DisplayText(step).c_str(), DisplayText(ran.problem).c_str(),
               PlanAdvice(here.Absolute(), plan.kind).c_str());
  return ExitStatusOf(ran.outcome);
}

}  // namespace tool
