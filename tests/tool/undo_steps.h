// The undo command's steps for the tests: the installation in the current
// directory held through the file system in force, the restore checked and,
// unless the check refused or only a check was asked for, written.
#pragma once

#include <string>
#include <vector>

#include "platform/file.h"
#include "journal/held_files.h"
#include "journal/undo_restore.h"

namespace testing_support {

// True when the check passed (and, unless checkOnly, the files were
// restored); *problem holds the refusal's reason.
inline bool RestoreUndo(const tool::UndoData& undo, bool force, std::string* problem,
                        const std::vector<tool::NamedUndo>& others = {}, bool checkOnly = false) {
  tool::HeldInstallation held(platform::CurrentFileSystem());
  const tool::RestorePlan plan = tool::CheckRestore(held, undo, force, others);
  *problem = plan.problem;
  if (!checkOnly) tool::WriteRestore(held, plan);
  return !plan.refused;
}

}  // namespace testing_support
