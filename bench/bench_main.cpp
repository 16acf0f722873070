// linkpatch-bench: the patcher against the machine's limits on a large
// generated installation. See the README's performance section.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "patch/payload.h"
#include "base/coding.h"
#include "archive/entry_reader.h"
#include "bench/bench_data.h"
#include "bench/chunk_bench.h"
#include "bench/extract_bench.h"
#include "bench/inprocess_run.h"
#include "bench/launch.h"
#include "bench/measure.h"
#include "io/atomic_file.h"
#include "io/file_bytes.h"
#include "base/error.h"
#include "cli/tool.h"

namespace {

using namespace bench;

// The mode flags are tested in a fixed order in Bench: chunksOnly, then extractOnly, then
// repeatedOnly. When several are given the first of these decides and the others have no effect,
// wherever they stood on the command line.
struct Options {
  bool quick = false;
  bool keep = false;  // leave the scratch data behind, for profiling
  bool repeatedOnly = false;  // only the repeated-block case
  bool chunksOnly = false;  // the in-memory chunk expansion alone
  bool extractOnly = false;  // linkpatch-tool extract against the plain program alone
  int repeats = 0;  // 0: 1 in quick mode, else 5
  unsigned threads = 0;  // threads of the chunk expansion; 0: one per core
  fs::path scratch = LINKPATCH_BENCH_SCRATCH;  // the data goes in its folder "linkpatch-bench"
  fs::path stub = LINKPATCH_BENCH_PATCHER;
};

// An option that takes a value matches only when another argument follows it, so a trailing
// "--repeat" falls through to the usage text just like an unknown word. False means the usage was
// printed, and main then exits with status 2. A repeated option overwrites its earlier value.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeated") {
      o->repeatedOnly = true;
    } else if (a == "--quick") {
      o->quick = true;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--chunks") {
      o->chunksOnly = true;
    } else if (a == "--extract") {
      o->extractOnly = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and max turns that into 1. An explicit
      // "--repeat 0" therefore means one run, not the default, and repeats stays 0 only when the
      // option is absent.
      o->repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      // Clamped before the cast, so a negative number becomes 1 rather than a huge unsigned value.
      // "--threads 0" also gives one thread; the one-per-core default needs the option left out.
      o->threads = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 1, 16));
    } else if (a == "--scratch" && i + 1 < argc) {
      o->scratch = argv[++i];
    } else if (a == "--patcher" && i + 1 < argc) {
      o->stub = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: linkpatch-bench [--quick] [--chunks] [--extract] [--repeat N] [--threads N] [--scratch DIR] [--patcher PATH] [--keep] [--repeated]\n"
                   "  --quick    a smoke run: a tenth of the records and entries, once\n"
                   "  --chunks   only the expansion of 128 KiB chunks in memory (no files)\n"
                   "  --extract  only linkpatch-tool extract of 15,000 entries against a plain program\n"
                   "  --repeat   runs of each measurement (default 5, quick 1); medians are shown\n"
                   "  --threads  threads of the chunk expansion (default one per core, at most 16)\n"
                   "  --scratch  folder for the generated data (default build/bench-scratch), removed after\n"
                   "  --keep     leave the generated data and the last patches there\n"
                   "  --repeated only the case of 8,000 entries that repeat one block\n");
      return false;
    }
  }
  // Settled after the loop so that --quick and --repeat work in either order. From here on repeats
  // is at least 1, which Measure and RepeatedBlock rely on when they take the maximum of their
  // samples.
  if (o->repeats == 0) o->repeats = o->quick ? 1 : 5;
  return true;
}

// Takes a copy because it sorts. An even count averages the middle two: {9, 1, 4, 2} sorts to 1,
// 2, 4, 9 and gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MiB(uint64_t bytes) { return bytes / 1048576.0; }

// Medians over the repeats of one patch on one installation.
struct Measured {
  uint32_t entries = 0;
  uint32_t records = 0;
  // flush is already contained in copy, so the figures without flushes subtract it and it must
  // never be added on top. inflateOne and inflateAll are the same bare zlib work on one thread and
  // on all cores.
  double run = 0, copy = 0, flush = 0, inflateOne = 0, inflateAll = 0, expand = 0, readInflateOne = 0;
  double entryBound = 0;  // the one-thread chunk times spread one entry at a time
  double runCpu = 0, limitCpu = 0;  // user and system seconds
  double inProcess = 0, inProcessFlush = 0;  // RunPatch in the benchmark, and its flushes
  double apply = 0;  // linkpatch-tool apply of the same patch, a process
  // The highest peak of the repeats, unlike the times around it, which are medians.
  double peak = 0;  // bytes
  // The figures of the final repeat alone. PrintHeadline takes counts and sizes from it, not
  // times.
  LimitFigures last;
  // The limits add copying and inflating as if one followed the other, with no credit for
  // overlapping them. A run that overlaps the two can come out below the limit, with a ratio under
  // 1.
  double LimitAll() const { return copy + inflateAll; }
  double LimitOne() const { return copy + inflateOne; }
};

// Each repeat measures the same patch four ways: the patcher as a process, linkpatch-tool apply,
// RunPatch in this process, and the bare limit. The first failure ends the measurement with its
// message in error and leaves m incomplete, so a caller may use m only after true.
bool Measure(const Installation& inst, const fs::path& patch, uint32_t entries, int repeats, Measured* m,
             std::string* error) {
  std::vector<double> run, copy, flush, one, all, bound, expand, readOne, peak, runCpu, limitCpu, inRun, inFlush,
      apply;
  for (int r = 0; r < repeats; ++r) {
    RunFigures figures;
    // Restoring comes before each of the four measurements, not once per repeat. Otherwise a later
    // one would start from archives and an index that the one before it had changed, and the times
    // could not be compared.
    if (!RestoreInstallation(inst, error) ||
        !RunPatcher(patch, inst.dir, inst.dir.parent_path() / "run-output.txt", &figures, error))
      return false;
    // A run counts only if it reported success and the full number of entries. A patcher that
    // stopped early would otherwise show up as a fast one.
    if (!figures.success || figures.done != entries) {
      *error = patch.string() + ": " + std::to_string(figures.done) + " of " + std::to_string(entries) +
               " entries done" + (figures.success ? "" : ", no Success!");
      return false;
    }
    double applySeconds = 0;
    if (!RestoreInstallation(inst, error) || !RunApply(patch, inst.dir, &applySeconds, error)) return false;
    apply.push_back(applySeconds);
    InProcessFigures in;
    if (!RestoreInstallation(inst, error) || !RunInProcess(inst, patch, &in, error)) return false;
    inRun.push_back(in.seconds);
    inFlush.push_back(in.flushSeconds);
    LimitFigures limit;
    if (!RestoreInstallation(inst, error) || !MeasureLimit(inst, patch, &limit, error)) return false;
    run.push_back(figures.seconds);
    runCpu.push_back(figures.cpuSeconds);
    // Copying plus inflating on all cores, the CPU-time counterpart of LimitAll, so that runCpu /
    // limitCpu compares the same work.
    limitCpu.push_back(limit.copyCpuSeconds + limit.inflateAllCpuSeconds);
    peak.push_back(static_cast<double>(figures.peakBytes));
    copy.push_back(limit.copySeconds);
    flush.push_back(limit.flushSeconds);
    one.push_back(limit.inflateOneSeconds);
    all.push_back(limit.inflateAllSeconds);
    bound.push_back(limit.inflateEntryBoundSeconds);
    expand.push_back(limit.expandSeconds);
    readOne.push_back(limit.readInflateOneSeconds);
    m->last = limit;
  }
  m->entries = entries;
  m->records = inst.Records();
  m->run = Median(run);
  m->apply = Median(apply);
  m->runCpu = Median(runCpu);
  m->inProcess = Median(inRun);
  m->inProcessFlush = Median(inFlush);
  m->limitCpu = Median(limitCpu);
  m->copy = Median(copy);
  m->flush = Median(flush);
  m->inflateOne = Median(one);
  m->inflateAll = Median(all);
  m->entryBound = Median(bound);
  m->expand = Median(expand);
  m->readInflateOne = Median(readOne);
  // Dereferencing is valid because the loop ran at least once: ParseOptions never leaves repeats
  // below 1.
  m->peak = *std::max_element(peak.begin(), peak.end());
  // The installation is handed back as generated, ready for the next patch. The error returns
  // above skip this, which does no harm since Bench stops at the first failure.
  return RestoreInstallation(inst, error);
}

// Ratios in the right-hand column are run divided by the line's own time, so above 1 means the
// patcher is slower than that limit. With run 1.1, copy 0.6 and inflateAll 0.4, the all-cores
// limit is 1.0 and the ratio 1.10, just meeting the goal.
void PrintHeadline(const char* what, const Measured& m, int repeats) {
  const LimitFigures& l = m.last;
  std::printf("\n%s: patch of %u entries on %u records: %u expansions (%.1f MiB in %llu chunks), %.1f MiB moved\n",
              what, m.entries, m.records, l.expansions, MiB(l.expandedBytes), static_cast<unsigned long long>(l.chunks),
              MiB(l.copiedBytes));
  std::printf("medians of %d                               seconds   run / this\n", repeats);
  std::printf("  run (linkpatch process)                    %7.3f\n", m.run);
  // This ratio goes the other way round, apply divided by run, because here the patcher itself is
  // the yardstick.
  std::printf("  linkpatch-tool apply, undo file included   %7.3f   apply / run %.2f (goal <= 1.15)\n", m.apply,
              m.apply / m.run);
  std::printf("  limit, zlib on all cores                   %7.3f   %5.2f   (goal <= 1.10)\n", m.LimitAll(),
              m.run / m.LimitAll());
  std::printf("  limit, zlib on one core                    %7.3f   %5.2f\n", m.LimitOne(), m.run / m.LimitOne());
  std::printf("  limit without the flushes, all cores       %7.3f   %5.2f\n", m.LimitAll() - m.flush,
              m.run / (m.LimitAll() - m.flush));
  // Each side loses its own flush time, measured in its own run, so how long the disk took to sync
  // drops out of the comparison. It uses the in-process run because that one reports its flushes
  // separately.
  std::printf("  RunPatch in-process less its flushes %7.3f against the limit without flushes: %5.2f\n"
              "    (in-process %.3f, of which flushing %.3f)\n",
              m.inProcess - m.inProcessFlush, (m.inProcess - m.inProcessFlush) / (m.LimitAll() - m.flush), m.inProcess,
              m.inProcessFlush);
  std::printf("    plain reads and writes, flushes incl.    %7.3f   (fdatasync %.3f)\n", m.copy, m.flush);
  std::printf("    bare zlib loop, one thread               %7.3f\n", m.inflateOne);
  // hardware_concurrency may return 0 when the count is unknown. The value is used for the labels
  // only, not for any of the times.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("    bare zlib loop, %u threads                %7.3f   (%.2f x one thread)\n", cores, m.inflateAll,
              m.inflateOne / m.inflateAll);
  std::printf("    the same chunks one entry at a time on %u threads, free hand-over %7.3f   (%.2f x one thread)\n",
              cores, m.entryBound, m.inflateOne / m.entryBound);
  std::printf("  limit, zlib one entry at a time on all cores %5.3f   %5.2f\n", m.copy + m.entryBound,
              m.run / (m.copy + m.entryBound));
  std::printf("  expansion alone: ReadEntryData, chunks on %u threads %7.3f\n", DecompressionWorkers(), m.expand);
  // Here a higher ratio is better: the pread and one-thread time divided by the time of expansion
  // alone. The last figure is the speed-up reachable when threads share the chunks of one entry at
  // a time, which caps what the first can be expected to show.
  std::printf("    against pread + the one-thread bare loop   %7.3f   %.2f x faster (goal >= 1.70; one entry at a time "
              "allows %.2f)\n",
              m.readInflateOne, m.readInflateOne / m.expand, m.inflateOne / m.entryBound);
  std::printf("  cpu time (user + system, all threads): run %.3f, limit %.3f, ratio %.2f\n", m.runCpu, m.limitCpu,
              m.runCpu / m.limitCpu);
  // The memory the run is expected to hold at once; what the peak shows beyond it is overhead.
  // Both sides become floating-point MiB before the subtraction, so a peak below this sum prints
  // as a negative number instead of wrapping around.
  const uint64_t held = l.largestStoredPlusSize + l.largestBlock;
  std::printf("  peak memory %.1f MiB; largest S + N %.1f MiB + largest block %.1f MiB = %.1f MiB; above that %.1f MiB\n",
              MiB(static_cast<uint64_t>(m.peak)), MiB(l.largestStoredPlusSize), MiB(l.largestBlock), MiB(held),
              MiB(static_cast<uint64_t>(m.peak)) - MiB(held));
}

// Times are per entry, so a cost that grows in step with the patch shows as a constant figure down
// the rows. A run of 2 s over 1000 entries prints 2.000 ms/entry.
void PrintScaling(const char* what, const Measured& m) {
  std::printf("  %-27s %6u entries %7u records: run %6.3f ms/entry, limit %6.3f, ratio %5.2f; less flushes %5.2f\n",
              what, m.entries, m.records, 1000 * m.run / m.entries, 1000 * m.LimitAll() / m.entries,
              m.run / m.LimitAll(), (m.inProcess - m.inProcessFlush) / (m.LimitAll() - m.flush));
}

// Fills inst with what RestoreInstallation and the measurements later need, so it must succeed
// before either is used. The writing time printed includes SyncInstallation, as the clock is read
// again only in the printf.
bool Generate(const fs::path& dir, uint32_t records, Installation* inst, std::string* error) {
  uint32_t counts[5];
  SplitRecords(records, counts);
  const double start = Now();
  if (!WriteInstallation(dir, counts, inst, error)) return false;
  SyncInstallation(*inst);
  // Each comparison adds 0 or 1, so this counts entries of both compressed kinds, including those
  // that carry a motion block.
  uint32_t compressed = 0;
  for (const auto& archive : inst->entries)
    for (const Placed& p : archive)
      compressed += p.plan.kind == Kind::Compressed || p.plan.kind == Kind::CompressedMotion;
  std::printf("installation of %u records: five archives and index %.2f GiB, %.1f%% compressed (written in %.0f s)\n",
              records, inst->TotalBytes() / 1073741824.0, 100.0 * compressed / records, Now() - start);
  // Output to a file or pipe is block buffered; flushing shows this line before the long
  // measurements that follow.
  std::fflush(stdout);
  return true;
}

// A patch of 8,000 entries that all write one data block of the patch over
// one plain entry of about 92,000 bytes: the patch executable's peak memory
// against apply's, and apply's undo file, which holds the entry's original
// bytes and the block once however many entries repeat it.
bool RepeatedBlock(const Options& o, const Installation& inst, std::string* error) {
  // best is the size of the entry chosen so far, and 0 means none yet. Sizes are unsigned, so each
  // distance subtracts the smaller from the larger to avoid wrapping. After 90,000 (distance
  // 2,000) an entry of 93,000 (distance 1,000) replaces it; on a tie the earlier one stays.
  // Position 0 of each archive is not considered.
  uint32_t archive = 0, position = 0, best = 0;
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t p = 1; p < inst.counts[k]; ++p) {
      const EntryPlan plan = PlanOf(k, p);
      if (plan.kind != Kind::Plain) continue;
      const uint32_t distance = plan.size > 92000 ? plan.size - 92000 : 92000 - plan.size;
      if (best == 0 || distance < (best > 92000 ? best - 92000 : 92000 - best)) {
        archive = k;
        position = p;
        best = plan.size;
      }
    }
  const fs::path patch = o.scratch / "patch-repeated.exe";
  // WritePatch first makes a valid patch of one entry. The steps below then edit its bytes, so the
  // stub, the data block and the row come from the ordinary writer.
  if (!WritePatch(o.stub, inst.counts, {Target{archive, position, PATCH_TYPE_ENTRY}}, patch, error)) return false;
  // The one entry's table row 8,000 times, all pointing at its block.
  gamegen::Bytes bytes;
  try {
    bytes = tool::ReadWholeFile(patch.wstring(), "patch");
  } catch (const Failure& e) {
    *error = e.what();
    return false;
  }
  // The trailer is the last PATCH_TRAILER_SIZE bytes of the file. Its word at offset 8 is where
  // the entry table starts, and its word at offset 12 is the number of entries.
  const size_t trailerAt = bytes.size() - PATCH_TRAILER_SIZE;
  const uint32_t tableAt = DecodeFixed32(&bytes[trailerAt + 8]);
  // Row and trailer are copied out before the resize below, which cuts both off the end of bytes.
  const gamegen::Bytes row(bytes.begin() + tableAt, bytes.begin() + tableAt + PATCH_ENTRY_SIZE);
  const gamegen::Bytes trailer(bytes.begin() + trailerAt, bytes.end());
  constexpr uint32_t kEntries = 8000;
  // Everything before the table keeps its place, so the table offset in the trailer and the block
  // position in each row stay right. Only the entry count has to be changed. The file grows by
  // 7,999 rows.
  bytes.resize(tableAt);
  for (uint32_t n = 0; n < kEntries; ++n) bytes.insert(bytes.end(), row.begin(), row.end());
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  EncodeFixed32(&bytes[bytes.size() - PATCH_TRAILER_SIZE + 12], kEntries);
  if (!tool::WriteFile(patch, bytes, error)) return false;

  std::vector<double> patcherPeak, applyPeak, patcherSeconds, applySeconds;
  uint64_t undoBytes = 0;
  for (int r = 0; r < o.repeats; ++r) {
    RunFigures run, apply;
    if (!RestoreInstallation(inst, error) ||
        !RunPatcher(patch, inst.dir, inst.dir.parent_path() / "run-output.txt", &run, error))
      return false;
    // The entry count must be the full 8,000 although the rows name one and the same entry, so a
    // patcher that merged equal rows would fail here.
    if (!run.success || run.done != kEntries) {
      *error = patch.string() + ": " + std::to_string(run.done) + " of 8000 entries done";
      return false;
    }
    if (!RestoreInstallation(inst, error) ||
        !MeasureApply(patch, inst.dir, inst.dir.parent_path() / "apply-result.txt", &apply, &undoBytes, error))
      return false;
    // Peaks are later reduced to their maximum and seconds to their median, so one run with a high
    // peak is not hidden.
    patcherPeak.push_back(static_cast<double>(run.peakBytes));
    applyPeak.push_back(static_cast<double>(apply.peakBytes));
    patcherSeconds.push_back(run.seconds);
    applySeconds.push_back(apply.seconds);
  }
  std::error_code ec;
  // A failed removal is ignored; main deletes the whole folder at the end anyway unless --keep is
  // set.
  if (!o.keep) fs::remove(patch, ec);
  const double executable = *std::max_element(patcherPeak.begin(), patcherPeak.end());
  const double applied = *std::max_element(applyPeak.begin(), applyPeak.end());
  // Apply may use three times the patcher's peak plus the size of the one target entry. A patcher
  // peak of 10 MiB and an entry of 92,000 bytes give 30 MiB + 0.09 MiB. Going over prints OVER but
  // does not make the benchmark fail.
  const double bound = 3 * executable + best;
  std::printf("\nrepeated block: %u entries on LINKDATA%u-%u (%u bytes), a %.2f MB patch:\n", kEntries, archive,
              position, best, bytes.size() / 1e6);
  std::printf("  patch executable %.3f s, peak %.1f MiB; apply %.3f s, peak %.1f MiB (bound 3 x %.1f MiB + %.2f MiB "
              "= %.1f MiB: %s), undo file %llu bytes\n",
              Median(patcherSeconds), MiB(static_cast<uint64_t>(executable)), Median(applySeconds),
              MiB(static_cast<uint64_t>(applied)), MiB(static_cast<uint64_t>(executable)), MiB(best),
              MiB(static_cast<uint64_t>(bound)), applied <= bound ? "within" : "OVER",
              static_cast<unsigned long long>(undoBytes));
  return RestoreInstallation(inst, error);
}

// Runs the chosen mode, or the full sequence: chunks in memory, both installations, three patch
// sizes, large assets, index sizes, the repeated block and extract. It stops at the first failure
// and leaves the message in error; cleaning up the scratch folder is left to main.
bool Bench(const Options& o, std::string* error) {
  if (o.chunksOnly) {
    std::printf("linkpatch-bench --chunks: %u cores, expansion on %u threads\n", std::thread::hardware_concurrency(),
                o.threads != 0 ? o.threads : DecompressionWorkers());
    // 4 * repeats + 1 is odd, so the median is a time that was really measured: 21 runs for the
    // default 5 repeats.
    if (MeasureChunkExpansion(4 * o.repeats + 1, o.threads)) return true;
    *error = "the chunk expansion failed";
    return false;
  }
  // Quick mode divides record and entry counts alike by 10, which keeps the proportion of patch to
  // installation.
  const uint32_t scale = o.quick ? 10 : 1;
  if (o.extractOnly) {
    std::printf("linkpatch-bench --extract%s: %u cores\n", o.quick ? " --quick" : "", std::thread::hardware_concurrency());
    return MeasureExtract(o.scratch / "extract", 15000 / scale, o.repeats, error);
  }
  const uint32_t bigRecords = 100000 / scale, smallRecords = 10000 / scale;
  std::error_code ec;
  fs::create_directories(o.scratch, ec);
  // 1 or 6 shifted left by 30 gives GiB in bytes; the ull keeps the shift in 64 bits, where 6 GiB
  // would not fit in 32.
  const uint64_t need = (o.quick ? 1ull : 6ull) << 30;
  // When the query itself fails, fs::space sets available to the largest value. The check then
  // lets the benchmark go on, and a full disk would show up as a write error instead.
  if (fs::space(o.scratch, ec).available < need) {
    *error = o.scratch.string() + ": less than " + std::to_string(need >> 30) + " GiB free";
    return false;
  }
  std::printf("linkpatch-bench%s: %u cores, expansion on %u threads; timings are warm-cache (data just written)\n",
              o.quick ? " --quick" : "", std::thread::hardware_concurrency(), DecompressionWorkers());
  if (!o.repeatedOnly && !MeasureChunkExpansion(o.quick ? 5 : 4 * o.repeats + 1, o.threads)) {
    *error = "the chunk expansion failed";
    return false;
  }
  std::fflush(stdout);
  Installation big, small;
  // This mode needs the small installation only, so the large one is never written.
  if (o.repeatedOnly) return Generate(o.scratch / "small", smallRecords, &small, error) && RepeatedBlock(o, small, error);
  if (!Generate(o.scratch / "big", bigRecords, &big, error) ||
      !Generate(o.scratch / "small", smallRecords, &small, error))
    return false;

  // Chosen once at the largest size; the smaller patches take the first n of the list. Each larger
  // patch thus contains the smaller ones, and the rows differ in amount of work rather than in
  // choice of entries.
  const std::vector<Target> all = ChooseTargets(big.counts, 10000 / scale);
  std::vector<Measured> scaling;
  Measured headline;
  // 100, 1,000 and 10,000 entries, or 10, 100 and 1,000 in quick mode. The largest must not exceed
  // the length of all, since the targets are copied by iterator range.
  for (uint32_t n : {100u / scale, 1000u / scale, 10000u / scale}) {
    const fs::path patch = o.scratch / ("patch-" + std::to_string(n) + ".exe");
    const std::vector<Target> targets(all.begin(), all.begin() + n);
    Measured m;
    if (!WritePatch(o.stub, big.counts, targets, patch, error) || !Measure(big, patch, n, o.repeats, &m, error))
      return false;
    if (!o.keep) fs::remove(patch, ec);
    // The middle size serves as the headline, matching the entry count of the large-asset patch
    // below so that the two reports compare.
    if (n == 1000 / scale) headline = m;
    scaling.push_back(m);
  }
  PrintHeadline("any compressed entries", headline, o.repeats);

  // The same mix, its whole compressed entries all large assets.
  const fs::path assetPatch = o.scratch / "patch-assets.exe";
  Measured assets;
  if (!WritePatch(o.stub, big.counts, ChooseTargets(big.counts, 1000 / scale, Mix::LargeAssets), assetPatch, error) ||
      !Measure(big, assetPatch, 1000 / scale, o.repeats, &assets, error))
    return false;
  if (!o.keep) fs::remove(assetPatch, ec);
  PrintHeadline("large assets", assets, o.repeats);

  // The same patch on a small and a large index: its targets lie in both.
  const uint32_t n = 1000 / scale;
  // Chosen from the small counts, so each position exists in both installations. PlanOf depends
  // only on archive and position, so the big one holds the same contents there.
  const std::vector<Target> targets = ChooseTargets(small.counts, n);
  Measured onSmall, onBig;
  const fs::path patchSmall = o.scratch / "patch-small.exe", patchBig = o.scratch / "patch-big.exe";
  // Two files are needed for the one target list because WritePatch stamps the record counts of
  // its installation into the executable.
  if (!WritePatch(o.stub, small.counts, targets, patchSmall, error) ||
      !WritePatch(o.stub, big.counts, targets, patchBig, error) ||
      !Measure(small, patchSmall, n, o.repeats, &onSmall, error) ||
      !Measure(big, patchBig, n, o.repeats, &onBig, error))
    return false;

  std::printf("\nhow the time grows with the work (medians of %d; limit with zlib on all cores; less flushes:\n"
              "RunPatch in-process less its flushes against the limit less its flushes):\n", o.repeats);
  for (const Measured& m : scaling) PrintScaling("patch size", m);
  PrintScaling("index size, same patch", onSmall);
  PrintScaling("index size, same patch", onBig);
  return RepeatedBlock(o, small, error) && MeasureExtract(o.scratch / "extract", 15000 / scale, o.repeats, error);
}

}  // namespace

// Exit status 0 means the measurements ran, 1 that one failed, and 2 that the arguments were
// wrong. A missed goal does not change the status.
int main(int argc, char** argv) {
  // Tested before ParseOptions, which has no case for this argument and would answer with the
  // usage text.
  if (argc > 1 && std::strcmp(argv[1], LAUNCHER_ARGUMENT) == 0) return LauncherMain(argc, argv);
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  std::string error;
  // Only the benchmark's own folder inside the given one is removed.
  options.scratch /= "linkpatch-bench";
  const bool ok = Bench(options, &error);
  std::error_code ec;
  // Runs after a failure too, so a broken run leaves no gigabytes behind unless --keep was given.
  // Its own errors go to ec and do not affect the exit status.
  if (!options.keep) fs::remove_all(options.scratch, ec);
  if (!ok) {
    std::fprintf(stderr, "linkpatch-bench: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
