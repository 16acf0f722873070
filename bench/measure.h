// What the benchmark measures a patch run against: the limit for the same
// work done with plain file operations and bare zlib loops; the clocks. The
// run itself is a child process (launch.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/bench_data.h"

namespace bench {

// Seconds on a monotonic clock.
double Now();
// User and system seconds of this process so far, all threads.
double CpuNow();


// Brings the installation's files to disk, so that the writeback of the
// generated data does not fall into the measurements.
void SyncInstallation(const Installation& installation);

struct LimitFigures {
  // The run's file work with plain reads and writes: every expansion's stored
  // bytes read, its copy and fills appended, the archive flushed, the record
  // written and the index flushed; every data block read from the patch and
  // written into its archive; the five archives flushed at the end.
  double copySeconds = 0;
  double flushSeconds = 0;  // the part of copySeconds spent flushing
  double copyCpuSeconds = 0;  // user and system time of the same
  // The chunks of the expanded entries decompressed in a bare zlib loop, in
  // memory, on one thread and spread over all cores.
  double inflateOneSeconds = 0;
  double inflateAllSeconds = 0;
  double inflateAllCpuSeconds = 0;  // user and system time, all threads
  // The one-thread loop's chunk times spread over all cores one entry at a
  // time with no cost for handing them over: the best that expanding one
  // entry after the other can do with these chunks.
  double inflateEntryBoundSeconds = 0;
  // The same entries read and decompressed as the run does it
  // (ReadEntryData, chunks on all cores, one entry after the other), and
  // read with pread and decompressed by the one-thread bare loop.
  double expandSeconds = 0;
  double readInflateOneSeconds = 0;
  uint32_t expansions = 0;
  uint64_t expandedBytes = 0;   // sum of N
  uint64_t chunks = 0;
  uint64_t copiedBytes = 0;     // bytes read plus bytes written
  uint64_t largestStoredPlusSize = 0;  // S + N of the largest expansion
  uint64_t largestBlock = 0;
};

// Measures the limit for the patch on the installation, which must be as
// written (RestoreInstallation); leaves it changed as a run would.
bool MeasureLimit(const Installation& installation, const fs::path& patch, LimitFigures* figures,
                  std::string* error);

}  // namespace bench
