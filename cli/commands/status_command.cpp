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

const char kStatusDescription[] =
    "Says which entries of the installation in DIR (default: the current\n"
    "directory) differ from the stock game and which installed mod owns each\n"
    "(and which older mods it overwrote there), then what changed outside the\n"
    "tool: index records that no installed mod rewrote, archives longer than\n"
    "the installed mods make them. It reads only the ledger, the journals, the\n"
    "index and the archives' lengths, not the entries' bytes: a change inside\n"
    "an entry that no mod owns is not seen. The stock game is the one the first\n"
    "journal of the ledger recorded.\n"
    "\n"
    "Exit status: 0 nothing changed outside the tool, 1 something did (or the\n"
    "game files are not those the mods were installed on), 2 bad usage or\n"
    "unreadable files.\n";

int Status(const Invocation& in) {
  Installation here(in.Dir(0));
  RequireGameFolder(here);
  const InstallationStatus status = StatusOf(here);
  const int code = status.foreign.empty() && status.outside.empty() ? 0 : 1;
  if (in.Has("--json")) {
    Json document;
    document["stockKnown"] = status.known;
    document["foreign"] = status.foreign.empty() ? Json() : Json(status.foreign);
    Json entries = Json::array();
    for (const EntryStatus& e : status.entries) entries.push_back({{"entry", e.entry}, {"owner", e.owner}, {"over", e.under}});
    document["entries"] = std::move(entries);
    document["outside"] = status.outside;
    std::fputs(JsonText(document).c_str(), stdout);
    return code;
  }
  if (!status.known) {
    std::printf("no mods installed here: the ledger knows no stock installation to compare with\n");
    return 0;
  }
  if (!status.foreign.empty()) {
    std::printf("the game files are not those the ledger's mods were installed on: %s\n",
                DisplayText(status.foreign).c_str());
    return 1;
  }
  if (status.entries.empty() && status.outside.empty()) std::printf("as stock: no entry differs\n");
  for (const EntryStatus& e : status.entries) {
    std::string over;
    for (const std::string& name : e.under) over += (over.empty() ? " (over " : ", ") + name;
    if (!over.empty()) over += ")";
    std::printf("%s: mod %s%s\n", e.entry.c_str(), DisplayText(e.owner).c_str(), DisplayText(over).c_str());
  }
  for (const std::string& line : status.outside)
    std::printf("changed outside the tool: %s\n", DisplayText(line).c_str());
  return code;
}

}  // namespace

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
