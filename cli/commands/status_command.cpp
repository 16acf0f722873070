// linkpatch-tool status: which entries differ from stock and which installed
// mod owns each, and what changed outside the tool.
#include <cstdio>

#include "base/display_text.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "manager/mods.h"

namespace tool {
namespace {

// Compares an installation with the stock game its ledger knows and tells who changed what.
// StatusOf does the comparing; Status turns its answer into an exit status once, then prints it as
// JSON or as text. The text goes from the general to the particular and stops early where the
// details would mean nothing: with no stock installation known, or with files that aren't the ones
// the mods were put on.
const char kStatusDescription[] =
    "Says which entries of the installation in DIR (default: the current\n"
    "directory) differ from the stock game and which installed mod owns each\n"
    "(and which older mods it overwrote there), then what changed outside the\n"
    "tool: index records that no installed mod rewrote, archives longer than\n"
    "the installed mods make them. It reads only the ledger, the journals, the\n"
    "index and the archives' lengths, not the entries' bytes: a change inside\n"
    "an entry that no mod owns is not seen. The stock game is the one the first\n"
    "journal of the ledger recorded. Game files changed since the tool last\n"
    "changed them (told by their fingerprint in the ledger: a game update, a\n"
    "launcher's repair) are named first, and the rest is told under them.\n"
    "\n"
    "Exit status: 0 nothing changed outside the tool, 1 something did (or the\n"
    "game files are not those the mods were installed on), 2 bad usage or\n"
    "unreadable files.\n";

// Only reports: it opens the installation without the ChangingInstallation that the changing
// commands hold.
int Status(const Invocation& in) {
  Installation here(in.Dir(0));
  RequireGameFolder(here);
  const InstallationStatus status = StatusOf(here);
  const OutsideChange& changed = status.changedOutside;
  // Any one of the three signs gives 1: foreign files, a change outside the mods' entries, or a
  // game file changed since. Entries owned by installed mods don't count, so a modded game can
  // still give 0.
  const int code = status.foreign.empty() && status.outside.empty() && changed.files == 0 ? 0 : 1;
  if (in.Has("--json")) {
    Json document;
    document["changedOutside"] = ChangedOutsideJson(changed);
    document["stockKnown"] = status.known;
    // null when the files are the expected ones, otherwise the text saying what differs.
    document["foreign"] = status.foreign.empty() ? Json() : Json(status.foreign);
    Json entries = Json::array();
    for (const EntryStatus& e : status.entries) entries.push_back({{"entry", e.entry}, {"owner", e.owner}, {"over", e.under}});
    document["entries"] = std::move(entries);
    document["outside"] = status.outside;
    std::fputs(JsonText(document).c_str(), stdout);
    return code;
  }
  // A change from outside first; what follows is told under it.
  const std::string changedLine = ChangedOutsideLine(here, changed);
  // With a change from outside to report first, the lines after it are indented by two blanks;
  // otherwise they start at the margin.
  const char* lead = changedLine.empty() ? "" : "  ";
  if (!changedLine.empty()) std::printf("%s\n", changedLine.c_str());
  if (!status.known) {
    std::printf("%sno mods installed here: the ledger knows no stock installation to compare with\n", lead);
    return code;
  }
  if (!status.foreign.empty()) {
    // Entry owners would be misleading against other files, so the text ends here. The fixed 1
    // agrees with code, which is 1 whenever foreign isn't empty.
    std::printf("%sthe game files are not those the ledger's mods were installed on: %s\n", lead,
                DisplayText(status.foreign).c_str());
    return 1;
  }
  // Needs both lists empty: a change outside the tool alone must not be reported as stock.
  if (status.entries.empty() && status.outside.empty()) std::printf("%sas stock: no entry differs\n", lead);
  for (const EntryStatus& e : status.entries) {
    std::string over;
    // The first name opens the bracket and later ones follow a comma: B and A give " (over B, A)",
    // and an entry that covers no older mod gets nothing.
    for (const std::string& name : e.under) over += (over.empty() ? " (over " : ", ") + name;
    if (!over.empty()) over += ")";
    std::printf("%s%s: mod %s%s\n", lead, e.entry.c_str(), DisplayText(e.owner).c_str(), DisplayText(over).c_str());
  }
  for (const std::string& line : status.outside)
    std::printf("%schanged outside the tool: %s\n", lead, DisplayText(line).c_str());
  return code;
}

}  // namespace

// Takes DIR as its only operand, or none for the default folder.
const Command kStatusCommand = {
    "status",
    "which entries differ from stock, and which mod owns each",
    "[DIR] [--dir DIR] [--json]",
    kStatusDescription,
    {kDirOption, kJsonOption},
    0,
    1,
    Status,
};

}  // namespace tool
