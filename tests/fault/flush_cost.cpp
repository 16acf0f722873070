// What the durability flushes cost: a patch of 200 expansions (each followed
// by a whole-entry write) run on the real disk with the flushes and with
// every flush skipped, alternately, in a temporary folder (TMPDIR decides
// which disk). Prints the median times. A measurement, not a test.
//
//   flush_cost [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/patch_run.h"
#include "patch/payload.h"
#include "tests/fault/fault_fixture.h"

namespace {

using fault::Bytes;

constexpr uint32_t kExpansions = 200;

// The native file system with Flush doing nothing.
class NoFlushHandle final : public platform::ForwardingHandle {
 public:
  using ForwardingHandle::ForwardingHandle;
  bool Flush(std::string*) override { return true; }
};

class NoFlushFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override {
    std::unique_ptr<platform::FileHandle> base = platform::NativeFileSystem().Open(path, flags, reason);
    return base ? std::unique_ptr<platform::FileHandle>(new NoFlushHandle(std::move(base))) : nullptr;
  }
};

// 200 compressed entries of 16 KiB in archive 0 (behind its plain entry 0),
// one plain entry in each other archive; the patch rewrites every one of
// the 200, so each is expanded first.
fault::FaultGame ExpansionGame() {
  fault::FaultGame game;
  game.installation.archives[0].push_back(gamegen::PlainEntry(gamegen::MakeContents(4096, 0)));
  for (uint32_t p = 1; p <= kExpansions; ++p) {
    const Bytes contents = gamegen::MakeContents(16384, p);
    game.installation.archives[0].push_back(gamegen::CompressedEntry(contents));
    game.patchEntries.push_back({0, p, PATCH_TYPE_ENTRY, gamegen::MakeContents(16384, 1000 + p), ""});
  }
  for (uint32_t k = 1; k < 5; ++k) game.installation.archives[k].push_back(gamegen::PlainEntry(Bytes(100, 1)));
  for (uint32_t k = 0; k < 5; ++k)
    game.counts.a[k] = game.counts.b[k] = static_cast<uint32_t>(game.installation.archives[k].size());
  std::string error;
  if (!tool::BuildPatch(Bytes(64, 0x90), LAYOUT_FIRST, game.patchEntries, &game.patch, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return game;
}

double RunOnce(const fault::FaultGame& game, bool flushes) {
  testing_support::TempDir dir;
  fault::WriteGame(dir.path(), game);
  NoFlushFileSystem noFlush;
  if (!flushes) platform::SetFileSystem(&noFlush);
  const auto start = std::chrono::steady_clock::now();
  const fault::RunRecord run = fault::RunIn(dir.path(), game);
  const auto stop = std::chrono::steady_clock::now();
  platform::SetFileSystem(nullptr);
  if (run.result.expanded != kExpansions || run.result.done != kExpansions) {
    std::fprintf(stderr, "the patch did not run through:\n%s", run.output.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const fault::FaultGame game = ExpansionGame();
  std::vector<double> with, without;
  for (int n = 0; n < runs; ++n) {
    with.push_back(RunOnce(game, true));
    without.push_back(RunOnce(game, false));
  }
  const double a = Median(with), b = Median(without);
  std::printf("%u expansions, %d runs each: with flushes %.1f ms, without %.1f ms; the %u flushes cost %.1f ms "
              "(%.2f ms per expansion)\n",
              kExpansions, runs, a, b, 2 * kExpansions + 5, a - b, (a - b) / kExpansions);
  return 0;
}
