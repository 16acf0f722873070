// The ledger tests' fixture: a sample installation in a folder of its own
// (the current directory while a test runs), patches built beside it, and
// the installation's mods installed, uninstalled and compared through the
// library, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/patch_run.h"
#include "archive/motion.h"
#include "base/coding.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "patch/payload.h"
#include "patch/stub_counts.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/sha256.h"
#include "testdata/gamegen.h"
#include "tests/support/test_support.h"
#include "tests/tool/undo_steps.h"
#include "cli/run_report.h"
#include "cli/commands/commands.h"
#include "cli/command_line.h"
#include "cli/tool.h"
#include "install/game_entries.h"
#include "journal/held_files.h"
#include "journal/undo_format.h"
#include "journal/undo_plan.h"
#include "manager/ledger_format.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"
#include "manager/plan.h"
#include "manager/profiles.h"

namespace {


// A patch id of one repeated byte, for files that only need ids to differ.
inline tool::PatchId IdOf(uint8_t b) {
  tool::PatchId id{};
  id.fill(b);
  return id;
}

// The exit status apply gives for an install: 1 when it was refused (for
// the installed mods it would overwrite, or an earlier apply of it that
// stopped part way), else the apply's.
inline int StatusOf(const tool::InstallResult& result) {
  return result.refused || !result.stalled.empty() ? 1 : tool::ExitStatusOf(result.apply);
}

const ExpectedCounts kCounts = {{16, 12, 10, 8, 6}, {18, 14, 11, 8, 7}};
using gamegen::Bytes;
namespace fs = std::filesystem;

const char* const kGameFiles[] = {"LINKDATA0.BIN", "LINKDATA1.BIN", "LINKDATA2.BIN",
                                  "LINKDATA3.BIN", "LINKDATA4.BIN", "LINKDATA.idx"};

// A kill -9 at a chosen moment: nothing of the program catches it.
struct Killed {};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = fs::current_path();
    fs::current_path(m_dir.path());
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), m_installation, &error)) << error;
    m_stock = Snapshot();
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    fs::current_path(m_before);
  }

  tool::Installation& Here() const { return m_here; }

  std::vector<Bytes> Snapshot() const {
    std::vector<Bytes> files;
    for (const char* name : kGameFiles) files.push_back(testing_support::ReadBytes(m_dir / name));
    return files;
  }
  void Reset() {
    for (size_t f = 0; f < 6; ++f) testing_support::WriteBytes(m_dir / kGameFiles[f], m_stock[f]);
    fs::remove_all(m_dir / "linkpatch-mods");
  }

  tool::BuildEntry Whole(uint32_t k, uint32_t p, uint8_t fill) const {
    const gamegen::Entry& e = m_installation.archives[k][p];
    return tool::BuildEntry{k, p, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), fill), ""};
  }
  static tool::BuildEntry Motion(uint32_t k, uint32_t p, uint8_t fill) {
    return tool::BuildEntry{k, p, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, fill), ""};
  }
  // A patch with an information block (name and version) in the test's
  // folder beside the game. Its stub holds the counts block, so that the
  // tool's own process applies it too.
  std::wstring Patch(const std::string& name, const std::vector<tool::BuildEntry>& entries) {
    Bytes stub(4096, 0x90);
    std::copy(std::begin(tool::g_countsMarker), std::end(tool::g_countsMarker), stub.begin() + 64);
    tool::EncodeCounts(kCounts, stub.data() + 64);
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(stub, LAYOUT_FIRST, entries, &patch, &error)) << error;
    tool::PatchInfo info;
    info.name = name;
    info.version = "1.0";
    EXPECT_TRUE(tool::AddPatchInfo(&patch, info, &error)) << error;
    testing_support::WriteBytes(m_patches.path() / (name + ".exe"), patch);
    return (m_patches.path() / (name + ".exe")).wstring();
  }

  // A patch, version 2.0, that records the contents each of its targets
  // holds now.
  std::wstring MadeFor(const std::string& name, const std::vector<tool::BuildEntry>& entries) {
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(Bytes(4096, 0x90), LAYOUT_FIRST, entries, &patch, &error)) << error;
    tool::PatchInfo info;
    info.name = name;
    info.version = "2.0";
    tool::GameEntries game{std::wstring()};
    for (const tool::BuildEntry& e : entries) {
      ByteVector contents;
      EXPECT_TRUE(game.ReadPlain(e.archive, e.position, &contents));
      tool::EntryIntegrity made;
      made.originalKnown = true;
      made.originalSize = static_cast<uint32_t>(contents.size());
      made.originalCrc = Crc32(contents.data(), contents.size());
      info.entries.push_back(made);
    }
    EXPECT_TRUE(tool::AddPatchInfo(&patch, info, &error)) << error;
    testing_support::WriteBytes(m_patches.path() / (name + ".exe"), patch);
    return (m_patches.path() / (name + ".exe")).wstring();
  }

  tool::InstallResult Install(const std::wstring& patch, bool overwrite = false,
                              std::function<void()> onWrite = nullptr) {
    tool::InstallOptions options;
    options.apply.counts = kCounts;
    options.apply.output = &m_output;
    options.apply.onMoment = onWrite;
    options.overwrite = overwrite;
    options.onLedgerWrite = onWrite;
    return tool::InstallPatch(Here(), patch, options);
  }
  tool::Outcome Uninstall(const std::string& name, bool withLater = false, std::string* problem = nullptr,
                std::function<void()> onWrite = nullptr) {
    tool::UninstallOptions options;
    options.withLater = withLater;
    options.onMoment = onWrite;
    options.counts = &kCounts;
    const tool::UninstallResult result = tool::UninstallNamed(Here(), Utf8ToWide(name), options);
    if (problem != nullptr) *problem = result.problem;
    return result.outcome;
  }
  std::vector<std::string> InstalledNames() const {
    std::vector<std::string> names;
    for (const tool::LedgerEntry& e : tool::ReadLedger(Here()).ledger.entries)
      if (e.state != tool::LedgerState::Removed) names.push_back(e.name);
    return names;
  }
  // Profile "one" (a and b, a over a compressed entry) saved, then profile
  // "two" (d alone) installed and saved; the files of each.
  void SaveProfilesOneAndTwo(std::vector<Bytes>* one, std::vector<Bytes>* two) {
    ASSERT_TRUE(m_installation.archives[0][1].compressed);
    const std::wstring a = Patch("a", {Whole(0, 1, 1), Whole(1, 1, 1)});
    const std::wstring b = Patch("b", {Whole(1, 5, 2), Motion(3, 3, 2)});
    const std::wstring d = Patch("d", {Whole(2, 4, 4), Whole(0, 4, 4)});
    ASSERT_EQ(StatusOf(Install(a)), 0);
    ASSERT_EQ(StatusOf(Install(b)), 0);
    *one = Snapshot();
    tool::SaveProfile(Here(), "one");
    ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
    ASSERT_EQ(StatusOf(Install(d)), 0);
    *two = Snapshot();
    tool::SaveProfile(Here(), "two");
  }
  size_t Journals() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(m_dir / "linkpatch-mods", ec))
      n += item.path().extension() == ".undo";
    return n;
  }

  // The game files and the mods folder, kept aside in to and put back: one
  // state tried two ways.
  void Keep(const fs::path& to) const {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const char* name : kGameFiles) fs::copy_file(m_dir / name, to / name);
    if (fs::exists(m_dir / "linkpatch-mods"))
      fs::copy(m_dir / "linkpatch-mods", to / "linkpatch-mods", fs::copy_options::recursive);
  }
  void Bring(const fs::path& from) {
    fs::remove_all(m_dir / "linkpatch-mods");
    for (const char* name : kGameFiles) {
      fs::remove(m_dir / name);
      fs::copy_file(from / name, m_dir / name);
    }
    if (fs::exists(from / "linkpatch-mods"))
      fs::copy(from / "linkpatch-mods", m_dir / "linkpatch-mods", fs::copy_options::recursive);
  }
  // The installed mods by name and ledger number, in order.
  std::vector<std::pair<std::string, uint32_t>> Numbered() const {
    std::vector<std::pair<std::string, uint32_t>> mods;
    for (const tool::LedgerEntry& e : tool::ReadLedger(Here()).ledger.entries)
      if (e.state != tool::LedgerState::Removed) mods.emplace_back(e.name, e.id);
    return mods;
  }
  bool PlanLeft() const {
    tool::Plan plan;
    return tool::ReadPlan(Here(), &plan);
  }
  // The game files byte for byte as files; each that differs is named with
  // its length and its first byte that differs.
  void ExpectFiles(const std::vector<Bytes>& files, const char* what) const {
    const auto now = Snapshot();
    for (size_t f = 0; f < files.size(); ++f) {
      if (now[f] == files[f]) continue;
      size_t d = 0;
      while (d < std::min(now[f].size(), files[f].size()) && now[f][d] == files[f][d]) ++d;
      ADD_FAILURE() << what << ": " << kGameFiles[f] << " is " << now[f].size() << " bytes, not " << files[f].size()
                    << ", and differs from byte " << d;
    }
  }

  // A change of several steps cut short (killed or stopped) in the state
  // the files and the mods folder are in now: continued, it ends as done
  // (files byte for byte, the mods in order, those it kept or put back
  // under their numbers); aborted instead,
  // from the same state, as begun. A cut before the plan was recorded
  // changed nothing.
  // Taken back, no file but those changed from outside before the change
  // began (outsideBegun: bit f) is told as changed outside. (Those may not
  // be: what differs inside the chunks the mods own is taken for the cut
  // run's own writes.)
  void ContinueAndAbortEnd(const std::vector<Bytes>& begun, const std::vector<std::pair<std::string, uint32_t>>& before,
                           const std::vector<Bytes>& done, const std::vector<std::pair<std::string, uint32_t>>& after,
                           uint32_t outsideBegun = 0) {
    tool::ProfileUseOptions options;
    options.counts = &kCounts;
    if (!PlanLeft()) {
      EXPECT_TRUE(Snapshot() == begun || Snapshot() == done) << "no plan left, and the files are neither";
      return;
    }
    const fs::path kept = m_patches.path() / "kept";
    Keep(kept);
    // Finished and taken back as the next process does: an installation of
    // its own, knowing nothing of what the cut one wrote. What the cut
    // change wrote is never taken for a change from outside.
    tool::Installation continuing(m_dir.path().wstring());
    const tool::PlanResult continued = tool::ContinuePlan(continuing, options);
    EXPECT_EQ(continued.outcome, tool::Outcome::Done) << continued.problem;
    ExpectFiles(done, "continued");
    EXPECT_EQ(tool::ReadLedger(continuing).ledger.game.outside, 0u) << "continued";
    // The mods it kept or put back keep their numbers; a mod new to the
    // installation gets the next free one, whichever that is by then.
    const auto continuedMods = Numbered();
    ASSERT_EQ(continuedMods.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(continuedMods[i].first, after[i].first) << "continued";
      if (std::find(before.begin(), before.end(), after[i]) != before.end()) {
        EXPECT_EQ(continuedMods[i].second, after[i].second) << "continued: " << after[i].first;
      }
    }
    EXPECT_FALSE(PlanLeft());
    Bring(kept);
    tool::Installation aborting(m_dir.path().wstring());
    const tool::PlanResult aborted = tool::AbortPlan(aborting, options);
    EXPECT_EQ(aborted.outcome, tool::Outcome::Done) << aborted.problem;
    ExpectFiles(begun, "aborted");
    EXPECT_EQ(tool::ReadLedger(aborting).ledger.game.outside & ~outsideBegun, 0u) << "aborted";
    EXPECT_EQ(Numbered(), before) << "aborted";
    EXPECT_FALSE(PlanLeft());
  }

  testing_support::TempDir m_dir;
  mutable tool::Installation m_here{m_dir.path().wstring()};
  testing_support::TempDir m_patches;
  fs::path m_before;
  gamegen::Installation m_installation = gamegen::SampleInstallation(kCounts.a);
  std::vector<Bytes> m_stock;
  StringRunOutput m_output;
};

}  // namespace
