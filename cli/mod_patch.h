// What build --from and diff share above the plan of their entries: the
// options that give a patch its texts, and writing the patch they plan.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "patch/patch_info.h"
#include "cli/command_line.h"
#include "install/mod_files.h"
#include "io/atomic_file.h"

namespace tool {

// options followed by --name, --version, --author and --description TEXT.
std::vector<Option> WithInfoOptions(std::vector<Option> options);
// The texts those options gave; UsageError naming the option for one that
// is not UTF-8 or holds a control character (see InfoTextFault).
PatchInfo InfoFrom(const Invocation& in);

// How build --from and diff make their patch.
struct ModPatchOrder {
  std::filesystem::path output;
  std::filesystem::path stub;  // empty: the patcher beside this tool
  bool layoutGiven = false;
  uint32_t layout = 0;         // when not given: the layout whose counts match `against`, else the first
  std::wstring against;        // the installation the patch is for: its record counts are stamped
  PatchInfo info;              // the texts
  Existing existing = Existing::Refuse;  // what a file at output is to the patch (--force: replaced)
  bool json = false;           // print a JSON document in place of the line (--json)
};
// Writes the patch (a file that exists is replaced only as order says);
// prints one line, or the JSON document.
int MakeModPatch(const ModPatchOrder& order, const ModPlan& plan);

}  // namespace tool
