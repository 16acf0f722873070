// linkpatch-tool: makes, inspects and applies patches for linkpatch.
#include "tools/cli/command_line.h"

int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  return tool::RunTool(tool::Args(argv + 1, argv + argc));
}
