// The ledger decoder over arbitrary bytes, their checksum stamped again so
// that the decoder's own checks are what the input reaches. A ledger it
// accepts encodes back to the same bytes, keeps every entry's spans sorted,
// disjoint and without a wrapping end, names as overwritten only earlier
// mods, and the one-walk overlap test agrees with comparing every pair.
// The seeds are real ledgers: those that apply and uninstall wrote on a
// small game (three mods, one over another's bytes, one taken out), with the
// game files' fingerprint.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "archive/motion.h"
#include "base/coding.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "patch/payload.h"
#include "cli/run_report.h"
#include "manager/ledger_format.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

// The exit status apply gives for an install: 1 when it was refused (for
// the installed mods it would overwrite, or an earlier apply of it that
// stopped part way), else the apply's.
int StatusOf(const tool::InstallResult& result) {
  return result.refused || !result.stalled.empty() ? 1 : tool::ExitStatusOf(result.apply);
}

namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The newest ledger generation in the mods folder of the installation in dir.
Bytes NewestLedger(const fs::path& dir) {
  uint64_t newest = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir / "linkpatch-mods", ec)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("ledger-", 0) == 0) newest = std::max<uint64_t>(newest, std::stoull(name.substr(7)));
  }
  return ReadFile(dir / "linkpatch-mods" / ("ledger-" + std::to_string(newest)));
}

std::vector<Bytes> MakeSeeds() {
  std::vector<Bytes> seeds;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("ledger-fuzzer-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  tool::Installation here(dir.wstring());
  const fuzzing::SmallGame& game = fuzzing::TheSmallGame();
  for (const auto& [name, bytes] : game.files) std::ofstream(dir / name, std::ios::binary).write(
      reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto patch = [&](const std::string& name, const std::vector<tool::BuildEntry>& entries) {
    Bytes bytes;
    std::string error;
    Require(tool::BuildPatch(Bytes(64, 0x90), LAYOUT_FIRST, entries, &bytes, &error), "a seed patch builds");
    tool::PatchInfo info;
    info.name = name;
    info.version = "1.0";
    Require(tool::AddPatchInfo(&bytes, info, &error), "a seed patch takes its block");
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).wstring();
  };
  const auto install = [&](const std::wstring& path, bool overwrite) {
    tool::InstallOptions options;
    options.apply.counts = game.counts;
    StringRunOutput quiet;
    options.apply.output = &quiet;
    options.overwrite = overwrite;
    Require(StatusOf(tool::InstallPatch(here, path, options)) == 0, "a seed patch installs");
    seeds.push_back(NewestLedger(dir));
  };
  install(patch("one", {{0, 1, PATCH_TYPE_ENTRY, Bytes(3000, 0x41), ""},
                        {4, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x42), ""}}), false);
  install(patch("two", {{3, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x43), ""}}), false);
  install(patch("three", {{4, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x44), ""},
                          {0, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 0x45), ""}}), true);
  const tool::Ledger ledger = tool::ReadLedger(here).ledger;
  Require(tool::Uninstall(here, ledger.entries[1].id, {}).outcome == tool::Outcome::Done, "a seed mod comes out");
  seeds.push_back(NewestLedger(dir));
  fs::remove_all(dir, ec);
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, data + size);
  if (size >= 16) EncodeFixed32(&input[size - 4], Crc32(input.data(), size - 4));
  tool::Ledger ledger;
  std::string error;
  if (!tool::DecodeLedger(input, &ledger, &error)) {
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  if (ledger.legacy) {
    // The first version: read, its patches known by CRC alone, and written
    // again as the current one.
    for (const tool::LedgerEntry& e : ledger.entries) Require(!tool::Known(e.patch), "a first-version mod has no SHA-256");
    const Bytes current = tool::EncodeLedger(ledger);
    tool::Ledger again;
    Require(tool::DecodeLedger(current, &again, &error) && !again.legacy && tool::EncodeLedger(again) == current,
            "a first-version ledger is written again as the current one");
  } else if (DecodeFixed32(&input[8]) == 2) {
    // The second version: no fingerprint, written again as the current one.
    Require(!ledger.game.taken, "a second-version ledger has no fingerprint");
    const Bytes current = tool::EncodeLedger(ledger);
    tool::Ledger again;
    Require(tool::DecodeLedger(current, &again, &error) && tool::EncodeLedger(again) == current,
            "a second-version ledger is written again as the current one");
  } else {
    Require(tool::EncodeLedger(ledger) == input, "a ledger encodes back to its bytes");
  }
  for (const tool::FileFingerprint& file : ledger.game.files)
    Require(file.chunks.size() == (file.length + tool::kFingerprintChunk - 1) / tool::kFingerprintChunk &&
                (file.present || file.length == 0),
            "a fingerprint holds one digest per chunk of its file");
  for (size_t i = 0; i < ledger.entries.size(); ++i) {
    const tool::LedgerEntry& e = ledger.entries[i];
    Require(e.id > 0 && e.id < ledger.nextId && (i == 0 || ledger.entries[i - 1].id < e.id), "ids ascend");
    for (size_t s = 0; s < e.spans.size(); ++s) {
      const tool::OwnedSpan& span = e.spans[s];
      Require(span.file <= 5 && span.length > 0 && span.offset <= UINT64_MAX - span.length, "a span fits");
      if (s > 0) Require(!tool::Overlaps(e.spans[s - 1], span), "spans are disjoint");
    }
    for (uint32_t id : e.overwrote) Require(id < e.id, "only an earlier mod is overwritten");
    // Bounded: pairs only among a few entries.
    for (size_t j = 0; j < i && j < 8; ++j) {
      bool any = false;
      for (const tool::OwnedSpan& a : e.spans)
        for (const tool::OwnedSpan& b : ledger.entries[j].spans) any = any || tool::Overlaps(a, b);
      Require(any == (tool::FirstOverlap(e.spans, ledger.entries[j].spans) != nullptr),
              "the overlap walk agrees with every pair");
    }
  }
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  static const std::vector<Bytes> seeds = MakeSeeds();
  return seeds;
}
