// linkpatch-tool: makes, inspects and applies patches for linkpatch.
#include "cli/commands/commands.h"

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  return tool::RunTool(tool::Commands(), tool::Args(argv + 1, argv + argc));
}
