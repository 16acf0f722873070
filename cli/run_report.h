// A patch run's outcome for --json: the run's own lines and, per entry,
// where it writes and how it ended.
#pragma once

#include <string>
#include <vector>

#include "app/patch_run.h"
#include "cli/json.h"
#include "journal/apply.h"
#include "manager/outcome.h"

namespace tool {

// Adds to the object json what check --json and apply --json both hold:
// "end" (how the run ended), "lines" (the run's messages, line by line, as
// the patch executable prints them), "entries" (one per table entry the run
// got to: its archive and entry position, how it ended, whether the run
// expanded its target and the bytes written), "summary" (the counts of
// entries applied, refused and skipped, and of targets expanded) and
// "warnings" (each warning about the patch's targets, "entry #N (...):
// already applied" or "...: made for other contents", as on standard
// error). patchPath is read for the entries' archives and positions.
void AddRunFields(Json& json, const std::wstring& patchPath, const std::string& output, const RunResult& result,
                  const std::vector<EntryReport>& entries, const std::vector<std::string>& warnings);

// The exit status of a run: 0 every entry applied, 1 an entry refused (and,
// unless refusedArchivesFail, archives refused), 2 no patch or a failure.
int ExitStatusOf(const RunResult& result, bool refusedArchivesFail);
// The exit status of an apply: the run's, refused archives failing, and 130
// for a run stopped (Ctrl-C), before its first change or part way.
int ExitStatusOf(const ApplyResult& result);
// The exit status of an operation on the installed mods: 0 done, 1 refused
// (nothing changed), 130 stopped, 2 failed part way.
int ExitStatusOf(Outcome outcome);

// "noPatch", "archivesRefused", "failed" or "completed".
const char* RunEndName(RunEnd end);
// "skipped", "done", "unmatchedLength", ...
const char* EntryEndingName(EntryEnding ending);

}  // namespace tool
