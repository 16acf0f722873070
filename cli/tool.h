// Shared pieces of linkpatch-tool's subcommands.
#pragma once

#include "cli/json.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/game_files.h"
#include "base/error.h"
#include "install/installation.h"
#include "manager/plan.h"
#include "platform/file.h"
#include "cli/command_line.h"

namespace tool {

// Bad usage or unreadable input: reported as "linkpatch-tool: <what>", exit 2.
// A Failure, so that the code below the commands, which throws Failure,
// and the file helpers that still throw UsageError are caught alike.
struct UsageError : Failure {
  using Failure::Failure;
};

std::filesystem::path PathOf(const std::wstring& text);
// An unsigned 32-bit decimal number, or UsageError naming what it is for.
uint32_t ParseU32(const std::wstring& text, const char* what);
// The number of entries in the patch's table; 0 when it holds no valid payload.
uint32_t PatchEntryCount(const std::wstring& patchPath);
// The five counts of "c0,c1,c2,c3,c4", or UsageError.
void ParseCounts(const std::wstring& text, uint32_t counts[ARCHIVE_COUNT]);
// "first" -> 2, "second" -> 1, or a number: the trailer's layoutVariant.
uint32_t ParseLayout(const std::wstring& text);
// The file beside this tool's own executable with the given base name (and
// the tool's own extension, if it has one).
std::filesystem::path BesideTool(const std::string& baseName);
// The Windows patcher that build --windows and diff --windows build on: the
// patcher beside a Windows tool, else ../share/linkpatch/linkpatch.exe from
// the tool's folder (where the Linux release and a build tree configured with
// LINKPATCH_WINDOWS_PATCHER hold it). UsageError when it isn't there or is no
// Windows program.
std::filesystem::path WindowsPatcher();
// The patcher a build's patch is built on: --stub STUB, --windows (see
// WindowsPatcher) or, when neither is given, empty (the patcher beside this
// tool). UsageError when both are given.
std::filesystem::path ChosenStub(const Invocation& in);

// A path the user gave, made absolute and without "." and ".." where that
// names the same file (a ".." after a link may lead elsewhere: then it stays
// as given, made absolute): how commands take and show a patch's path.
std::wstring GivenPath(const std::wstring& given);

// Held by a command while it changes an installation: a failure that ends
// the command (a full disk while the ledger is written, say) leaves, once
// the stack has unwound, what state the installation is in and the command
// that finishes the job, for the failure's message (TakeStateAfterFailure).
class ChangingInstallation {
 public:
  explicit ChangingInstallation(Installation& installation);
  ~ChangingInstallation();
  ChangingInstallation(const ChangingInstallation&) = delete;
  ChangingInstallation& operator=(const ChangingInstallation&) = delete;
  // The lines (each ending in a line break) left by the last failure, then
  // cleared; empty when none or when the installation was left as before.
  static std::string TakeStateAfterFailure();

 private:
  Installation& m_installation;
  int m_exceptions;
};

// UsageError unless the installation's folder is one to work in.
void RequireFolder(const Installation& installation);
// RequireFolder, and a UsageError naming the folder where it holds neither a
// game file nor a mods folder (the commands of the installed mods: a wrong
// folder is no installation without mods).
void RequireGameFolder(const Installation& installation);
// The command line "linkpatch-tool COMMAND --dir <the installation's folder,
// absolute> -- ARGUMENTS..." with every word quoted for the shell
// (platform::ShellQuoted): advice that works when pasted into the same
// shell. Print it as it is.
std::string Advice(const Installation& installation, const std::string& command,
                   const std::vector<std::wstring>& arguments);
// The same for the installation at here (absolute).
std::string AdviceIn(const std::wstring& here, const std::string& command, const std::vector<std::wstring>& arguments);

// A plan of several steps as the messages name it: its command ("uninstall",
// "restore", "profile use"), what it is ("an uninstall --with-later of a
// 1.0"), a step ("taking out b 1.0"), and the two lines that finish it
// (--continue) and take it back (--abort), each with its own line break.
const char* PlanCommand(PlanKind kind);
std::string PlanText(const Plan& plan);
std::string StepText(const PlanStep& step);
std::string PlanAdvice(const std::wstring& folder, PlanKind kind);
// What a command refused for an unfinished plan says on standard error;
// returns 1.
int ReportUnfinishedPlan(const UnfinishedPlan& unfinished);
// uninstall, restore or profile use --continue and --abort: the unfinished
// plan of the installation in dir finished, or taken back; the exit status.
int ResumePlan(const Invocation& in, const std::wstring& dir);

// "the game files changed outside linkpatch since 2026-12-17 20:05:
// LINKDATA2.BIN, LINKDATA.idx (a game update?) — `linkpatch-tool reapply`
// applies your mods again", for a change found; empty for none.
struct OutsideChange;
std::string ChangedOutsideLine(const Installation& installation, const OutsideChange& change);
// {"since": "2026-12-17 20:05", "files": [...]}, or null for none.
Json ChangedOutsideJson(const OutsideChange& change);
// The installation's game files as its ledger knows them (none: nothing
// changed), for the first line of a command; a ledger that can't be read
// says nothing here (the command says why).
OutsideChange ChangedOutsideNow(Installation& installation);
// Prints ChangedOutsideLine of the installation as it is now on standard
// output, where there is one: what every changing command says first.
void SayIfChangedOutside(Installation& installation);

// The start of the --json document of a command that changes the installed
// mods: "dir" (the installation, absolute), "outcome" ("done", "refused",
// "stopped", "failed"), "status" (the exit status), "problem" (null when
// none), "unfinished" (the recorded change left to finish: "change",
// "continue" and "abort" commands; null when none is left) and
// "changedOutside" (ChangedOutsideJson of the installation after it).
Json ChangeJson(Installation& installation, Outcome outcome, int status, const std::string& problem,
                bool planLeft);

// What a stopped uninstall, restore or undo says on standard error: where
// it stopped, that the files are consistent, and the commands that finish
// the job (again first, when given, then the later mods to apply again).
// Returns 130.
struct UninstallResult;
int ReportStoppedRemoval(Installation& installation, const UninstallResult& result, const std::string& again);
// "a, b, c".
std::string Joined(const std::vector<std::string>& items);


}  // namespace tool
