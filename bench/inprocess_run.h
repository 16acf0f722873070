// The patch run in the benchmark's own process, through a file system that
// times every flush, so that the run can be set against the limit without
// the flushes, whose cost the shared disk makes vary widely.
#pragma once

#include <filesystem>
#include <string>

#include "bench/bench_data.h"

namespace bench {

struct InProcessFigures {
  double seconds = 0;       // RunPatch, start to end
  double flushSeconds = 0;  // of which in Flush
  uint32_t done = 0;
  bool success = false;
};

// Runs the patch with RunPatch in the installation's folder, with its record
// counts. False with a message when the run did not complete.
bool RunInProcess(const Installation& installation, const std::filesystem::path& patch, InProcessFigures* figures,
                  std::string* error);

}  // namespace bench
