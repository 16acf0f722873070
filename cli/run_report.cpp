/*
 * Turns the results of runs and of mod operations into JSON fields and process exit statuses.
 * AddRunFields joins the run's messages and entry reports with the patch's own table, which it
 * reads again from the file. The ExitStatusOf overloads share one scale, and the one for an apply
 * defers to the one for a run unless the change was declined or stopped.
 */
#include "cli/run_report.h"

#include <exception>
#include <utility>

#include "patch/payload.h"
#include "platform/file.h"

namespace tool {

const char* RunEndName(RunEnd end) {
  switch (end) {
    case RunEnd::NoPatch:
      return "noPatch";
    case RunEnd::ArchivesRefused:
      return "archivesRefused";
    case RunEnd::Failed:
      return "failed";
    case RunEnd::Completed:
      return "completed";
  }
  return "unknown";
}

// The strings are part of the JSON output, so renaming an enumerator must leave them alone. They
// can differ already: UnmatchLength is written "unmatchedLength".
const char* EntryEndingName(EntryEnding ending) {
  switch (ending) {
    case EntryEnding::Skipped:
      return "skipped";
    case EntryEnding::Done:
      return "done";
    case EntryEnding::UnmatchLength:
      return "unmatchedLength";
    case EntryEnding::UnsupportedType:
      return "unsupportedType";
    case EntryEnding::CantExpand:
      return "cantExpand";
    case EntryEnding::CantExpandMotion:
      return "cantExpandMotion";
    case EntryEnding::CantLocateMotion:
      return "cantLocateMotion";
    case EntryEnding::InvalidArchive:
      return "invalidArchive";
    case EntryEnding::CantReadPatchData:
      return "cantReadPatchData";
  }
  return "unknown";
}

void AddRunFields(Json& json, const std::wstring& patchPath, const std::string& output, const RunResult& result,
                  const std::vector<EntryReport>& entries, const std::vector<std::string>& warnings) {
  json["end"] = RunEndName(result.end);
  // ordered_json keeps its members in a vector, so setting another key may move them. This
  // reference, and reported below, must not be used after the next key is added to json.
  Json& lines = json["lines"] = Json::array();
  // A final line end adds no empty line, while an empty line inside is kept: "a\n\nb\n" gives "a",
  // "" and "b".
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  // The table, for where each entry writes; a run that got to its entries
  // read the same table.
  Payload payload;
  bool haveTable = false;
  if (!entries.empty()) {
    CFile file;
    try {
      // The table is an extra: if the file cannot be opened or read, or a call throws, the entries
      // are still reported, without archive, indexes and type.
      haveTable = file.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) &&
                  ReadPayload(file, &payload) == PayloadStatus::Ok;
    } catch (const std::exception&) {
      haveTable = false;
    }
  }
  Json& reported = json["entries"] = Json::array();
  for (const EntryReport& report : entries) {
    Json entry;
    entry["table"] = report.tablePosition;
    // The position comes from the report, so it is checked against the table before it is used as
    // an index.
    if (haveTable && report.tablePosition < payload.trailer.entryCount) {
      const PatchEntry& e = payload.entries[report.tablePosition];
      entry["archive"] = e.archive;
      entry["storedIndex"] = e.index;
      entry["position"] = static_cast<int32_t>(AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant));
      entry["type"] = e.type == PATCH_TYPE_MOTION ? "motion" : e.type == PATCH_TYPE_ENTRY ? "entry" : "unknown";
    }
    entry["ending"] = EntryEndingName(report.ending);
    entry["expanded"] = report.expanded;
    entry["bytesWritten"] = report.bytesWritten;
    reported.push_back(std::move(entry));
  }
  json["summary"] = {
      {"applied", result.done}, {"refused", result.refused}, {"skipped", result.skipped}, {"expanded", result.expanded}};
  json["warnings"] = warnings;
}

int ExitStatusOf(const RunResult& result, bool refusedArchivesFail) {
  switch (result.end) {
    case RunEnd::NoPatch:
    case RunEnd::Failed:
      return 2;
    case RunEnd::ArchivesRefused:
      return refusedArchivesFail ? 2 : 1;
    case RunEnd::Completed:
      // Skipped entries do not count against the run; one refused entry makes it 1.
      return result.refused == 0 ? 0 : 1;
  }
  return 2;
}

int ExitStatusOf(const ApplyResult& result) {
  if (result.declined) return 0;  // the caller declined the change: nothing written, nothing wrong
  // A stop takes precedence over how the run ended, and refused archives count as 2 here.
  return result.run.stopped ? 130 : ExitStatusOf(result.run, true);
}

int ExitStatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return 0;
    case Outcome::Refused: return 1;
    case Outcome::Stopped: return 130;
    case Outcome::Failed: return 2;
  }
  return 2;
}

}  // namespace tool
