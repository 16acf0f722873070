// The benchmark's child processes: a patch run and a tool run, each started
// as a user would start it and measured from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/bench_data.h"

namespace bench {

struct RunFigures {
  double seconds = 0;     // wall time of the process, start to exit
  double cpuSeconds = 0;  // its user and system time, all threads
  uint64_t peakBytes = 0; // its peak resident memory
  uint32_t done = 0;      // "Done" lines
  bool success = false;   // "Success!" was printed
};

// The benchmark started with this first argument launches one patcher run
// (see RunPatcher): main hands over to LauncherMain.
constexpr const char* LAUNCHER_ARGUMENT = "--launch-patcher";
int LauncherMain(int argc, char** argv);
// After LAUNCHER_ARGUMENT: the launcher runs 'TOOL apply PATCH --dir GAME'.
constexpr const char* TOOL_LAUNCHER_ARGUMENT = "--tool";

// Runs the patch executable in game as a user would (Enter on standard
// input), its output kept in outputFile. False with a message when it can't
// be started.
bool RunPatcher(const fs::path& patch, const fs::path& game, const fs::path& outputFile, RunFigures* figures,
                std::string* error);
// Wall time of 'linkpatch-tool apply PATCH --dir GAME' as a process (the
// tool beside the patcher), its undo file removed afterwards; false unless
// it exits 0.
bool RunApply(const fs::path& patch, const fs::path& game, double* seconds, std::string* error);
// The same through the launcher, for its wall and CPU time and peak memory
// (figures: no lines counted), and the size of the undo file it wrote
// (removed afterwards; its result in resultFile); false unless it exits 0.
bool MeasureApply(const fs::path& patch, const fs::path& game, const fs::path& resultFile, RunFigures* figures,
                  uint64_t* undoBytes, std::string* error);

}  // namespace bench
