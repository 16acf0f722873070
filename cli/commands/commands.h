// The commands of linkpatch-tool, one source each, and their table.
#pragma once

#include "cli/command_line.h"

namespace tool {

extern const Command kBuildCommand;
extern const Command kSampleCommand;
extern const Command kShowCommand;
extern const Command kIndexCommand;
extern const Command kCheckCommand;
extern const Command kApplyCommand;
extern const Command kUndoCommand;
extern const Command kBackupCommand;
extern const Command kInstalledCommand;
extern const Command kUninstallCommand;
extern const Command kRestoreCommand;
extern const Command kAdoptCommand;
extern const Command kStatusCommand;
extern const Command kProfileCommand;
extern const Command kReapplyCommand;
extern const Command kConflictsCommand;
extern const Command kListCommand;
extern const Command kExtractCommand;
extern const Command kDiffCommand;

// Every command of the tool, in the order --help lists them.
const CommandTable& Commands();

}  // namespace tool
