// linkpatch-tool show: the trailer and entry table of a patch, with every
// entry that breaks a rule of the payload format flagged.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "archive/game_files.h"
#include "base/display_text.h"
#include "patch/patch_info.h"
#include "cli/json.h"
#include "patch/stub_counts.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

// Reads a patch file and prints what is in it, marking what breaks the format's rules. Inspect
// gathers everything into one Shown, as far as the file can be understood, and records faults as
// texts instead of stopping at the first; only a file that isn't a patch, or can't be read, is
// refused by an exception. PrintText or PrintJson then renders that Shown without going back to
// the file. Flagged is the one place that decides whether something was wrong, for the exit status
// and the JSON alike.
const char kShowDescription[] =
    "Prints the patch's trailer (format version, layout variant and the layout it\n"
    "selects, entry table offset, entry count), the record counts its patcher\n"
    "expects, and one line per entry: archive file, stored index and the entry\n"
    "position it addresses, type, data offset and length. Entries with length 0\n"
    "are marked skipped; a rule of the format that an entry breaks is flagged\n"
    "with '!' on its line. Also whether the patcher is a Windows (PE32) or a\n"
    "Linux (ELF) program and, for a patch that carries them (build and diff write\n"
    "them), its name, version, author and description, and the CRC-32 of each\n"
    "data block and of each target's contents the patch was made for; a table or\n"
    "data block that fails its CRC-32 is flagged. The patch's texts are printed\n"
    "escaped: control characters and bytes that are not UTF-8 as \\xNN, a\n"
    "backslash as \\\\ where it could start an escape, each line of the\n"
    "description on a line of its own. --json prints the same as one JSON\n"
    "document, with the texts as they are, and for input it refuses\n"
    "{\"error\": \"...\"}.\n"
    "\n"
    "Exit status: 0 nothing flagged, 1 something flagged, 2 not a patch or\n"
    "unreadable.\n";

// An unknown type still gets a name, because the entry is printed all the same; EntryProblems is
// what flags it.
const char* TypeName(uint32_t type) {
  return type == PATCH_TYPE_ENTRY ? "entry" : type == PATCH_TYPE_MOTION ? "motion" : "unknown";
}

// One row of the entry table as it will be shown. position is unsigned, but both printers cast it
// to a signed type, so a value that wrapped below zero, such as 0xFFFFFFFF, appears as -1.
// problems stays empty for a skipped entry.
struct EntryView {
  PatchEntry entry;
  uint32_t position;
  bool skipped;
  std::vector<std::string> problems;
};

// Applies each rule on its own and collects all the texts, so one entry can carry several flags: a
// motion entry of 100 bytes that runs past the end of the file gets two.
std::vector<std::string> EntryProblems(const PatchEntry& e, uint32_t layout, uint64_t fileLength) {
  std::vector<std::string> problems;
  if (e.archive >= ARCHIVE_COUNT)
    problems.push_back("archive " + std::to_string(e.archive) + " does not exist (0 to 4)");
  // The archive is tested again so that IndexShift is asked only about archives that exist.
  if (e.archive < ARCHIVE_COUNT && e.index < IndexShift(e.archive, layout))
    problems.push_back("stored index " + std::to_string(e.index) +
                       " is below the layout's shift: it addresses no entry");
  if (e.type != PATCH_TYPE_ENTRY && e.type != PATCH_TYPE_MOTION)
    problems.push_back("type " + std::to_string(e.type) + " is neither entry (0) nor motion (1)");
  // The message spells the length out, so it has to be changed together with MOTION_BLOCK_LENGTH.
  if (e.type == PATCH_TYPE_MOTION && e.dataLength != MOTION_BLOCK_LENGTH)
    problems.push_back("a motion block is 33792 bytes long");
  if (!DataBlockInFile(e, fileLength)) problems.push_back("data block reaches past the end of the file");
  return problems;
}

// The array parameter is really a pointer, so the caller must pass ARCHIVE_COUNT values; 3, 1, 4,
// 1 and 5 become "3,1,4,1,5".
std::string CountsText(const uint32_t counts[ARCHIVE_COUNT]) {
  std::string text;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) text += (k ? "," : "") + std::to_string(counts[k]);
  return text;
}

// What Inspect found out. How much is filled depends on status: unless it is Ok, entries is empty,
// infoStatus stays Absent, and there are neither counts nor a countsProblem. info is used only
// when infoStatus is Ok, and its entries then run parallel to entries here, index by index.
struct Shown {
  std::string file;
  uint64_t length = 0;
  PayloadStatus status = PayloadStatus::Ok;
  PatchTrailer trailer{};
  std::vector<std::string> problems;  // of the trailer and table
  std::vector<EntryView> entries;
  bool haveCounts = false;
  ExpectedCounts counts{};
  std::string countsProblem;
  std::string stub;  // what kind of program the patcher is
  InfoStatus infoStatus = InfoStatus::Absent;
  PatchInfo info;
};


// Compares only the start of the text, so a kind that goes on after "PE32" or "ELF" is still
// recognised. A shorter text is harmless: compare just finds it unequal.
std::string StubSystem(const std::string& kind) {
  if (kind.compare(0, 4, "PE32") == 0) return "Windows program";
  if (kind.compare(0, 3, "ELF") == 0) return "Linux program";
  return "neither a Windows (PE32) nor a Linux (ELF) program";
}

// Pads to eight digits, so 0x1a2b is shown as 00001a2b and CRCs can be compared by eye.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Works from the outside in: trailer, entry table, information block, checksums, expected counts.
// Each stage needs the ones before it, except the counts, which are tried even when the
// information block is damaged or a checksum fails.
Shown Inspect(const std::wstring& path) {
  Shown shown;
  shown.file = WideToUtf8(path);
  Payload payload;
  CFile file;
  OpenOrFail(file, path);
  shown.status = ReadPayload(file, &payload);
  shown.length = payload.fileLength;
  shown.stub = ExecutableKind(file);
  // Without a trailer there is nothing to show, so this is the one payload status that throws; a
  // bad version or table still leaves a trailer worth printing.
  if (shown.status == PayloadStatus::NoPayload)
    throw UsageError(shown.file + ": not a patch (no \"PATCHDAT\" trailer at its end)");
  shown.trailer = payload.trailer;
  if (shown.status == PayloadStatus::BadVersion)
    shown.problems.push_back("format version " + std::to_string(payload.trailer.version) + " is not supported (1)");
  if (shown.status == PayloadStatus::BadTable)
    shown.problems.push_back("the entry table reaches past the end of the file");
  // Past this point the entry table can be relied on to be there; for other states its entries are
  // not touched.
  if (shown.status != PayloadStatus::Ok) return shown;
  const uint32_t layout = payload.trailer.layoutVariant;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // Length 0 marks an entry as skipped, and the rules aren't applied to it: a zero-length entry
    // for archive 9 is listed but not flagged.
    EntryView view{e, AdjustIndex(e.archive, e.index, layout), e.dataLength == 0, {}};
    if (!view.skipped) view.problems = EntryProblems(e, layout, payload.fileLength);
    shown.entries.push_back(view);
  }
  // Absent is no fault and adds nothing to problems; only Damaged is flagged.
  shown.infoStatus = ReadPatchInfo(file, payload, &shown.info);
  if (shown.infoStatus == InfoStatus::Damaged) shown.problems.push_back("damaged patch: information block (cut, or failing its CRC-32)");
  // The checksums belong to the information block, so they are checked only when that block was
  // read whole. A failure is caught and becomes one more line, so the entries are still shown.
  if (shown.infoStatus == InfoStatus::Ok) {
    try {
      VerifyPatch(path);
    } catch (const Failure& e) {
      shown.problems.push_back(std::string(e.what()) + " (it fails its CRC-32)");
    }
  }
  try {
    shown.counts = PatchCounts(path);
    shown.haveCounts = true;
  } catch (const Failure& e) {
    // Kept apart from problems because PrintText shows it on the line of the counts; Flagged looks
    // at both.
    shown.countsProblem = e.what();
  }
  return shown;
}

// The expected counts matter here too: a patch whose entries are all in order is still flagged
// when its patcher's counts can't be read.
bool Flagged(const Shown& shown) {
  if (!shown.problems.empty() || !shown.countsProblem.empty()) return true;
  for (const EntryView& view : shown.entries)
    if (!view.problems.empty()) return true;
  return false;
}

std::string LayoutName(uint32_t layout) { return IsFirstLayout(layout) ? "first" : "second"; }

// A text of the patch information as "label: text", escaped for the
// terminal. The description may run over several lines: each of its lines
// is escaped on its own and the later ones are indented under the first, so
// that no line of it starts where a line of show's own would.
void PrintInfoText(const char* label, const std::string& text, bool lines) {
  std::string shown = std::string(label) + ": ";
  // As wide as the label with its colon and space: 13 blanks for "description: ".
  const std::string indent(shown.size(), ' ');
  for (size_t start = 0;;) {
    // Splits before escaping, since DisplayText would turn the line breaks into visible escapes.
    // For "a\nb" the first piece is "a" and start moves to 2 for "b". With lines false there is no
    // split, and a line break in a name stays on its line as an escape.
    const size_t end = lines ? text.find('\n', start) : std::string::npos;
    shown += DisplayText(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    shown += "\n" + indent;
    start = end + 1;
  }
  std::printf("%s\n", shown.c_str());
}

// After an early return from Inspect this prints the trailer, its problems and the patcher, and
// the later sections drop out because their fields are still at their defaults.
void PrintText(const Shown& s) {
  const PatchTrailer& t = s.trailer;
  std::printf("%s: %llu bytes\n", DisplayText(s.file).c_str(), static_cast<unsigned long long>(s.length));
  std::printf("trailer: version %u, layout variant %u (%s layout), entry table at %u, %u entries\n", t.version,
              t.layoutVariant, LayoutName(t.layoutVariant).c_str(), t.entryTableOffset, t.entryCount);
  for (const std::string& problem : s.problems) std::printf("  ! %s\n", DisplayText(problem).c_str());
  std::printf("patcher: %s (%s)\n", s.stub.c_str(), StubSystem(s.stub).c_str());
  if (s.infoStatus == InfoStatus::Ok) {
    const PatchInfo& i = s.info;
    // make_pair turns the labels into plain pointers, which gives the three pairs one type, as the
    // braced list requires. The second half points into s.info, so no text is copied.
    for (const auto& [label, text] : {std::make_pair("name", &i.name), std::make_pair("version", &i.version),
                                      std::make_pair("author", &i.author)})
      if (!text->empty()) PrintInfoText(label, *text, false);
    if (!i.description.empty()) PrintInfoText("description", i.description, true);
    std::printf("integrity: entry table crc %s\n", Hex(i.tableCrc).c_str());
  }
  // Neither branch runs when the counts were never looked for.
  if (s.haveCounts)
    std::printf("expected record counts: first layout %s, second layout %s\n", CountsText(s.counts.a).c_str(),
                CountsText(s.counts.b).c_str());
  else if (!s.countsProblem.empty())
    std::printf("expected record counts: ! %s\n", DisplayText(s.countsProblem).c_str());
  for (size_t n = 0; n < s.entries.size(); ++n) {
    const EntryView& v = s.entries[n];
    // The file name is asked for only when the archive exists; otherwise the bare number is
    // printed.
    const std::string file = v.entry.archive < ARCHIVE_COUNT ? GameFileName(v.entry.archive)
                                                             : "archive " + std::to_string(v.entry.archive);
    std::printf("#%zu %s index %u -> entry %d, %s, data at %u, %u bytes%s", n, file.c_str(), v.entry.index,
                static_cast<int>(v.position), TypeName(v.entry.type), v.entry.dataOffset, v.entry.dataLength,
                v.skipped ? ", skipped" : "");
    // A skipped entry shows no CRC. Indexing info.entries with n relies on both tables having the
    // same order and length.
    if (s.infoStatus == InfoStatus::Ok && !v.skipped) {
      const EntryIntegrity& e = s.info.entries[n];
      std::printf(", crc %s", Hex(e.dataCrc).c_str());
      if (e.originalKnown)
        std::printf(", made for contents of %u bytes with crc %s", e.originalSize, Hex(e.originalCrc).c_str());
    }
    // The flags go on the entry's own line, which is why the line break is printed only after
    // them.
    for (const std::string& problem : v.problems) std::printf("  ! %s", DisplayText(problem).c_str());
    std::printf("\n");
  }
}

// The same as PrintText. "problems" lists everything flagged outside the
// entries (the trailer's, the table's and the expected counts'), each entry
// its own.
void PrintJson(const Shown& s) {
  const PatchTrailer& t = s.trailer;
  // A copy, so that the problem with the counts can join the list while s stays as Inspect left
  // it.
  std::vector<std::string> problems = s.problems;
  if (!s.countsProblem.empty()) problems.push_back("expected record counts: " + s.countsProblem);
  Json json;
  json["file"] = s.file;
  json["length"] = s.length;
  json["trailer"] = {{"version", t.version},
                     {"layoutVariant", t.layoutVariant},
                     {"layout", LayoutName(t.layoutVariant)},
                     {"entryTableOffset", t.entryTableOffset},
                     {"entryCount", t.entryCount}};
  json["flagged"] = Flagged(s);
  json["problems"] = problems;
  json["patcher"] = s.stub;
  // null for both an absent and a damaged block; the damaged one can be told by its line in
  // problems.
  json["info"] = s.infoStatus != InfoStatus::Ok ? Json()
                                                : Json{{"name", s.info.name},
                                                       {"version", s.info.version},
                                                       {"author", s.info.author},
                                                       {"description", s.info.description},
                                                       {"tableCrc", s.info.tableCrc}};
  json["expectedCounts"] = !s.haveCounts ? Json()
                                         : Json{{"first", std::vector<uint32_t>(s.counts.a, s.counts.a + 5)},
                                                {"second", std::vector<uint32_t>(s.counts.b, s.counts.b + 5)}};
  if (!s.countsProblem.empty()) json["expectedCountsProblem"] = s.countsProblem;
  Json entries = Json::array();
  for (size_t n = 0; n < s.entries.size(); ++n) {
    const EntryView& v = s.entries[n];
    Json entry;
    entry["table"] = n;
    entry["archive"] = v.entry.archive;
    entry["storedIndex"] = v.entry.index;
    entry["position"] = static_cast<int32_t>(v.position);
    entry["type"] = v.entry.type;
    entry["typeName"] = TypeName(v.entry.type);
    entry["dataOffset"] = v.entry.dataOffset;
    entry["dataLength"] = v.entry.dataLength;
    entry["skipped"] = v.skipped;
    entry["problems"] = v.problems;
    if (s.infoStatus == InfoStatus::Ok) {
      const EntryIntegrity& e = s.info.entries[n];
      entry["dataCrc"] = e.dataCrc;
      // These two keys are left out, not set to null, when the original contents aren't known.
      if (e.originalKnown) {
        entry["originalSize"] = e.originalSize;
        entry["originalCrc"] = e.originalCrc;
      }
    }
    entries.push_back(std::move(entry));
  }
  json["entries"] = std::move(entries);
  std::fputs(JsonText(json).c_str(), stdout);
}

// The patch is inspected completely before anything is printed, so a refusal never follows half a
// report.
int Show(const Invocation& in) {
  const std::wstring& patch = in.operands()[0];
  const bool json = in.Has("--json");
  const Shown shown = Inspect(patch);
  json ? PrintJson(shown) : PrintText(shown);
  return Flagged(shown) ? 1 : 0;
}

}  // namespace

// Exactly one operand, which Show reads without a check.
const Command kShowCommand = {
    "show", "print a patch's trailer and entry table", "PATCH [--json]", kShowDescription, {kJsonOption}, 1, 1,
    Show,
};

}  // namespace tool
