// The ledger in-process: its decoder against damaged and edited files (the
// checksum stamped again), its generations, and the mods it records on a
// sample installation: installed, listed, refused over each other,
// uninstalled in every order the bytes allow, with --with-later, restored to
// stock byte for byte, and after a crash at every write of apply and
// uninstall, finished.
#include "tests/tool/ledger_fixture.h"

namespace {

// Three mods: a and b share no byte; c writes over a's entry. c is refused
// over a, then allowed with --overwrite; every order the ledger allows takes
// all three out back to stock byte for byte, and an order it forbids is
// refused with nothing changed, naming the later mod.
TEST_F(LedgerTest, ThreeModsComeOutInEveryAllowedOrder) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)});
  const std::wstring b = Patch("b", {Whole(1, 5, 2), Whole(2, 4, 2)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3)});
  const std::vector<std::vector<std::string>> orders = {{"c", "a", "b"}, {"c", "b", "a"}, {"b", "c", "a"},
                                                        {"a", "c", "b"}, {"a", "b", "c"}, {"b", "a", "c"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0] + order[1] + order[2]);
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
    ASSERT_EQ(StatusOf(Install(b)), 0);
    const auto before = Snapshot();
    const tool::InstallResult refused = Install(c);
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(StatusOf(refused), 1);
    ASSERT_EQ(refused.conflicts.size(), 1u);
    EXPECT_EQ(refused.conflicts[0], "#1 a 1.0: LINKDATA1-1");
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_EQ(Journals(), 2u);
    ASSERT_EQ(StatusOf(Install(c, true)), 0);
    EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"a", "b", "c"}));
    for (const std::string& name : order) {
      std::string problem;
      const auto now = Snapshot();
      const std::vector<std::string> in = InstalledNames();
      if (name == "a" && std::find(in.begin(), in.end(), "c") != in.end()) {
        // c overwrote a: a comes out only after it, or with it taken out
        // first and applied again afterwards.
        EXPECT_EQ(Uninstall("a", false, &problem), tool::Outcome::Refused);
        EXPECT_NE(problem.find("c 1.0, installed after it, changed the same bytes"), std::string::npos) << problem;
        EXPECT_TRUE(Snapshot() == now);
        ASSERT_EQ(Uninstall("a", true, &problem), tool::Outcome::Done) << problem;
        EXPECT_EQ(InstalledNames().back(), "c");
        continue;
      }
      ASSERT_EQ(Uninstall(name, false, &problem), tool::Outcome::Done) << problem;
    }
    EXPECT_TRUE(Snapshot() == m_stock);
    EXPECT_TRUE(InstalledNames().empty());
    EXPECT_EQ(Journals(), 0u) << "every journal retired";
  }
}

// uninstall --with-later: the later mod over its bytes comes out first, then
// the mod, then the later one is applied again; the game then holds the later
// mod alone, exactly as if it had been applied to stock.
TEST_F(LedgerTest, WithLaterTakesTheOverlappingOnesOutAndAppliesThemAgain) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3), Whole(2, 4, 3)});
  ASSERT_EQ(StatusOf(Install(c)), 0);
  const auto cAlone = Snapshot();
  Reset();
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(c, true)), 0);
  tool::UninstallOptions options;
  options.withLater = true;
  options.counts = &kCounts;
  const tool::UninstallResult result = tool::Uninstall(Here(), tool::FindMod(Here(), tool::ReadLedger(Here()).ledger, L"a"), options);
  ASSERT_EQ(result.outcome, tool::Outcome::Done) << result.problem;
  EXPECT_EQ(result.removed, (std::vector<std::string>{"#2 c 1.0", "#1 a 1.0"}));
  EXPECT_EQ(result.reapplied, (std::vector<std::string>{"c 1.0"}));
  EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Snapshot() == cAlone);
  ASSERT_EQ(Uninstall("c"), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
}

// uninstall --with-later killed at every write: --continue ends with the
// later mod alone, as if applied to stock, under its own number; --abort
// from the same state brings back both mods as they were, byte for byte.
TEST_F(LedgerTest, AKilledWithLaterIsContinuedOrAbortedByteForByte) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3), Whole(2, 4, 3)});
  ASSERT_EQ(StatusOf(Install(c)), 0);
  const auto cAlone = Snapshot();
  int moments = 0;
  Reset();
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(c, true)), 0);
  const auto both = Snapshot();
  const auto numbers = Numbered();
  ASSERT_EQ(numbers.size(), 2u);
  ASSERT_EQ(Uninstall("a", true, nullptr, [&] { ++moments; }), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == cAlone);
  EXPECT_EQ(Numbered(), (std::vector<std::pair<std::string, uint32_t>>{numbers[1]}));
  ASSERT_GT(moments, 8);
  for (int at = 1; at <= moments; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(moments));
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0);
    ASSERT_EQ(StatusOf(Install(c, true)), 0);
    ASSERT_TRUE(Snapshot() == both);
    int moment = 0;
    try {
      Uninstall("a", true, nullptr, [&] {
        if (++moment == at) throw Killed{};
      });
      ADD_FAILURE() << "not killed";
    } catch (const Killed&) {
    }
    if (PlanLeft()) {
      // Nothing else changes the installation meanwhile, nor drops a copy
      // of a patch the plan puts back.
      std::string problem;
      EXPECT_THROW(Uninstall("c", false, &problem), tool::UnfinishedPlan);
      EXPECT_THROW(Install(a), tool::UnfinishedPlan);
      EXPECT_THROW(tool::SaveProfile(Here(), "p"), tool::UnfinishedPlan);
      EXPECT_THROW(tool::DeleteProfile(Here(), "p"), tool::UnfinishedPlan);
    }
    ContinueAndAbortEnd(both, numbers, cAlone, {numbers[1]});
  }
}

// The same patch twice writes nothing the second time (no journal, the ledger
// as it was), and A A, A B A and A B C (C writing A's bytes) come out in every
// order the ledger allows, back to stock.
TEST_F(LedgerTest, ThePatchAgainWritesNothingAndEveryCaseComesOut) {
  const std::wstring A = Patch("A", {Whole(1, 1, 1), Whole(0, 4, 1)});
  const std::wstring B = Patch("B", {Whole(2, 4, 2)});
  const std::wstring C = Patch("C", {Whole(0, 4, 3)});
  ASSERT_EQ(StatusOf(Install(A)), 0);
  const auto once = Snapshot();
  const Bytes ledger = testing_support::ReadBytes(m_dir / "linkpatch-mods" / "ledger-2");
  const tool::InstallResult again = Install(A);
  EXPECT_EQ(StatusOf(again), 0);
  EXPECT_EQ(again.already, "#1 A 1.0");
  EXPECT_TRUE(again.apply.undoFile.empty());
  EXPECT_EQ(Journals(), 1u);
  EXPECT_TRUE(Snapshot() == once);
  EXPECT_EQ(testing_support::ReadBytes(m_dir / "linkpatch-mods" / "ledger-2"), ledger);
  ASSERT_EQ(Uninstall("A"), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
  std::string problem;
  EXPECT_EQ(Uninstall("A", false, &problem), tool::Outcome::Refused) << "undone twice";
  EXPECT_NE(problem.find("nothing to undo"), std::string::npos) << problem;

  struct Case {
    std::vector<std::pair<std::wstring, bool>> installs;  // patch, --overwrite
    std::vector<std::vector<std::string>> orders;
  };
  const Case cases[] = {
      {{{A, false}, {B, false}, {A, false}}, {{"A", "B"}, {"B", "A"}}},
      {{{A, false}, {B, false}, {C, true}}, {{"C", "A", "B"}, {"C", "B", "A"}, {"B", "C", "A"}}},
  };
  for (const Case& c : cases)
    for (const auto& order : c.orders) {
      SCOPED_TRACE(std::to_string(c.installs.size()) + " installs, out: " + order[0] + order[1]);
      Reset();
      for (const auto& [patch, overwrite] : c.installs) ASSERT_EQ(StatusOf(Install(patch, overwrite)), 0);
      for (const std::string& name : order) ASSERT_EQ(Uninstall(name, false, &problem), tool::Outcome::Done) << problem;
      EXPECT_TRUE(Snapshot() == m_stock);
    }
}

// Two mods that share no byte, the first of which appends a copy to an
// archive the second doesn't grow: oldest first, both come out, and the
// message of the first says which archive it cut back.
TEST_F(LedgerTest, OldestFirstWhereTheFirstExpanded) {
  ASSERT_TRUE(m_installation.archives[0][1].compressed);
  ASSERT_EQ(StatusOf(Install(Patch("first", {Whole(0, 1, 1)}))), 0);
  ASSERT_EQ(StatusOf(Install(Patch("second", {Whole(0, 4, 2), Whole(3, 3, 2)}))), 0);
  tool::UninstallOptions options;
  const tool::UninstallResult first = tool::Uninstall(Here(), tool::FindMod(Here(), tool::ReadLedger(Here()).ledger, L"first"), options);
  ASSERT_EQ(first.outcome, tool::Outcome::Done) << first.problem;
  EXPECT_EQ(first.notes, (std::vector<std::string>{"LINKDATA0.BIN cut back to " + std::to_string(m_stock[0].size()) +
                                                   " bytes"}));
  std::string problem;
  ASSERT_EQ(Uninstall("second", false, &problem), tool::Outcome::Done) << problem;
  EXPECT_TRUE(Snapshot() == m_stock);
}

// A run that changes nothing (its one entry a compressed entry 0, which the
// patcher never expands) leaves no journal and no ledger entry.
TEST_F(LedgerTest, ARunThatChangesNothingLeavesNoTrace) {
  m_installation.archives[2][0] = gamegen::CompressedEntry(gamegen::MakeContents(5000, 9));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), m_installation, &error)) << error;
  m_stock = Snapshot();
  const tool::InstallResult result = Install(Patch("zero", {Whole(2, 0, 1)}));
  EXPECT_EQ(StatusOf(result), 1) << m_output.Text();
  EXPECT_TRUE(result.apply.undoFile.empty());
  EXPECT_FALSE(fs::exists(m_dir / "linkpatch-mods"));
  EXPECT_TRUE(Snapshot() == m_stock);
}

// kill -9 at every write of apply (the ledger's generations, the journal,
// every change to a game file) and of uninstall: the ledger reads
// afterwards, and uninstalling what it lists finishes the job, back to stock.
TEST_F(LedgerTest, AKillAtEveryWriteLeavesALedgerThatFinishes) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)});
  const std::wstring b = Patch("b", {Whole(1, 5, 2), Whole(2, 4, 2), Whole(0, 1, 2)});
  const auto finish = [&] {
    for (int guard = 0; guard < 4; ++guard) {
      const std::vector<std::string> names = InstalledNames();
      if (names.empty()) break;
      std::string problem;
      EXPECT_EQ(Uninstall(names.back(), false, &problem), tool::Outcome::Done) << problem;
    }
    EXPECT_TRUE(InstalledNames().empty());
    EXPECT_TRUE(Snapshot() == m_stock);
  };
  for (const bool inUninstall : {false, true}) {
    int moments = 0;
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0);
    if (inUninstall) {
      ASSERT_EQ(StatusOf(Install(b)), 0);
      ASSERT_EQ(Uninstall("b", false, nullptr, [&] { ++moments; }), tool::Outcome::Done);
    } else {
      ASSERT_EQ(StatusOf(Install(b, false, [&] { ++moments; })), 0);
    }
    ASSERT_GT(moments, 8);
    for (int at = 1; at <= moments; ++at) {
      SCOPED_TRACE(std::string(inUninstall ? "uninstall" : "apply") + " killed at write " + std::to_string(at) +
                   " of " + std::to_string(moments));
      Reset();
      ASSERT_EQ(StatusOf(Install(a)), 0);
      if (inUninstall) {
        ASSERT_EQ(StatusOf(Install(b)), 0);
      }
      int moment = 0;
      const auto kill = [&] {
        if (++moment == at) throw Killed{};
      };
      try {
        if (inUninstall)
          Uninstall("b", false, nullptr, kill);
        else
          Install(b, false, kill);
        ADD_FAILURE() << "not killed";
      } catch (const Killed&) {
      }
      ASSERT_NO_THROW(tool::ReadLedger(Here()));
      finish();
    }
  }
}

// Stopped (Ctrl-C) after the first file of a restore: exit 130, the mod still
// listed, and the same uninstall again finishes it.
TEST_F(LedgerTest, AStoppedUninstallIsFinishedByTheSameCommand) {
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)}))), 0);
  tool::UninstallOptions options;
  int asked = 0;
  options.shouldStop = [&asked] { return ++asked == 2; };  // after the index
  const tool::UninstallResult stopped = tool::Uninstall(Here(), tool::FindMod(Here(), tool::ReadLedger(Here()).ledger, L"a"), options);
  EXPECT_EQ(stopped.outcome, tool::Outcome::Stopped);
  EXPECT_TRUE(stopped.partly);
  EXPECT_EQ(stopped.restored, 1u << 5);
  EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"a"}));
  ASSERT_EQ(Uninstall("a"), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
}

// The native file system, raising a signal before the first write to a game
// file: Ctrl-C (or a termination request) in the middle of a restore.
class SignalAtFirstWrite final : public platform::FileSystem {
 public:
  explicit SignalAtFirstWrite(int signal) : m_signal(signal) {}
  struct Handle final : platform::ForwardingHandle {
    Handle(std::unique_ptr<platform::FileHandle> inner, SignalAtFirstWrite* owner)
        : ForwardingHandle(std::move(inner)), m_owner(owner) {}
    bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
      if (!m_owner->m_raised) {
        m_owner->m_raised = true;
        ::raise(m_owner->m_signal);
      }
      return ForwardingHandle::WriteAt(position, buffer, n, reason);
    }
    SignalAtFirstWrite* m_owner;
  };
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override {
    std::unique_ptr<platform::FileHandle> handle = platform::NativeFileSystem().Open(path, flags, reason);
    const std::string name = fs::path(path).filename().string();
    if (!handle || name.rfind("LINKDATA", 0) != 0) return handle;
    return std::unique_ptr<platform::FileHandle>(new Handle(std::move(handle), this));
  }

 private:
  int m_signal;
  bool m_raised = false;
};

std::string Text(const fs::path& path) {
  const Bytes bytes = testing_support::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// SIGINT or SIGTERM in the middle of uninstall, undo and restore (the tool
// in a child process, the signal at its first write to a game file): exit
// 130, the files consistent (the mod still listed and its journal still
// restoring), and the advice printed, pasted into a shell that finds the
// tool on its PATH, finishes the job: the game is back to stock. restore
// prints two lines, the one that finishes it and the one that takes it
// back (the mod in again, byte for byte).
TEST_F(LedgerTest, AnInterruptedRemovalStopsConsistentlyAndItsAdviceFinishesIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(bin / "linkpatch-tool"));
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)});
  for (int signal : {SIGINT, SIGTERM}) {
    for (const std::string command : {"uninstall", "undo", "restore"}) {
      SCOPED_TRACE(command + " " + std::to_string(signal));
      Reset();
      const tool::InstallResult installed = Install(a);
      ASSERT_EQ(StatusOf(installed), 0);
      const auto withA = Snapshot();
      tool::Args args = {Utf8ToWide(command), L"--dir", m_dir.path().wstring()};
      if (command == "uninstall") args.push_back(L"a");
      if (command == "undo") args.push_back(installed.apply.undoFile);
      const fs::path err = m_patches.path() / "err.txt";
      EXPECT_EXIT(
          {
            SignalAtFirstWrite raising(signal);
            platform::SetFileSystem(&raising);
            if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::_Exit(3);
            const int status = tool::RunTool(tool::Commands(), args);
            std::fflush(stderr);
            std::fflush(stdout);
            std::_Exit(status);
          },
          ::testing::ExitedWithCode(130), "");
      const std::string said = Text(err);
      EXPECT_NE(said.find("interrupted: stopped while"), std::string::npos) << said;
      EXPECT_NE(said.find("(restored so far: LINKDATA.idx)"), std::string::npos) << said;
      EXPECT_NE(said.find("the files are consistent"), std::string::npos) << said;
      EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});
      {
        std::string problem;
        EXPECT_TRUE(testing_support::RestoreUndo(tool::ReadUndoFile(installed.apply.undoFile), false, &problem, {},
                                                 true))
            << problem;
      }
      // The advice: each line of it run in a shell whose PATH holds the tool.
      std::string script = "set -e\nexport PATH=" + platform::ShellQuoted(bin.wstring()) + ":\"$PATH\"\ncd /\n";
      size_t lines = 0;
      for (size_t at = said.find("\n  linkpatch-tool "); at != std::string::npos;
           at = said.find("\n  linkpatch-tool ", at + 1)) {
        script += said.substr(at + 3, said.find('\n', at + 1) - at - 3) + " > /dev/null\n";
        ++lines;
      }
      const bool restore = command == "restore";
      EXPECT_EQ(lines, restore ? 2u : 1u) << said;
      // Of restore's two, SIGINT's run takes the first, SIGTERM's the second.
      if (restore) {
        const size_t first = script.find("linkpatch-tool restore --continue");
        const size_t second = script.find("linkpatch-tool restore --abort");
        ASSERT_TRUE(first != std::string::npos && second != std::string::npos) << said;
        const size_t cut = signal == SIGINT ? second : first;
        script.erase(cut, script.find('\n', cut) + 1 - cut);
      }
      testing_support::WriteBytes(m_patches.path() / "advice.sh", Bytes(script.begin(), script.end()));
      EXPECT_EQ(std::system(("bash " + (m_patches.path() / "advice.sh").string()).c_str()), 0) << script;
      if (restore && signal == SIGTERM) {
        EXPECT_TRUE(Snapshot() == withA) << script;
        EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});
        continue;
      }
      EXPECT_TRUE(Snapshot() == m_stock) << script;
      EXPECT_TRUE(InstalledNames().empty());
    }
  }
}

// A plan file that does not decode holds every change back with a clear
// error, nothing changed; removed, the commands run again.
TEST_F(LedgerTest, ADamagedPlanRefusesChangesAndChangesNothing) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1)});
  ASSERT_EQ(StatusOf(Install(a)), 0);
  const auto before = Snapshot();
  testing_support::WriteBytes(m_dir / "linkpatch-mods" / "plan-3", Bytes{'L', 'I', 'N', 'K', 'P', 'L', 'A', 'N', 1});
  for (const std::function<void()>& change : std::vector<std::function<void()>>{
           [&] { Install(Patch("b", {Whole(2, 4, 2)})); }, [&] { Uninstall("a"); },
           [&] { tool::RestoreStock(Here(), {}); }, [&] { tool::ContinuePlan(Here(), {}); }}) {
    try {
      change();
      ADD_FAILURE() << "not refused";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find("linkpatch-mods/plan-3: "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});
  }
  fs::remove(m_dir / "linkpatch-mods" / "plan-3");
  EXPECT_EQ(Uninstall("a"), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
}

// uninstall --with-later killed at every moment that leaves its plan:
// installed says what is left of it and prints the two commands; pasted into
// a shell, the first ends with c alone, the second (from the same state)
// with a and c as they were.
TEST_F(LedgerTest, InstalledAfterAKilledWithLaterPrintsHowToFinishOrTakeItBack) {
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(bin / "linkpatch-tool"));
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3), Whole(2, 4, 3)});
  ASSERT_EQ(StatusOf(Install(c)), 0);
  const auto cAlone = Snapshot();
  int tried = 0;
  for (int at = 1; at < 100; at += 3) {
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0);
    ASSERT_EQ(StatusOf(Install(c, true)), 0);
    const auto both = Snapshot();
    int moment = 0;
    bool killed = false;
    try {
      Uninstall("a", true, nullptr, [&] {
        if (++moment == at) throw Killed{};
      });
    } catch (const Killed&) {
      killed = true;
    }
    if (!killed) break;
    if (!PlanLeft()) continue;
    SCOPED_TRACE("killed at write " + std::to_string(at));
    ++tried;
    const fs::path out = m_patches.path() / "installed.txt";
    const std::string installed = platform::ShellQuoted((bin / "linkpatch-tool").wstring()) + " installed --dir " +
                                  platform::ShellQuoted(m_dir.path().wstring()) + " > " +
                                  platform::ShellQuoted(out.wstring());
    ASSERT_EQ(std::system(installed.c_str()), 0);
    const std::string said = Text(out);
    EXPECT_NE(said.find("an uninstall --with-later of a 1.0 did not finish (left to do: "), std::string::npos) << said;
    const fs::path kept = m_patches.path() / "kept";
    Keep(kept);
    for (const std::string way : {"uninstall --continue", "uninstall --abort"}) {
      const size_t from = said.find("\n  linkpatch-tool " + way);
      ASSERT_NE(from, std::string::npos) << way << "\n" << said;
      const std::string script = "set -e\nexport PATH=" + platform::ShellQuoted(bin.wstring()) + ":\"$PATH\"\ncd /\n" +
                                 said.substr(from + 3, said.find('\n', from + 1) - from - 3) + " > /dev/null\n";
      testing_support::WriteBytes(m_patches.path() / "advice.sh", Bytes(script.begin(), script.end()));
      Bring(kept);
      EXPECT_EQ(std::system(("bash " + (m_patches.path() / "advice.sh").string()).c_str()), 0) << script;
      EXPECT_FALSE(PlanLeft()) << script;
      if (way == "uninstall --continue") {
        EXPECT_EQ(InstalledNames(), std::vector<std::string>{"c"});
        EXPECT_TRUE(Snapshot() == cAlone) << script;
      } else {
        EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"a", "c"}));
        EXPECT_TRUE(Snapshot() == both) << script;
      }
    }
  }
  EXPECT_GT(tried, 3) << "too few kills left a plan";
}

// An undo file written by backup before the patch executable itself ran is
// listed outside the ledger until adopted; adopted, it comes out as any mod.
// One that overlaps an installed mod is not adopted (their order is not
// known), nor one whose patch is not in the game files.
TEST_F(LedgerTest, AnUndoFileOutsideTheLedgerIsAdopted) {
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)}))), 0);
  // backup's steps: the plan through the held files, written as a new file.
  const auto backup = [&](const std::wstring& patch, const std::string& undo) {
    tool::UndoData data;
    {
      tool::HeldInstallation held(platform::CurrentFileSystem());
      data = tool::PlanUndo(held, patch, kCounts);
    }
    data.patchName = fs::path(patch).filename().string();
    data.createdTime = 1700000000;
    tool::WriteUndoFile(Here(), (m_dir.path() / undo).wstring(), data);
  };
  const auto runOutside = [&](const std::wstring& patch, const std::string& undo) {
    backup(patch, undo);
    StringRunOutput out;
    RunOptions options;
    options.counts = kCounts;
    options.output = &out;
    EXPECT_EQ(RunPatch(patch, options).end, RunEnd::Completed) << out.Text();
  };
  const std::wstring b = Patch("b", {Whole(0, 4, 2)});
  EXPECT_THROW(tool::AdoptJournal(Here(), (m_dir.path() / "none.undo").wstring()), Failure);
  backup(b, "early.undo");
  EXPECT_THROW(tool::AdoptJournal(Here(), (m_dir.path() / "early.undo").wstring()), Failure) << "its patch is not in";
  runOutside(b, "b.undo");
  std::vector<tool::DamagedUndo> damaged;
  EXPECT_EQ(tool::JournalsOutsideLedger(Here(), tool::ReadLedger(Here()).ledger, &damaged).size(), 2u);
  EXPECT_EQ(tool::AdoptJournal(Here(), (m_dir.path() / "b.undo").wstring()), "#2 b.exe");
  EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"a", "b.exe"}));
  EXPECT_THROW(tool::AdoptJournal(Here(), (m_dir.path() / "b.undo").wstring()), Failure) << "in the ledger already";
  runOutside(Patch("c", {Whole(1, 1, 3)}), "c.undo");  // over a's copy
  try {
    tool::AdoptJournal(Here(), (m_dir.path() / "c.undo").wstring());
    ADD_FAILURE() << "an overlapping undo file adopted";
  } catch (const Failure& e) {
    EXPECT_NE(std::string(e.what()).find("overlaps #1 a 1.0"), std::string::npos) << e.what();
  }
  std::string problem;
  ASSERT_TRUE(testing_support::RestoreUndo(tool::ReadUndoFile((m_dir.path() / "c.undo").wstring()), false, &problem))
      << problem;
  ASSERT_EQ(Uninstall("a"), tool::Outcome::Done);
  ASSERT_EQ(Uninstall("b.exe"), tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
}

// Counts the opens of each undo file (every other open passes through).
class JournalOpenCounter : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override {
    if (tool::IsUndoName(fs::path(path).filename().wstring())) ++opens[fs::path(path).filename().string()];
    return platform::NativeFileSystem().Open(path, flags, reason);
  }
  std::map<std::string, int> opens;
};

// status and restore with several mods installed: each journal is read once
// per command, not once for every other mod that is checked against it; and
// status, with the files as the tool left them, reads only the first (for
// the stock index): the ledger tells the rest.
TEST_F(LedgerTest, EachJournalIsReadOncePerCommand) {
  constexpr int kMods = 6;
  for (int n = 0; n < kMods; ++n)
    ASSERT_EQ(StatusOf(Install(Patch("m" + std::to_string(n), {Whole(n % 5, 1 + n % 3, static_cast<uint8_t>(n + 1))}),
                               true)),
              0)
        << m_output.Text();
  const auto once = [](const JournalOpenCounter& counter, const char* what, int journals) {
    EXPECT_EQ(counter.opens.size(), static_cast<size_t>(journals)) << what;
    for (const auto& [name, count] : counter.opens) EXPECT_EQ(count, 1) << what << ": " << name;
  };
  {
    JournalOpenCounter counter;
    tool::Installation counted(m_dir.path().wstring(), counter);
    EXPECT_TRUE(tool::StatusOf(counted).known);
    once(counter, "status", 1);
  }
  {
    // Told from the journals, where the fingerprint was not the tool's own.
    tool::Ledger ledger = tool::ReadLedger(Here()).ledger;
    ledger.game.consistent = false;
    tool::WriteLedger(Here(), &ledger);
    JournalOpenCounter counter;
    tool::Installation counted(m_dir.path().wstring(), counter);
    EXPECT_TRUE(tool::StatusOf(counted).known);
    once(counter, "status from the journals", kMods);
  }
  {
    JournalOpenCounter counter;
    tool::Installation counted(m_dir.path().wstring(), counter);
    ASSERT_EQ(tool::RestoreStock(counted, {}).outcome, tool::Outcome::Done);
    once(counter, "restore", kMods);
  }
  EXPECT_TRUE(Snapshot() == m_stock);
}

// Two installations open in one process at once, neither of them the
// current directory: each keeps its own ledger, journals and files, the
// messages name their files inside the installation, and status and a
// restore of both run side by side in two threads.
TEST_F(LedgerTest, TwoInstallationsOpenAtOnceKeepToTheirOwnFolders) {
  testing_support::TempDir second;
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(second.path(), m_installation, &error)) << error;
  testing_support::TempDir elsewhere;
  fs::current_path(elsewhere.path());
  tool::Installation one(m_dir.path().wstring());
  tool::Installation two(second.path().wstring());
  const auto install = [this](tool::Installation& here, const std::wstring& patch) {
    tool::InstallOptions options;
    options.apply.counts = kCounts;
    options.apply.output = &m_output;
    return StatusOf(tool::InstallPatch(here, patch, options));
  };
  ASSERT_EQ(install(one, Patch("a", {Whole(0, 1, 1), Whole(1, 1, 1)})), 0) << m_output.Text();
  ASSERT_EQ(install(two, Patch("b", {Whole(1, 1, 2)})), 0) << m_output.Text();
  ASSERT_EQ(install(two, Patch("c", {Whole(2, 4, 3)})), 0) << m_output.Text();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  const auto names = [](tool::Installation& here) {
    std::vector<std::string> listed;
    for (const tool::LedgerEntry& e : tool::ReadLedger(here).ledger.entries) listed.push_back(e.name);
    return listed;
  };
  EXPECT_EQ(names(one), std::vector<std::string>{"a"});
  EXPECT_EQ(names(two), (std::vector<std::string>{"b", "c"}));

  // A damaged journal is named inside its installation, not by where the
  // process happens to be.
  const tool::LedgerEntry c = tool::ReadLedger(two).ledger.entries[1];
  const fs::path journal = second.path() / "linkpatch-mods" / c.journal;
  const Bytes kept = testing_support::ReadBytes(journal);
  testing_support::WriteBytes(journal, Bytes(kept.begin(), kept.begin() + 40));
  try {
    tool::ReadJournal(two, c);
    ADD_FAILURE() << "a cut journal was read";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("linkpatch-mods/" + c.journal + ": ", 0), 0u) << e.what();
  }
  testing_support::WriteBytes(journal, kept);

  tool::InstallationStatus statusOne, statusTwo;
  std::thread first([&] { statusOne = tool::StatusOf(one); });
  std::thread other([&] { statusTwo = tool::StatusOf(two); });
  first.join();
  other.join();
  ASSERT_TRUE(statusOne.known && statusTwo.known);
  EXPECT_TRUE(statusOne.outside.empty() && statusTwo.outside.empty());
  EXPECT_EQ(statusOne.entries.size(), 2u);
  EXPECT_EQ(statusTwo.entries.size(), 2u);
  EXPECT_EQ(statusTwo.entries.front().owner, "#1 b 1.0");

  tool::UninstallResult outOne, outTwo;
  first = std::thread([&] { outOne = tool::RestoreStock(one, {}); });
  other = std::thread([&] { outTwo = tool::RestoreStock(two, {}); });
  first.join();
  other.join();
  EXPECT_EQ(outOne.outcome, tool::Outcome::Done) << outOne.problem;
  EXPECT_EQ(outTwo.outcome, tool::Outcome::Done) << outTwo.problem;
  EXPECT_EQ(outTwo.removed, (std::vector<std::string>{"#2 c 1.0", "#1 b 1.0"}));
  EXPECT_TRUE(Snapshot() == m_stock);
  for (size_t f = 0; f < 6; ++f)
    EXPECT_EQ(testing_support::ReadBytes(second.path() / kGameFiles[f]), m_stock[f]) << kGameFiles[f];
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::current_path(m_dir.path());
}


// older ones), and what a patch executable run outside the tool changed: an
// expansion's record, and bytes inside what a mod owns.
TEST_F(LedgerTest, StatusSaysWhoOwnsWhatAndWhatChangedOutside) {
  EXPECT_FALSE(tool::StatusOf(Here()).known);
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1), Whole(0, 4, 1)}))), 0);
  ASSERT_EQ(StatusOf(Install(Patch("b", {Whole(0, 4, 2), Whole(2, 4, 2)}), true)), 0);
  tool::InstallationStatus status = tool::StatusOf(Here());
  ASSERT_TRUE(status.known);
  EXPECT_EQ(status.foreign, "");
  EXPECT_TRUE(status.outside.empty());
  std::vector<std::string> lines;
  for (const tool::EntryStatus& e : status.entries) {
    std::string line = e.entry + " " + e.owner;
    for (const std::string& under : e.under) line += " over " + under;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"LINKDATA0-4 #2 b 1.0 over #1 a 1.0", "LINKDATA1-1 #1 a 1.0",
                                             "LINKDATA2-4 #2 b 1.0"}));
  // A patch run outside the tool: an expansion nobody owns, and bytes over b's.
  ASSERT_TRUE(m_installation.archives[3][1].compressed);
  const std::wstring outside = Patch("outside", {Whole(3, 1, 4), Whole(2, 4, 4)});
  StringRunOutput out;
  RunOptions options;
  options.counts = kCounts;
  options.output = &out;
  ASSERT_EQ(RunPatch(outside, options).end, RunEnd::Completed) << out.Text();
  status = tool::StatusOf(Here());
  ASSERT_EQ(status.outside.size(), 3u);
  EXPECT_EQ(status.outside[0], "LINKDATA3-1: its index record differs from stock, and no installed mod rewrote it");
  EXPECT_EQ(status.outside[1].rfind("LINKDATA3.BIN: ", 0), 0u) << status.outside[1];
  EXPECT_EQ(status.outside[2].rfind("in what #2 b 1.0 owns: LINKDATA2.BIN bytes ", 0), 0u) << status.outside[2];
}

// The ledger's decoder: every shorter length refused; a wrong checksum,
// version or magic refused; edits with the checksum stamped again are
// refused by the decoder's own checks.
TEST_F(LedgerTest, TheDecoderRefusesDamagedAndEditedLedgers) {
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1), Whole(0, 4, 1)}))), 0);
  ASSERT_EQ(StatusOf(Install(Patch("b", {Whole(0, 4, 2)}), true)), 0);
  const tool::Ledger real = tool::ReadLedger(Here()).ledger;
  ASSERT_EQ(real.entries.size(), 2u);
  const Bytes file = tool::EncodeLedger(real);
  tool::Ledger decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodeLedger(file, &decoded, &error)) << error;
  EXPECT_EQ(tool::EncodeLedger(decoded), file);

  for (size_t n = 0; n < file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(tool::DecodeLedger(cut, &decoded, &error)) << n;
  }
  Bytes flipped = file;
  flipped[20] ^= 1;
  EXPECT_FALSE(tool::DecodeLedger(flipped, &decoded, &error));
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;

  const auto restamp = [](Bytes b) {
    EncodeFixed32(b.data() + b.size() - 4, Crc32(b.data(), b.size() - 4));
    return b;
  };
  const struct {
    const char* what;
    std::function<void(tool::Ledger*)> edit;
    std::function<void(Bytes*)> editBytes;
    const char* says;
  } cases[] = {
      {"version 4", nullptr, [](Bytes* b) { EncodeFixed32(b->data() + 8, 4); }, "version 4"},
      {"version 2 (no fingerprint) followed by one", nullptr, [](Bytes* b) { EncodeFixed32(b->data() + 8, 2); },
       "malformed"},
      {"a game file's length of 2^63 with one chunk's digest", [](tool::Ledger* l) {
         l->game.files[0].length = uint64_t{1} << 63;
         l->game.files[0].chunks.resize(1);
       }, nullptr, "fingerprint"},
      {"a seventh game file changed outside", [](tool::Ledger* l) { l->game.outside = 1u << 6; }, nullptr,
       "fingerprint"},
      {"version 1 (a CRC in place of each SHA-256)", nullptr, [](Bytes* b) { EncodeFixed32(b->data() + 8, 1); },
       "the ledger"},
      {"an entry count of 2^32-1", nullptr, [](Bytes* b) { EncodeFixed32(b->data() + 24, UINT32_MAX); }, "malformed"},
      {"a span whose end passes 2^64", [](tool::Ledger* l) {
         l->entries[0].spans[0].offset = UINT64_MAX - 2;
         l->entries[0].spans[0].length = 8;
       }, nullptr, "misplaced"},
      {"spans out of order", [](tool::Ledger* l) { std::swap(l->entries[0].spans[0], l->entries[0].spans[1]); },
       nullptr, "misplaced"},
      {"an empty span", [](tool::Ledger* l) { l->entries[0].spans[0].length = 0; }, nullptr, "misplaced"},
      {"a span of file 6", [](tool::Ledger* l) { l->entries[0].spans.back().file = 6; }, nullptr, "misplaced"},
      {"ids out of order", [](tool::Ledger* l) { l->entries[1].id = l->entries[0].id; }, nullptr, "out of order"},
      {"an id past the next id", [](tool::Ledger* l) { l->nextId = l->entries[1].id; }, nullptr, "out of order"},
      {"an unknown state", [](tool::Ledger* l) { l->entries[0].state = static_cast<tool::LedgerState>(7); }, nullptr,
       "unknown state"},
      {"a mod that overwrote a later one", [](tool::Ledger* l) { l->entries[0].overwrote = {l->entries[1].id}; },
       nullptr, "not before it"},
      {"an empty journal", [](tool::Ledger* l) { l->entries[0].journal.clear(); }, nullptr, "journal"},
      {"a text past 1 MiB", [](tool::Ledger* l) { l->entries[0].author.assign((1u << 20) + 1, 'x'); }, nullptr,
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes crafted;
    if (c.edit) {
      tool::Ledger edited = real;
      c.edit(&edited);
      crafted = tool::EncodeLedger(edited);
    } else {
      crafted = file;
      c.editBytes(&crafted);
      crafted = restamp(crafted);
    }
    EXPECT_FALSE(tool::DecodeLedger(crafted, &decoded, &error));
    EXPECT_EQ(error.find("checksum"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// The newest generation that decodes is the ledger; a damaged newer one is
// passed over and reported; none that decodes, and the ledger is refused
// rather than taken as empty; a linked mods folder is refused.
TEST_F(LedgerTest, GenerationsAndTheirDamage) {
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1)}))), 0);
  const fs::path mods = m_dir / "linkpatch-mods";
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(mods))
    if (item.path().filename().string().rfind("ledger-", 0) == 0) names.push_back(item.path().filename().string());
  ASSERT_EQ(names, std::vector<std::string>{"ledger-2"}) << "the older generation removed";
  const Bytes good = testing_support::ReadBytes(mods / "ledger-2");
  testing_support::WriteBytes(mods / "ledger-3", Bytes(good.begin(), good.end() - 1));
  tool::LedgerRead read = tool::ReadLedger(Here());
  EXPECT_EQ(read.ledger.generation, 2u);
  ASSERT_EQ(read.damaged.size(), 1u);
  EXPECT_NE(read.damaged[0].find("ledger-3"), std::string::npos);
  // A copy under a newer name: its generation is not its name's.
  testing_support::WriteBytes(mods / "ledger-4", good);
  EXPECT_EQ(tool::ReadLedger(Here()).ledger.generation, 2u);
  fs::remove(mods / "ledger-2");
  EXPECT_THROW(tool::ReadLedger(Here()), Failure);
  fs::remove(mods / "ledger-3");
  fs::remove(mods / "ledger-4");
  testing_support::WriteBytes(mods / "ledger-2", good);
  EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});

  fs::rename(mods, m_dir / "elsewhere");
  fs::create_directory_symlink(m_dir / "elsewhere", mods);
  EXPECT_THROW(tool::ReadLedger(Here()), Failure);
}

// Shell quoting of advice: words that a POSIX shell reads back as they are.
TEST(ShellQuotedTest, QuotesWhatTheShellWouldSplitOrExpand) {
  const struct {
    std::wstring word;
    std::string quoted;
  } cases[] = {
      {L"/games/data/mod.undo", "/games/data/mod.undo"},
      {L"my game", "'my game'"},
      {L"it's", "'it'\\''s'"},
      {L"$HOME;rm", "'$HOME;rm'"},
      {L"", "''"},
      {L"\x65e5\x672c", "'\xe6\x97\xa5\xe6\x9c\xac'"},
      {L"a\x1b[2Jb", "$'a\\x1b[2Jb'"},
      {L"new\nline", "$'new\\x0aline'"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ShellQuoted(c.word), c.quoted);
  // Every one reads back as the word through the shell.
  for (const auto& c : cases) {
    if (c.word.find(L'\n') != std::wstring::npos) continue;
    testing_support::TempDir dir;
    const std::string line = "printf %s " + c.quoted + " > quoted.out\n";
    testing_support::WriteBytes(dir.path() / "quoted.sh", Bytes(line.begin(), line.end()));
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    ASSERT_EQ(std::system("bash quoted.sh"), 0) << line;
    const Bytes out = testing_support::ReadBytes(dir.path() / "quoted.out");
    fs::current_path(before);
    EXPECT_EQ(std::string(out.begin(), out.end()), WideToUtf8(c.word)) << c.quoted;
  }
}

}  // namespace

namespace {

tool::ProfileUseResult Use(tool::Installation& here, const std::string& name) {
  tool::ProfileUseOptions options;
  options.counts = &kCounts;
  return tool::UseProfile(here, name, options);
}

}  // namespace

// Two profiles (one with a mod that expands an entry and one allowed over
// another's bytes) and the stock game, switched back and forth from the
// patch copies alone (the patches moved away): each switch ends byte for
// byte as the profile was saved, with the ledger listing its mods in order.
TEST_F(LedgerTest, ProfilesSwitchedBackAndForthEndByteIdentical) {
  ASSERT_TRUE(m_installation.archives[0][1].compressed);
  const std::wstring a = Patch("a", {Whole(0, 1, 1), Whole(1, 1, 1)});
  const std::wstring b = Patch("b", {Whole(1, 5, 2), Motion(3, 3, 2)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3)});
  const std::wstring d = Patch("d", {Whole(2, 4, 4), Whole(1, 5, 4)});
  ASSERT_EQ(tool::SaveProfile(Here(), "stock"), std::vector<std::string>{});
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(b)), 0);
  ASSERT_EQ(StatusOf(Install(c, true)), 0);
  const auto one = Snapshot();
  EXPECT_EQ(tool::SaveProfile(Here(), "one"), (std::vector<std::string>{"a 1.0", "b 1.0", "c 1.0"}));
  EXPECT_THROW(tool::SaveProfile(Here(), "one"), Failure);  // never over an existing profile
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  ASSERT_TRUE(Snapshot() == m_stock);
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(d)), 0);
  const auto two = Snapshot();
  tool::SaveProfile(Here(), "two");
  EXPECT_EQ(tool::ProfileNames(Here()), (std::vector<std::string>{"one", "stock", "two"}));
  for (const std::wstring& patch : {a, b, c, d}) fs::remove(patch);

  const struct {
    const char* profile;
    const std::vector<Bytes>* files;
    std::vector<std::string> names;
    std::vector<std::string> removed, applied;
  } steps[] = {
      {"one", &one, {"a", "b", "c"}, {"d 1.0"}, {"b 1.0", "c 1.0"}},
      {"two", &two, {"a", "d"}, {"c 1.0", "b 1.0"}, {"d 1.0"}},
      {"two", &two, {"a", "d"}, {}, {}},
      {"stock", &m_stock, {}, {"d 1.0", "a 1.0"}, {}},
      {"one", &one, {"a", "b", "c"}, {}, {"a 1.0", "b 1.0", "c 1.0"}},
      {"stock", &m_stock, {}, {"c 1.0", "b 1.0", "a 1.0"}, {}},
      {"two", &two, {"a", "d"}, {}, {"a 1.0", "d 1.0"}},
      {"one", &one, {"a", "b", "c"}, {"d 1.0"}, {"b 1.0", "c 1.0"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.profile);
    const tool::ProfileUseResult used = Use(Here(), step.profile);
    ASSERT_EQ(used.outcome, tool::Outcome::Done) << used.problem;
    EXPECT_EQ(used.removed, step.removed);
    EXPECT_EQ(used.applied, step.applied);
    EXPECT_TRUE(Snapshot() == *step.files);
    EXPECT_EQ(InstalledNames(), step.names);
  }
  // The copies stay while a profile needs them, and go with the last one.
  tool::DeleteProfile(Here(), "one");
  EXPECT_TRUE(fs::exists(m_dir.path() / "linkpatch-mods/patches" / fs::path(tool::PatchCopyPath(
                                                                          tool::ReadLedger(Here()).ledger.entries[2].patch)).filename()));
  ASSERT_EQ(Use(Here(), "stock").outcome, tool::Outcome::Done);
  tool::DeleteProfile(Here(), "two");
  tool::DeleteProfile(Here(), "stock");
  EXPECT_TRUE(fs::is_empty(m_dir.path() / "linkpatch-mods/patches"));
  EXPECT_TRUE(Snapshot() == m_stock);
}

// profile use refuses before any change where a step would be refused (a
// copy damaged, a mod to take out whose bytes changed outside the tool),
// and a step refused part way (a mod over another's bytes without leave)
// is undone with those before it: the game and the ledger as they were.
TEST_F(LedgerTest, AProfileThatCantBeReachedChangesNothing) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1)});
  const std::wstring b = Patch("b", {Whole(2, 4, 2)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3)});
  const std::wstring d = Patch("d", {Whole(3, 3, 4)});
  for (const std::wstring& patch : {c, d}) {
    ASSERT_EQ(StatusOf(Install(patch)), 0);
    tool::SaveProfile(Here(), fs::path(patch).stem().string());
    ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  }
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(b)), 0);
  const auto before = Snapshot();
  const std::vector<std::string> names = {"a", "b"};
  const auto shaOf = [](const std::wstring& patch) {
    const Bytes bytes = testing_support::ReadBytes(patch);
    return platform::Sha256Of(bytes.data(), bytes.size());
  };
  // [a, d, c]: b comes out, d goes in, then c is refused over a's bytes.
  tool::Profile mixed;
  mixed.mods = {{shaOf(a), false, "a", "1.0", ""}, {shaOf(d), false, "d", "1.0", ""}, {shaOf(c), false, "c", "1.0", ""}};
  testing_support::WriteBytes(m_dir.path() / "linkpatch-mods/profiles/mixed.profile", tool::EncodeProfile(mixed));
  const tool::ProfileUseResult rolled = Use(Here(), "mixed");
  EXPECT_EQ(rolled.outcome, tool::Outcome::Refused);
  EXPECT_TRUE(rolled.rolledBack);
  EXPECT_NE(rolled.problem.find("c 1.0 would overwrite #3 a 1.0: LINKDATA1-1"), std::string::npos) << rolled.problem;
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(InstalledNames(), names);

  // A damaged copy: refused before anything.
  const fs::path copy = m_dir.path() / "linkpatch-mods/patches" / fs::path(tool::PatchCopyPath(shaOf(d))).filename();
  Bytes bytes = testing_support::ReadBytes(copy);
  bytes[bytes.size() / 2] ^= 1;
  testing_support::WriteBytes(copy, bytes);
  const tool::ProfileUseResult damaged = Use(Here(), "d");
  EXPECT_EQ(damaged.outcome, tool::Outcome::Refused);
  EXPECT_NE(damaged.problem.find("missing or damaged; nothing was changed"), std::string::npos) << damaged.problem;
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(InstalledNames(), names);

  // b's bytes changed outside the tool: refused before a comes out.
  Bytes archive = testing_support::ReadBytes(m_dir / "LINKDATA2.BIN");
  const tool::LedgerEntry mod = tool::ReadLedger(Here()).ledger.entries[1];
  ASSERT_EQ(mod.name, "b");
  ASSERT_EQ(mod.spans.size(), 1u);
  archive[mod.spans[0].offset] ^= 0xff;
  testing_support::WriteBytes(m_dir / "LINKDATA2.BIN", archive);
  const auto edited = Snapshot();
  const tool::ProfileUseResult outside = Use(Here(), "c");
  EXPECT_EQ(outside.outcome, tool::Outcome::Refused);
  EXPECT_NE(outside.problem.find("b 1.0 can't be uninstalled"), std::string::npos) << outside.problem;
  EXPECT_TRUE(Snapshot() == edited);
  EXPECT_EQ(InstalledNames(), names);

  EXPECT_THROW(Use(Here(), "nowhere"), Failure);
  for (const char* bad : {"", ".hidden", "../up", "a/b", "a b"}) EXPECT_THROW(tool::CheckProfileName(bad), Failure) << bad;
  EXPECT_THROW(tool::CheckProfileName(std::string(65, 'x')), Failure);
  tool::CheckProfileName("Mods-1.2_x");
}

// The profile decoder against every cut, a flipped byte, and fields edited
// with the checksum stamped again.
TEST_F(LedgerTest, TheDecoderRefusesDamagedAndEditedProfiles) {
  tool::Profile profile;
  profile.mods = {{IdOf(0x12), true, "a", "1.0", ""}, {IdOf(0x9a), false, "b", "", ""}};
  const Bytes file = tool::EncodeProfile(profile);
  tool::Profile decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodeProfile(file, &decoded, &error)) << error;
  EXPECT_EQ(tool::EncodeProfile(decoded), file);
  for (size_t n = 0; n < file.size(); ++n)
    EXPECT_FALSE(tool::DecodeProfile(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)), &decoded, &error))
        << n;
  Bytes flipped = file;
  flipped[14] ^= 1;
  EXPECT_FALSE(tool::DecodeProfile(flipped, &decoded, &error));
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
  const struct {
    size_t at;
    uint32_t value;
    const char* says;
  } cases[] = {
      {8, 3, "version 3"},
      {12, UINT32_MAX, "mod count"},
      {12, 3, "mod count"},
      {12, 1, "bytes after"},
      {48, 2, "flags"},
      {52, UINT32_MAX, "runs past"},
      {52, 4097, "runs past"},
  };
  for (const auto& c : cases) {
    Bytes edited = file;
    EncodeFixed32(edited.data() + c.at, c.value);
    EncodeFixed32(edited.data() + edited.size() - 4, Crc32(edited.data(), edited.size() - 4));
    EXPECT_FALSE(tool::DecodeProfile(edited, &decoded, &error)) << c.at;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.at << ": " << error;
  }
}

// A game update replaces the archives behind the ledger's back (entry
// LINKDATA2-4 now of other contents), the patches moved away: reapply
// brings back, from the copies kept at install, the mod whose
// every entry still holds what it was made for, byte for byte as on a fresh
// install, and reports the one made for the old entry and the one whose
// patch does not record what it was made for; on files the mods were installed on it refuses.
TEST_F(LedgerTest, ReapplyBringsBackTheModsThatStillFit) {
  const std::wstring a = MadeFor("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = MadeFor("b", {Whole(2, 4, 2)});
  const std::wstring c = Patch("c", {Whole(0, 4, 3)});
  for (const std::wstring& patch : {a, b, c}) ASSERT_EQ(StatusOf(Install(patch)), 0) << m_output.Text();
  // Each install kept a copy of its patch: the patches may go.
  const Bytes aBytes = testing_support::ReadBytes(a);
  for (const std::wstring& patch : {a, b, c}) fs::remove(patch);
  tool::ReapplyOptions options;
  options.counts = &kCounts;
  const tool::ReapplyResult same = tool::Reapply(Here(), options);
  EXPECT_EQ(same.outcome, tool::Outcome::Refused);
  EXPECT_NE(same.problem.find("no game update replaced them"), std::string::npos) << same.problem;
  EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"a", "b", "c"}));

  gamegen::Installation updated = m_installation;
  updated.archives[2][4] = gamegen::PlainEntry(gamegen::MakeContents(3000, 77));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), updated, &error)) << error;
  const auto updatedStock = Snapshot();
  ASSERT_FALSE(tool::StatusOf(Here()).foreign.empty() && tool::StatusOf(Here()).outside.empty());
  EXPECT_TRUE(tool::UnfitEntries(Here(), tool::PatchCopyPath(platform::Sha256Of(aBytes.data(), aBytes.size()))).empty());
  const tool::ReapplyResult again = tool::Reapply(Here(), options);
  ASSERT_EQ(again.outcome, tool::Outcome::Done) << again.problem;
  ASSERT_EQ(again.mods.size(), 3u);
  EXPECT_TRUE(again.mods[0].applied) << again.mods[0].problem;
  EXPECT_EQ(again.mods[0].label, "a 2.0");
  EXPECT_FALSE(again.mods[1].applied);
  EXPECT_EQ(again.mods[1].unfit, std::vector<std::string>{"LINKDATA2-4: made for other contents"});
  EXPECT_FALSE(again.mods[2].applied);
  EXPECT_EQ(again.mods[2].unfit, std::vector<std::string>{"LINKDATA0-4: the contents it was made for are not recorded"});
  EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});
  const auto reapplied = Snapshot();
  EXPECT_EQ(Journals(), 1u);  // the old journals retired

  // Byte for byte as a on the new files by itself, and out again to them.
  fs::remove_all(m_dir / "linkpatch-mods");
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), updated, &error)) << error;
  testing_support::WriteBytes(a, aBytes);
  ASSERT_EQ(StatusOf(Install(a)), 0);
  EXPECT_TRUE(Snapshot() == reapplied);
  std::string problem;
  ASSERT_EQ(Uninstall("a", false, &problem), tool::Outcome::Done) << problem;
  EXPECT_TRUE(Snapshot() == updatedStock);
  EXPECT_TRUE(fs::is_empty(m_dir / "linkpatch-mods/patches"));  // its copy gone with it
}

// reapply killed at every moment: --continue ends with the mods applied
// again to the new files under their numbers, byte for byte as the reapply
// that was not cut short; --abort from the same state ends with the files as
// the update left them and the old list back.
TEST_F(LedgerTest, AKilledReapplyIsContinuedOrAborted) {
  const std::wstring a = MadeFor("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = MadeFor("b", {Whole(2, 4, 2)});
  for (const std::wstring& patch : {a, b}) ASSERT_EQ(StatusOf(Install(patch)), 0) << m_output.Text();
  const auto numbers = Numbered();
  const auto modded = Snapshot();
  gamegen::Installation updated = m_installation;
  updated.archives[4][2] = gamegen::PlainEntry(gamegen::MakeContents(2000, 91));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), updated, &error)) << error;
  const auto updatedStock = Snapshot();
  // The files the update changed: told as changed outside until the mods are applied again.
  uint32_t byUpdate = 0;
  for (size_t f = 0; f < 6; ++f)
    if (modded[f] != updatedStock[f]) byUpdate |= 1u << f;
  const fs::path start = m_patches.path() / "start";
  Keep(start);
  tool::ReapplyOptions counting;
  counting.counts = &kCounts;
  const tool::ReapplyResult whole = tool::Reapply(Here(), counting);
  ASSERT_EQ(whole.outcome, tool::Outcome::Done) << whole.problem;
  ASSERT_EQ(InstalledNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Numbered(), numbers);
  const auto refitted = Snapshot();
  EXPECT_EQ(Journals(), 2u);  // the old ones retired, the new ones kept
  // Killed at the at-th write of a game file or the ledger, until one run
  // gets through.
  for (int at = 1; at < 200; ++at) {
    SCOPED_TRACE("killed at moment " + std::to_string(at));
    Bring(start);
    int moment = 0;
    tool::ReapplyOptions options;
    options.counts = &kCounts;
    options.onMoment = [&] {
      if (++moment == at) throw Killed{};
    };
    bool killed = false;
    try {
      tool::Reapply(Here(), options);
    } catch (const Killed&) {
      killed = true;
    }
    if (!killed) {
      EXPECT_TRUE(Snapshot() == refitted);
      EXPECT_GT(at, 4);
      break;
    }
    ContinueAndAbortEnd(updatedStock, numbers, refitted, numbers, byUpdate);
  }
}

// A profile use stopped at each of its checks for an interrupt (between the
// mods, between the files of a restore, in an apply) leaves consistent files
// and its plan: continued, it ends at the profile byte for byte; aborted,
// back where it began, the mods under their numbers.
TEST_F(LedgerTest, AStoppedProfileUseIsContinuedOrAborted) {
  std::vector<Bytes> one, two;
  SaveProfilesOneAndTwo(&one, &two);
  ASSERT_FALSE(HasFatalFailure());
  const auto inTwo = Numbered();
  std::vector<std::pair<std::string, uint32_t>> inOne;
  // From two (d) to one (a, b), stopped at the at-th check.
  int stops = 0;
  for (int at = 1; at < 200; ++at) {
    SCOPED_TRACE(at);
    int asked = 0;
    tool::ProfileUseOptions options;
    options.counts = &kCounts;
    options.shouldStop = [&] { return ++asked == at; };
    const tool::ProfileUseResult stopped = tool::UseProfile(Here(), "one", options);
    if (stopped.outcome == tool::Outcome::Done) {
      EXPECT_TRUE(Snapshot() == one);
      break;
    }
    ASSERT_EQ(stopped.outcome, tool::Outcome::Stopped) << stopped.problem;
    EXPECT_TRUE(stopped.planLeft);
    ++stops;
    EXPECT_THROW(Use(Here(), "one"), tool::UnfinishedPlan);
    if (inOne.empty()) {
      // The numbers the mods of one get: learnt from the first continue.
      const fs::path kept = m_patches.path() / "first";
      Keep(kept);
      ASSERT_EQ(tool::ContinuePlan(Here(), options = {}).outcome, tool::Outcome::Done);
      inOne = Numbered();
      Bring(kept);
    }
    ContinueAndAbortEnd(two, inTwo, one, inOne);
    ASSERT_TRUE(Snapshot() == two);
  }
  // Before and in d's removal, before each apply and in it (13 here).
  EXPECT_GE(stops, 4);
}

// Killed (power loss, kill -9) at any change to a game file or the ledger
// during profile use: --continue finishes the switch byte for byte, --abort
// from the same state takes it back byte for byte.
TEST_F(LedgerTest, AKilledProfileUseIsContinuedOrAborted) {
  std::vector<Bytes> one, two;
  SaveProfilesOneAndTwo(&one, &two);
  ASSERT_FALSE(HasFatalFailure());
  const auto inTwo = Numbered();
  int moments = 0;
  {
    tool::ProfileUseOptions options;
    options.counts = &kCounts;
    options.onMoment = [&] { ++moments; };
    const fs::path kept = m_patches.path() / "first";
    Keep(kept);
    ASSERT_EQ(tool::UseProfile(Here(), "one", options).outcome, tool::Outcome::Done);
    Bring(kept);
  }
  const fs::path kept = m_patches.path() / "first";
  Keep(kept);
  ASSERT_EQ(Use(Here(), "one").outcome, tool::Outcome::Done);
  const auto inOne = Numbered();
  Bring(kept);
  ASSERT_GT(moments, 8);
  for (int at = 1; at <= moments; ++at) {
    SCOPED_TRACE("killed at moment " + std::to_string(at) + " of " + std::to_string(moments));
    ASSERT_TRUE(Snapshot() == two);
    int moment = 0;
    tool::ProfileUseOptions options;
    options.counts = &kCounts;
    options.onMoment = [&] {
      if (++moment == at) throw Killed{};
    };
    try {
      tool::UseProfile(Here(), "one", options);
      ADD_FAILURE() << "not killed";
    } catch (const Killed&) {
    }
    ContinueAndAbortEnd(two, inTwo, one, inOne);
  }
}

// restore killed at every moment: --continue ends at stock, --abort puts
// every mod back as it was, under its number.
TEST_F(LedgerTest, AKilledRestoreIsContinuedOrAborted) {
  const std::wstring a = Patch("a", {Whole(0, 1, 1), Whole(1, 1, 1)});
  const std::wstring b = Patch("b", {Whole(1, 1, 2), Motion(3, 3, 2)});
  const std::wstring c = Patch("c", {Whole(2, 4, 3)});
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(b, true)), 0);
  ASSERT_EQ(StatusOf(Install(c)), 0);
  const auto three = Snapshot();
  const auto numbers = Numbered();
  const fs::path start = m_patches.path() / "start";
  Keep(start);
  int moments = 0;
  tool::UninstallOptions counting;
  counting.counts = &kCounts;
  counting.onMoment = [&] { ++moments; };
  ASSERT_EQ(tool::RestoreStock(Here(), counting).outcome, tool::Outcome::Done);
  EXPECT_TRUE(Snapshot() == m_stock);
  ASSERT_GT(moments, 8);
  for (int at = 1; at <= moments; ++at) {
    SCOPED_TRACE("killed at moment " + std::to_string(at) + " of " + std::to_string(moments));
    Bring(start);
    int moment = 0;
    tool::UninstallOptions options;
    options.counts = &kCounts;
    options.onMoment = [&] {
      if (++moment == at) throw Killed{};
    };
    try {
      tool::RestoreStock(Here(), options);
      ADD_FAILURE() << "not killed";
    } catch (const Killed&) {
    }
    ContinueAndAbortEnd(three, numbers, m_stock, {});
  }
}

// Interrupted in the restore of a mod it takes out, profile use exits 130
// with consistent files, and the first line of advice it prints (profile use
// --continue), pasted into a shell, finishes the switch.
TEST_F(LedgerTest, AnInterruptedProfileUseStopsConsistentlyAndItsAdviceFinishesIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(bin / "linkpatch-tool"));
  tool::SaveProfile(Here(), "stock");
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)}))), 0);
  const fs::path err = m_patches.path() / "err.txt";
  const tool::Args args = {L"profile", L"use", L"stock", L"--dir", m_dir.path().wstring()};
  EXPECT_EXIT(
      {
        SignalAtFirstWrite raising(SIGINT);
        platform::SetFileSystem(&raising);
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) std::_Exit(3);
        const int status = tool::RunTool(tool::Commands(), args);
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(130), "");
  const std::string said = Text(err);
  EXPECT_NE(said.find("linkpatch-tool: interrupted: profile use stopped while taking out a 1.0"), std::string::npos)
      << said;
  EXPECT_NE(said.find("the files are consistent"), std::string::npos) << said;
  EXPECT_EQ(InstalledNames(), std::vector<std::string>{"a"});
  const size_t at = said.find("\n  linkpatch-tool profile use --continue --dir ");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string script = "set -e\nexport PATH=" + platform::ShellQuoted(bin.wstring()) + ":\"$PATH\"\ncd /\n" +
                             said.substr(at + 3, said.find('\n', at + 1) - at - 3) + " > /dev/null\n";
  testing_support::WriteBytes(m_patches.path() / "advice.sh", Bytes(script.begin(), script.end()));
  EXPECT_EQ(std::system(("bash " + (m_patches.path() / "advice.sh").string()).c_str()), 0) << script;
  EXPECT_TRUE(Snapshot() == m_stock) << script;
  EXPECT_TRUE(InstalledNames().empty());
}

namespace {

// A plan file of any bytes: every cut and every flipped byte of a good one
// is refused with a reason, never read past its end, and the good one
// decodes to what was encoded.
TEST(PlanFileTest, EveryCutAndFlippedByteIsRefused) {
  tool::Plan plan;
  plan.kind = tool::PlanKind::ProfileUse;
  plan.subject = "two";
  plan.start.nextId = 4;
  tool::LedgerEntry e;
  e.id = 3;
  e.state = tool::LedgerState::Installed;
  e.name = "c";
  e.journal = "c.undo";
  plan.start.entries.push_back(e);
  plan.origin = plan.start;
  plan.steps.push_back({tool::StepKind::TakeOut, 3, {IdOf(0x12), false, "c", "1.0", ""}});
  plan.steps.push_back({tool::StepKind::ApplyNew, 0, {IdOf(0x56), true, "d", "", ""}});
  const std::vector<uint8_t> bytes = tool::EncodePlan(plan);
  tool::Plan decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodePlan(bytes, &decoded, &error)) << error;
  EXPECT_EQ(tool::EncodePlan(decoded), bytes);
  ASSERT_EQ(decoded.steps.size(), 2u);
  EXPECT_EQ(decoded.steps[1].mod.name, "d");
  EXPECT_TRUE(decoded.steps[1].mod.overwrites);
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(tool::DecodePlan(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n), &decoded, &error)) << n;
    std::vector<uint8_t> flipped = bytes;
    flipped[n] ^= 0x40;
    EXPECT_FALSE(tool::DecodePlan(flipped, &decoded, &error)) << n;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace

namespace {

// Sets the four bytes of file at `at` so that the CRC-32 of the whole file is
// target: the register the bytes must leave is found by running the CRC
// backwards from the end, and the four bytes that lead there from the
// register before them follow from the table's distinct top bytes.
void ForgeCrc(Bytes* file, size_t at, uint32_t target) {
  uint32_t table[256], top[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
    top[c >> 24] = i;
  }
  uint32_t before = ~Crc32(file->data(), at);  // the register after the bytes before them
  uint32_t after = ~target;
  for (size_t n = file->size(); n-- > at + 4;) {
    const uint32_t j = top[after >> 24];
    after = ((after ^ table[j]) << 8) | (j ^ (*file)[n]);
  }
  for (int k = 0; k < 4; ++k) {
    const uint32_t j = top[after >> 24];
    after = ((after ^ table[j]) << 8) | j;
  }
  const uint32_t bytes = after ^ before;
  for (int k = 0; k < 4; ++k) (*file)[at + k] = static_cast<uint8_t>(bytes >> (8 * k));
}

uint32_t CrcOf(const Bytes& bytes) { return Crc32(bytes.data(), bytes.size()); }

}  // namespace

// A forgery: the same name and version, another payload, and four bytes of
// its stub's padding set so that the whole file has the real patch's
// CRC-32. Installed once, saved in a profile and taken out, it left its
// copy; the real patch,
// installed after it and saved in a profile, is applied from a copy of its
// own by profile use and by reapply after a game update, never from the
// forgery's.
TEST_F(LedgerTest, APatchOfTheSameCrcAndNameIsAnotherPatch) {
  const Bytes forged = [&] {
    Bytes bytes = testing_support::ReadBytes(MadeFor("hair", {Whole(1, 1, 2)}));
    return bytes;
  }();
  const std::wstring real = MadeFor("hair", {Whole(1, 1, 1)});
  const Bytes realBytes = testing_support::ReadBytes(real);
  Bytes forgery = forged;
  ForgeCrc(&forgery, 2048, CrcOf(realBytes));
  ASSERT_EQ(CrcOf(forgery), CrcOf(realBytes));
  ASSERT_NE(forgery, realBytes);
  const fs::path elsewhere = m_patches.path() / "elsewhere";
  fs::create_directories(elsewhere);
  testing_support::WriteBytes(elsewhere / "hair.exe", forgery);

  ASSERT_EQ(StatusOf(Install((elsewhere / "hair.exe").wstring())), 0) << m_output.Text();
  const auto forgedFiles = Snapshot();
  tool::SaveProfile(Here(), "forgery");  // its copy stays
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  ASSERT_EQ(StatusOf(Install(real)), 0) << m_output.Text();
  const auto realFiles = Snapshot();
  ASSERT_FALSE(realFiles == forgedFiles);
  tool::SaveProfile(Here(), "real");
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  fs::remove(real);
  fs::remove(elsewhere / "hair.exe");

  const tool::ProfileUseResult used = Use(Here(), "real");
  ASSERT_EQ(used.outcome, tool::Outcome::Done) << used.problem;
  EXPECT_TRUE(Snapshot() == realFiles);

  // A game update elsewhere (LINKDATA2-4): reapply brings the real one back.
  gamegen::Installation updated = m_installation;
  updated.archives[2][4] = gamegen::PlainEntry(gamegen::MakeContents(3000, 77));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), updated, &error)) << error;
  tool::ReapplyOptions options;
  options.counts = &kCounts;
  const tool::ReapplyResult again = tool::Reapply(Here(), options);
  ASSERT_EQ(again.outcome, tool::Outcome::Done) << again.problem;
  ASSERT_EQ(again.mods.size(), 1u);
  EXPECT_TRUE(again.mods[0].applied) << again.mods[0].problem;
  EXPECT_TRUE(testing_support::ReadBytes(m_dir / "LINKDATA1.BIN") == realFiles[1]);
}

// Two patches of other names and one CRC-32, both installed: each keeps a
// copy of its own, and profile use applies both, byte for byte.
TEST_F(LedgerTest, TwoPatchesOfOneCrcKeepACopyEach) {
  const std::wstring left = MadeFor("left", {Whole(1, 1, 1)});
  const std::wstring right = MadeFor("right", {Whole(2, 4, 2)});
  Bytes rightBytes = testing_support::ReadBytes(right);
  ForgeCrc(&rightBytes, 2048, CrcOf(testing_support::ReadBytes(left)));
  testing_support::WriteBytes(right, rightBytes);
  ASSERT_EQ(StatusOf(Install(left)), 0) << m_output.Text();
  ASSERT_EQ(StatusOf(Install(right)), 0) << m_output.Text();
  const auto both = Snapshot();
  tool::SaveProfile(Here(), "both");
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  fs::remove(left);
  fs::remove(right);
  const tool::ProfileUseResult used = Use(Here(), "both");
  ASSERT_EQ(used.outcome, tool::Outcome::Done) << used.problem;
  EXPECT_EQ(used.applied, (std::vector<std::string>{"left 2.0", "right 2.0"}));
  EXPECT_TRUE(Snapshot() == both);
  EXPECT_EQ(InstalledNames(), (std::vector<std::string>{"left", "right"}));
}

namespace {

// The files of the mods folder as the earlier linkpatch-tool wrote them:
// patches known by the CRC-32 of the whole file (crcs, by ledger entry and
// by profile mod), the copies named by it.
Bytes LegacyLedger(const tool::Ledger& ledger, const std::vector<uint32_t>& crcs) {
  Bytes out = {'L', 'I', 'N', 'K', 'L', 'E', 'D', 'G'};
  ByteWriter w(&out);
  w.U32(1);
  w.U64(ledger.generation);
  w.U32(ledger.nextId);
  w.U32(static_cast<uint32_t>(ledger.entries.size()));
  for (size_t i = 0; i < ledger.entries.size(); ++i) {
    const tool::LedgerEntry& e = ledger.entries[i];
    w.U32(e.id);
    w.U32(static_cast<uint32_t>(e.state));
    w.U32((e.hasInfo ? 1 : 0) | (e.applyAgain ? 2 : 0));
    w.U32(crcs[i]);
    w.U64(e.appliedTime);
    for (const std::string* text : {&e.name, &e.version, &e.author, &e.patchFile, &e.journal}) w.Text(*text);
    w.U32(static_cast<uint32_t>(e.spans.size()));
    for (const tool::OwnedSpan& s : e.spans) {
      w.U32(s.file);
      w.U64(s.offset);
      w.U64(s.length);
    }
    w.U32(static_cast<uint32_t>(e.overwrote.size()));
    for (uint32_t id : e.overwrote) w.U32(id);
  }
  w.U32(static_cast<uint32_t>(ledger.retired.size()));
  for (const tool::RetiredMod& mod : ledger.retired) {
    w.Text(mod.name);
    w.Text(mod.journal);
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

Bytes LegacyProfile(const tool::Profile& profile, const std::vector<uint32_t>& crcs) {
  Bytes out = {'L', 'I', 'N', 'K', 'P', 'R', 'O', 'F'};
  ByteWriter w(&out);
  w.U32(1);
  w.U32(static_cast<uint32_t>(profile.mods.size()));
  for (size_t i = 0; i < profile.mods.size(); ++i) {
    w.U32(crcs[i]);
    w.U32(profile.mods[i].overwrites ? 1 : 0);
    w.Text(profile.mods[i].name);
    w.Text(profile.mods[i].version);
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

std::string Hex8(uint32_t crc) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc));
  return hex;
}

}  // namespace

// The mods folder as the earlier tool left it (ledger and profile of the
// first version, copies by CRC-32; for `forged`, the copy of the one CRC
// holding a forgery's bytes, the real patch still where it was applied
// from): the first read brings it up to date once. Each mod is known by its
// patch's SHA-256, the copies are named by it, the profile is of the current
// version; where two contents shared one CRC the profile's mod has no
// copy, and using the profile refuses, changing nothing.
TEST_F(LedgerTest, AnEarlierModsFolderIsBroughtUpToDateOnce) {
  const struct {
    bool forged;       // the CRC's copy holds a forgery
    bool interrupted;  // an upgrade killed before its ledger was written went first
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    const bool forged = c.forged;
    SCOPED_TRACE(std::string(forged ? "a forgery in the shared copy" : "one content per CRC") +
                 (c.interrupted ? ", after an upgrade killed before its ledger" : ""));
    Reset();
    const std::wstring a = MadeFor("a", {Whole(1, 1, 1)});
    const std::wstring b = MadeFor("b", {Whole(2, 4, 2)});
    const Bytes aBytes = testing_support::ReadBytes(a), bBytes = testing_support::ReadBytes(b);
    ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
    ASSERT_EQ(StatusOf(Install(b)), 0) << m_output.Text();
    const auto installed = Snapshot();
    tool::SaveProfile(Here(), "ab");
    const tool::Ledger now = tool::ReadLedger(Here()).ledger;
    const tool::Profile profile = tool::ReadProfile(Here(), "ab");
    const std::vector<uint32_t> crcs = {CrcOf(aBytes), CrcOf(bBytes)};

    // Back to the earlier format.
    const fs::path mods = m_dir / "linkpatch-mods";
    for (const fs::directory_entry& f : fs::directory_iterator(mods))
      if (f.path().filename().string().rfind("ledger-", 0) == 0) fs::remove(f.path());
    testing_support::WriteBytes(mods / ("ledger-" + std::to_string(now.generation)), LegacyLedger(now, crcs));
    fs::remove(mods / "profiles/ab.profile");
    testing_support::WriteBytes(mods / "profiles/ab.profile", LegacyProfile(profile, crcs));
    fs::remove_all(mods / "patches");
    fs::create_directories(mods / "patches");
    Bytes forgery = testing_support::ReadBytes(MadeFor("a", {Whole(1, 1, 3)}));
    ForgeCrc(&forgery, 2048, crcs[0]);
    testing_support::WriteBytes(a, aBytes);  // the real one where it was applied from
    testing_support::WriteBytes(mods / "patches" / (Hex8(crcs[0]) + ".exe"), forged ? forgery : aBytes);
    testing_support::WriteBytes(mods / "patches" / (Hex8(crcs[1]) + ".exe"), bBytes);
    if (!forged) fs::remove(a);  // the copy alone tells it
    if (c.interrupted) {
      // Its copies and profiles written, the ledger not: the legacy ledger
      // and the copies by CRC as they were.
      const std::map<std::string, Bytes> legacyFiles = {
          {"ledger-" + std::to_string(now.generation), LegacyLedger(now, crcs)},
          {"patches/" + Hex8(crcs[0]) + ".exe", aBytes},
          {"patches/" + Hex8(crcs[1]) + ".exe", bBytes}};
      tool::ReadLedger(Here());
      for (const fs::directory_entry& f : fs::directory_iterator(mods))
        if (f.path().filename().string().rfind("ledger-", 0) == 0) fs::remove(f.path());
      for (const auto& [name, bytes] : legacyFiles) testing_support::WriteBytes(mods / name, bytes);
      EXPECT_FALSE(tool::ReadProfile(Here(), "ab").legacy);
    }

    const tool::Ledger up = tool::ReadLedger(Here()).ledger;
    EXPECT_FALSE(up.legacy);
    ASSERT_EQ(up.entries.size(), 2u);
    EXPECT_EQ(up.entries[0].patch, platform::Sha256Of(aBytes.data(), aBytes.size()));
    EXPECT_EQ(up.entries[1].patch, platform::Sha256Of(bBytes.data(), bBytes.size()));
    EXPECT_EQ(up.generation, now.generation + 1);
    tool::Ledger written;
    std::string error;
    ASSERT_TRUE(tool::DecodeLedger(testing_support::ReadBytes(mods / ("ledger-" + std::to_string(up.generation))),
                                   &written, &error))
        << error;
    EXPECT_FALSE(written.legacy);
    const tool::Profile upProfile = tool::ReadProfile(Here(), "ab");
    EXPECT_FALSE(upProfile.legacy);
    ASSERT_EQ(upProfile.mods.size(), 2u);
    EXPECT_EQ(upProfile.mods[0].patch, forged ? tool::PatchId{} : up.entries[0].patch);
    EXPECT_EQ(upProfile.mods[1].patch, up.entries[1].patch);
    std::set<std::string> copies;
    for (const fs::directory_entry& f : fs::directory_iterator(mods / "patches")) copies.insert(f.path().filename().string());
    EXPECT_EQ(copies, (std::set<std::string>{platform::HexOf(up.entries[0].patch) + ".exe",
                                             platform::HexOf(up.entries[1].patch) + ".exe"}));
    EXPECT_TRUE(Snapshot() == installed);
    EXPECT_EQ(tool::ReadLedger(Here()).ledger.generation, up.generation);  // once

    ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
    fs::remove(a);
    fs::remove(b);
    const tool::ProfileUseResult used = Use(Here(), "ab");
    if (forged) {
      EXPECT_EQ(used.outcome, tool::Outcome::Refused);
      EXPECT_NE(used.problem.find("the copy of the patch of a 2.0 is missing"), std::string::npos) << used.problem;
      EXPECT_TRUE(Snapshot() == m_stock);
    } else {
      ASSERT_EQ(used.outcome, tool::Outcome::Done) << used.problem;
      EXPECT_TRUE(Snapshot() == installed);
    }
  }
}

// A mod keeps its number while the ledger lists it, and no other mod is
// given it: a repeated uninstall of a number can only mean that mod. A mod
// is named by its name, name and version, or the patch's file name, in any
// case, also once profile use applied it from its kept copy; a slip of the
// keyboard gets the mod it probably meant.
TEST_F(LedgerTest, AModIsNamedOnceAndForGood) {
  const std::wstring hair = Patch("Hair", {Whole(1, 1, 1)});
  const std::wstring boots = Patch("boots", {Whole(2, 4, 2)});
  ASSERT_EQ(StatusOf(Install(hair)), 0) << m_output.Text();
  ASSERT_EQ(StatusOf(Install(boots)), 0) << m_output.Text();
  tool::SaveProfile(Here(), "both");
  const tool::Ledger two = tool::ReadLedger(Here()).ledger;
  const struct {
    const wchar_t* what;
    uint32_t id;
  } names[] = {{L"1", 1}, {L"2", 2}, {L"hair", 1}, {L"HAIR 1.0", 1}, {L"hair.EXE", 1}, {L"Boots 1.0", 2}};
  for (const auto& c : names) EXPECT_EQ(tool::FindMod(Here(), two, c.what), c.id) << WideToUtf8(c.what);
  try {
    tool::FindMod(Here(), two, L"hiar");
    ADD_FAILURE() << "a name no mod has";
  } catch (const Failure& error) {
    EXPECT_NE(std::string(error.what()).find("no installed mod is named 'hiar'; did you mean #1 Hair 1.0?"),
              std::string::npos)
        << error.what();
  }
  EXPECT_THROW(tool::FindMod(Here(), two, L"3"), Failure);

  std::string problem;
  ASSERT_EQ(Uninstall("1", false, &problem), tool::Outcome::Done) << problem;
  const tool::UninstallResult again = tool::UninstallNamed(Here(), L"1", {});
  EXPECT_EQ(again.outcome, tool::Outcome::Refused);
  EXPECT_EQ(again.problem, "there is nothing to undo: Hair 1.0 was uninstalled already");
  EXPECT_EQ(tool::FindMod(Here(), tool::ReadLedger(Here()).ledger, L"2"), 2u);

  // Applied again from the copies, as new mods: new numbers, the same names.
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  fs::remove(hair);
  fs::remove(boots);
  ASSERT_EQ(Use(Here(), "both").outcome, tool::Outcome::Done);
  const tool::Ledger after = tool::ReadLedger(Here()).ledger;
  EXPECT_EQ(tool::FindMod(Here(), after, L"hair.exe"), 3u);
  EXPECT_EQ(tool::FindMod(Here(), after, L"BOOTS.exe"), 4u);
  std::string label;
  EXPECT_TRUE(tool::UninstalledAlready(Here(), after, L"2", &label));
  EXPECT_EQ(label, "boots");
  EXPECT_FALSE(tool::UninstalledAlready(Here(), after, L"4", &label));
}

// A game update that changes the record counts: reapply says per mod that it
// was made for another game version, with the counts it expects and those
// the game has.
TEST_F(LedgerTest, ReapplyNamesAnotherGameVersionByItsCounts) {
  const std::wstring a = MadeFor("a", {Whole(1, 1, 1)});
  ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
  gamegen::Installation updated = m_installation;
  updated.archives[0].push_back(gamegen::PlainEntry(gamegen::MakeContents(4000, 5)));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), updated, &error)) << error;
  tool::ReapplyOptions options;
  options.counts = &kCounts;
  const tool::ReapplyResult result = tool::Reapply(Here(), options);
  ASSERT_EQ(result.mods.size(), 1u) << result.problem;
  EXPECT_FALSE(result.mods[0].applied);
  EXPECT_EQ(result.mods[0].problem,
            "a 2.0: made for another game version: it expects 16,12,10,8,6 records, the game has 17,12,10,8,6");
}

namespace {

Bytes LegacyPlan(const tool::Plan& plan, const Bytes& start, const Bytes& origin, const std::vector<uint32_t>& crcs) {
  Bytes out = {'L', 'I', 'N', 'K', 'P', 'L', 'A', 'N'};
  ByteWriter w(&out);
  w.U32(1);
  w.U64(plan.generation);
  w.U32(static_cast<uint32_t>(plan.kind));
  w.U32(plan.wayBack ? 1 : 0);
  w.Text(plan.subject);
  for (const Bytes* ledger : {&start, &origin})
    w.Text(std::string_view(reinterpret_cast<const char*>(ledger->data()), ledger->size()));
  w.U32(static_cast<uint32_t>(plan.steps.size()));
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const tool::PlanStep& step = plan.steps[i];
    w.U32(static_cast<uint32_t>(step.kind));
    w.U32(step.id);
    w.U32(step.mod.overwrites ? 1 : 0);
    w.U32(crcs[i]);
    w.Text(step.mod.name);
    w.Text(step.mod.version);
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

}  // namespace

// An uninstall --with-later killed half way by the earlier tool: its plan,
// ledgers and copies of the first version are brought up to date by the next
// command, and --continue finishes it byte for byte, the mod put back under
// its number.
TEST_F(LedgerTest, AnEarlierUnfinishedPlanIsContinuedAfterItsUpgrade) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring c = Patch("c", {Whole(1, 1, 3), Whole(2, 4, 3)});
  const Bytes aBytes = testing_support::ReadBytes(a), cBytes = testing_support::ReadBytes(c);
  ASSERT_EQ(StatusOf(Install(c)), 0);
  const auto cAlone = Snapshot();
  Reset();
  ASSERT_EQ(StatusOf(Install(a)), 0);
  ASSERT_EQ(StatusOf(Install(c, true)), 0);
  const uint32_t cNumber = tool::ReadLedger(Here()).ledger.entries[1].id;
  // Killed once c and a are out, before c is put back.
  bool cut = false;
  try {
    Uninstall("a", true, nullptr, [&] {
      if (!cut && tool::ReadLedger(Here()).ledger.entries.size() == 1 && PlanLeft()) {
        cut = true;
        throw Killed{};
      }
    });
  } catch (const Killed&) {
  }
  ASSERT_TRUE(cut);
  ASSERT_TRUE(PlanLeft());

  // The mods folder as the earlier tool left it.
  const fs::path mods = m_dir / "linkpatch-mods";
  const std::map<tool::PatchId, uint32_t> crcOf = {
      {platform::Sha256Of(aBytes.data(), aBytes.size()), CrcOf(aBytes)},
      {platform::Sha256Of(cBytes.data(), cBytes.size()), CrcOf(cBytes)}};
  const auto legacy = [&](const tool::Ledger& ledger) {
    std::vector<uint32_t> crcs;
    for (const tool::LedgerEntry& e : ledger.entries) crcs.push_back(crcOf.at(e.patch));
    return LegacyLedger(ledger, crcs);
  };
  const tool::Ledger now = tool::ReadLedger(Here()).ledger;
  tool::Plan plan;
  ASSERT_TRUE(tool::ReadPlan(Here(), &plan));
  std::vector<uint32_t> stepCrcs;
  for (const tool::PlanStep& step : plan.steps) stepCrcs.push_back(crcOf.at(step.mod.patch));
  for (const fs::directory_entry& f : fs::directory_iterator(mods)) {
    const std::string name = f.path().filename().string();
    if (name.rfind("ledger-", 0) == 0 || name.rfind("plan-", 0) == 0) fs::remove(f.path());
  }
  testing_support::WriteBytes(mods / ("ledger-" + std::to_string(now.generation)), legacy(now));
  testing_support::WriteBytes(mods / ("plan-" + std::to_string(plan.generation)),
                              LegacyPlan(plan, legacy(plan.start), legacy(plan.origin), stepCrcs));
  fs::remove_all(mods / "patches");
  fs::create_directories(mods / "patches");
  testing_support::WriteBytes(mods / "patches" / (Hex8(CrcOf(aBytes)) + ".exe"), aBytes);
  testing_support::WriteBytes(mods / "patches" / (Hex8(CrcOf(cBytes)) + ".exe"), cBytes);
  fs::remove(a);
  fs::remove(c);

  tool::ProfileUseOptions options;
  options.counts = &kCounts;
  const tool::PlanResult continued = tool::ContinuePlan(Here(), options);
  ASSERT_EQ(continued.outcome, tool::Outcome::Done) << continued.problem;
  ExpectFiles(cAlone, "continued");
  const tool::Ledger after = tool::ReadLedger(Here()).ledger;
  ASSERT_EQ(InstalledNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(after.entries.back().id, cNumber);
  EXPECT_FALSE(after.legacy);
  EXPECT_FALSE(PlanLeft());
}
