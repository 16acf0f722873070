// Installing and uninstalling with the ledger, stopped after each write to a
// game file, with and without losing the writes that were never flushed:
// the ledger reads afterwards, and uninstalling what it lists (newest first)
// puts the game back to stock byte for byte. (The ledger and the journals
// are written beside, flushed and renamed: a crash leaves each whole or
// absent.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

#include "archive/motion.h"
#include "patch/patch_builder.h"
#include "patch/payload.h"
#include "platform/file.h"
#include "testdata/gamegen.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"
#include "cli/run_report.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"

namespace {

// The exit status apply gives for an install: 1 when it was refused (for
// the installed mods it would overwrite, or an earlier apply of it that
// stopped part way), else the apply's.
int StatusOf(const tool::InstallResult& result) {
  return result.refused || !result.stalled.empty() ? 1 : tool::ExitStatusOf(result.apply);
}

using gamegen::Bytes;
using testing_support::FaultFileSystem;
using testing_support::FaultMode;
using testing_support::FileOp;
namespace fs = std::filesystem;

const ExpectedCounts kCounts = {{16, 12, 10, 8, 6}, {18, 14, 11, 8, 7}};
const char* const kGameFiles[] = {"LINKDATA0.BIN", "LINKDATA1.BIN", "LINKDATA2.BIN",
                                  "LINKDATA3.BIN", "LINKDATA4.BIN", "LINKDATA.idx"};

bool IsGameFile(const std::wstring& path) { return fs::path(path).filename().wstring().rfind(L"LINKDATA", 0) == 0; }

class LedgerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = fs::current_path();
    fs::current_path(m_dir.path());
    Reset();
    m_stock = Snapshot();
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    fs::current_path(m_before);
    std::cout << "ledger crash points simulated: " << m_crashes << "\n";
  }
  void Reset() {
    std::error_code ec;
    fs::remove_all(m_dir.path() / "linkpatch-mods", ec);
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), m_installation, &error)) << error;
  }
  // The installation in the current directory, through the file system in
  // force now (the fault-injecting one, while a crash point is armed); made
  // anew at each call.
  tool::Installation& InForce() {
    m_inForce.reset(new tool::Installation(std::wstring(), platform::CurrentFileSystem()));
    return *m_inForce;
  }
  std::vector<Bytes> Snapshot() const {
    std::vector<Bytes> files;
    for (const char* name : kGameFiles) files.push_back(testing_support::ReadBytes(m_dir.path() / name));
    return files;
  }
  tool::BuildEntry Whole(uint32_t k, uint32_t p, uint8_t fill) const {
    const gamegen::Entry& e = m_installation.archives[k][p];
    return tool::BuildEntry{k, p, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), fill), ""};
  }
  std::wstring Patch(const std::string& name, const std::vector<tool::BuildEntry>& entries) {
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(Bytes(4096, 0x90), LAYOUT_FIRST, entries, &patch, &error)) << error;
    testing_support::WriteBytes(m_patches.path() / name, patch);
    return (m_patches.path() / name).wstring();
  }
  int Install(const std::wstring& patch) {
    tool::InstallOptions options;
    options.apply.counts = kCounts;
    StringRunOutput quiet;
    options.apply.output = &quiet;
    return StatusOf(tool::InstallPatch(InForce(), patch, options));
  }
  tool::Outcome Uninstall(const std::string& name, std::string* problem = nullptr) {
    tool::UninstallOptions options;
    options.counts = &kCounts;
    const tool::UninstallResult result = tool::UninstallNamed(InForce(), Utf8ToWide(name), options);
    if (problem != nullptr) *problem = result.problem;
    return result.outcome;
  }
  // Every mod the ledger lists, taken out newest first: back to stock.
  void Finish() {
    for (int guard = 0; guard < 4; ++guard) {
      std::string newest;
      for (const tool::LedgerEntry& e : tool::ReadLedger(InForce()).ledger.entries)
        if (e.state != tool::LedgerState::Removed) newest = e.name;
      if (newest.empty()) break;
      std::string problem;
      ASSERT_EQ(Uninstall(newest, &problem), tool::Outcome::Done) << problem;
    }
    EXPECT_TRUE(Snapshot() == m_stock);
  }

  testing_support::TempDir m_dir;
  testing_support::TempDir m_patches;
  std::unique_ptr<tool::Installation> m_inForce;
  fs::path m_before;
  gamegen::Installation m_installation = gamegen::SampleInstallation(kCounts.a);
  std::vector<Bytes> m_stock;
  uint64_t m_crashes = 0;
};

TEST_F(LedgerCrashTest, EveryCrashPointOfApplyAndUninstallIsFinished) {
  const std::wstring a = Patch("a.exe", {Whole(1, 1, 1), Whole(0, 4, 1), Whole(3, 1, 1)});
  const std::wstring b = Patch("b.exe", {Whole(1, 5, 2), Whole(2, 4, 2), Whole(0, 1, 2)});
  const struct {
    const char* what;
    std::function<void()> before;  // the mods in place
    std::function<void()> step;    // the step crashed
  } steps[] = {
      {"apply b after a", [&] { ASSERT_EQ(Install(a), 0); }, [&] { Install(b); }},
      {"uninstall b", [&] { ASSERT_EQ(Install(a), 0); ASSERT_EQ(Install(b), 0); }, [&] { Uninstall("b.exe"); }},
      {"uninstall a under b", [&] { ASSERT_EQ(Install(a), 0); ASSERT_EQ(Install(b), 0); }, [&] { Uninstall("a.exe"); }},
  };
  for (const auto& step : steps) {
    Reset();
    step.before();
    FaultFileSystem counting;
    counting.Watch(IsGameFile);
    {
      platform::ScopedFileSystem installed(counting);
      step.step();
    }
    const uint64_t writes = counting.Count(FileOp::Write);
    ASSERT_GT(writes, 2u) << step.what;
    for (const bool powerLoss : {false, true})
      for (uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE(std::string(step.what) + (powerLoss ? ", power loss" : ", killed") + " after write " +
                     std::to_string(k) + " of " + std::to_string(writes));
        Reset();
        step.before();
        FaultFileSystem fs;
        fs.Watch(IsGameFile);
        if (powerLoss) fs.TrackUnflushed();
        fs.Inject(FileOp::Write, k, FaultMode::Crash);
        bool crashed = false;
        {
          platform::ScopedFileSystem installed(fs);
          try {
            step.step();
          } catch (const testing_support::SimulatedCrash&) {
            crashed = true;
          }
        }
        ++m_crashes;
        EXPECT_TRUE(crashed);
        EXPECT_EQ(fs.Opened(), fs.Closed());
        if (powerLoss) fs.DropUnflushed();
        ASSERT_NO_THROW(tool::ReadLedger(InForce()));
        Finish();
      }
  }
}

}  // namespace
