// The table of linkpatch-tool's commands.
#include "cli/commands/commands.h"

namespace tool {

// Gathers the commands, each defined in its own source, into one list of pointers. The local
// static is built on the first call and shared by later ones.
const CommandTable& Commands() {
  static const CommandTable commands = {
      &kBuildCommand,   &kSampleCommand,    &kShowCommand,    &kIndexCommand,   &kCheckCommand,     &kApplyCommand,
      &kUndoCommand,    &kBackupCommand,    &kInstalledCommand, &kUninstallCommand, &kRestoreCommand, &kAdoptCommand,
      &kStatusCommand,  &kProfileCommand, &kReapplyCommand, &kConflictsCommand, &kListCommand,    &kExtractCommand, &kDiffCommand,
  };
  return commands;
}

}  // namespace tool
