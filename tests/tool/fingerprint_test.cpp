// The game files' fingerprint in the ledger: after each change through the
// tool it is the one a fresh look at the files gives (the tool hashes again
// only what it wrote), and a change made outside the tool is told by the
// files' contents, whatever their times and names say, and kept until the
// mods are applied again or the game restored.
#include "tests/tool/ledger_fixture.h"

#include "manager/fingerprint.h"

namespace {

using FingerprintTest = LedgerTest;

// The files' fingerprint as one taken from nothing, by an installation of
// its own.
tool::GameFingerprint Fresh(const fs::path& dir) {
  tool::Installation fresh(dir.wstring());
  tool::GameFingerprint fp;
  tool::UpdateFingerprint(fresh, &fp);
  return fp;
}

// A ledger as version 2 wrote it: no entries per mod, no fingerprint.
Bytes Version2(const tool::Ledger& ledger) {
  Bytes out = {'L', 'I', 'N', 'K', 'L', 'E', 'D', 'G'};
  ByteWriter w(&out);
  w.U32(2);
  w.U64(ledger.generation);
  w.U32(ledger.nextId);
  w.U32(static_cast<uint32_t>(ledger.entries.size()));
  for (const tool::LedgerEntry& e : ledger.entries) {
    w.U32(e.id);
    w.U32(static_cast<uint32_t>(e.state));
    w.U32((e.hasInfo ? 1 : 0) | (e.applyAgain ? 2 : 0));
    w.Raw(e.patch.data(), e.patch.size());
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
    w.U32(mod.id);
    w.Text(mod.name);
    w.Text(mod.journal);
  }
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

void ExpectSameContents(const tool::GameFingerprint& kept, const tool::GameFingerprint& fresh, const char* after) {
  ASSERT_TRUE(kept.taken) << after;
  for (size_t f = 0; f < 6; ++f) {
    EXPECT_TRUE(kept.files[f].SameContents(fresh.files[f])) << after << ": " << kGameFiles[f];
    EXPECT_EQ(kept.files[f].facts, fresh.files[f].facts) << after << ": " << kGameFiles[f];
  }
  EXPECT_EQ(kept.outside, 0u) << after;
}

TEST_F(FingerprintTest, TheLedgersFingerprintIsTheFilesAfterEachChange) {
  ASSERT_TRUE(m_installation.archives[0][1].compressed);
  // a expands a compressed entry (a copy appended, an index record
  // rewritten); b writes in place; c over a's bytes.
  const std::wstring a = Patch("a", {Whole(0, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = Patch("b", {Whole(1, 5, 2), Whole(2, 4, 2)});
  const std::wstring c = Patch("c", {Whole(0, 1, 3)});
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"a installed", [&] { ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text(); }},
      {"b installed", [&] { ASSERT_EQ(StatusOf(Install(b)), 0) << m_output.Text(); }},
      {"c installed over a", [&] { ASSERT_EQ(StatusOf(Install(c, true)), 0) << m_output.Text(); }},
      {"b uninstalled", [&] { ASSERT_EQ(Uninstall("b"), tool::Outcome::Done); }},
      {"a uninstalled with c", [&] { ASSERT_EQ(Uninstall("a", true), tool::Outcome::Done); }},
      {"restored", [&] { ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done); }},
  };
  for (const auto& step : steps) {
    step.second();
    const tool::Ledger ledger = tool::ReadLedger(Here()).ledger;
    ExpectSameContents(ledger.game, Fresh(m_dir.path()), step.first);
    EXPECT_EQ(tool::ChangedFiles(Here(), ledger.game), 0u) << step.first;
  }
}

TEST_F(FingerprintTest, AChangeOutsideTheToolIsToldByItsContents) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = Patch("b", {Whole(2, 4, 2)});
  const std::wstring d = Patch("d", {Whole(4, 2, 4)});
  const auto write = [&](const char* name, const Bytes& bytes) { testing_support::WriteBytes(m_dir / name, bytes); };
  const auto read = [&](const char* name) { return testing_support::ReadBytes(m_dir / name); };
  const struct {
    const char* what;
    std::function<void()> change;
    uint32_t told;
  } cases[] = {
      {"one byte of an archive, at once", [&] {
         Bytes bytes = read("LINKDATA2.BIN");
         bytes[100] ^= 0xff;
         write("LINKDATA2.BIN", bytes);
       }, 1u << 2},
      {"an archive and the index, a record rewritten", [&] {
         Bytes archive = read("LINKDATA3.BIN");
         archive.back() ^= 1;
         write("LINKDATA3.BIN", archive);
         Bytes index = read("LINKDATA.idx");
         index[40] ^= 1;
         write("LINKDATA.idx", index);
       }, (1u << 3) | (1u << 5)},
      {"an archive a byte longer", [&] {
         Bytes bytes = read("LINKDATA0.BIN");
         bytes.push_back(0);
         write("LINKDATA0.BIN", bytes);
       }, 1u << 0},
      {"an archive gone", [&] { fs::remove(m_dir / "LINKDATA4.BIN"); }, 1u << 4},
      {"the index put back by a new file of the same bytes", [&] {
         const Bytes index = read("LINKDATA.idx");
         fs::remove(m_dir / "LINKDATA.idx");
         write("LINKDATA.idx", index);
       }, 0},
      {"an archive's time moved, its bytes as they were", [&] {
         fs::last_write_time(m_dir / "LINKDATA1.BIN", fs::last_write_time(m_dir / "LINKDATA1.BIN") +
                                                          std::chrono::hours(1));
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
    ASSERT_EQ(StatusOf(Install(b)), 0) << m_output.Text();
    const int64_t installedAt = tool::ReadLedger(Here()).ledger.game.takenNs;
    c.change();
    const tool::OutsideChange seen = tool::ChangedOutside(Here());
    EXPECT_EQ(seen.files, c.told);
    if (c.told == 0) continue;
    EXPECT_EQ(seen.sinceNs, installedAt);
    // A change through the tool over it does not make it the tool's: it is
    // still told, from the same time.
    if ((c.told & (1u << 4)) == 0) {
      ASSERT_EQ(StatusOf(Install(d)), 0) << m_output.Text();
      const tool::OutsideChange still = tool::ChangedOutside(Here());
      EXPECT_EQ(still.files, c.told);
      EXPECT_EQ(still.sinceNs, installedAt);
    }
  }
}

// A ledger written before fingerprints gets one on its first read: the
// files as they are then, nothing told as changed; but what an earlier
// change did to the mods' bytes is still found by their journals.
TEST_F(FingerprintTest, ALedgerWithoutAFingerprintGetsOneOnItsFirstRead) {
  // A plain entry: written in place, inside the archive as it was.
  ASSERT_FALSE(m_installation.archives[2][4].compressed);
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(2, 4, 2)}))), 0) << m_output.Text();
  tool::Ledger earlier = tool::ReadLedger(Here()).ledger;
  earlier.game = tool::GameFingerprint();
  earlier.generation += 1;
  const Bytes file = Version2(earlier);
  tool::Ledger decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodeLedger(file, &decoded, &error)) << error;
  EXPECT_FALSE(decoded.game.taken);
  EXPECT_FALSE(decoded.entries[0].changesKnown);
  testing_support::WriteBytes(m_dir / "linkpatch-mods" / ("ledger-" + std::to_string(earlier.generation)), file);

  // Before that first read, something wrote over the bytes the mod wrote.
  ASSERT_FALSE(earlier.entries[0].spans.empty());
  const tool::OwnedSpan span = earlier.entries[0].spans[0];
  ASSERT_EQ(span.file, 2u);
  Bytes archive = testing_support::ReadBytes(m_dir / kGameFiles[span.file]);
  std::fill_n(archive.begin() + static_cast<ptrdiff_t>(span.offset), span.length, uint8_t{0x5a});
  testing_support::WriteBytes(m_dir / kGameFiles[span.file], archive);

  const tool::Ledger read = tool::ReadLedger(Here()).ledger;
  EXPECT_EQ(read.generation, earlier.generation + 1) << "written again with its fingerprint";
  const tool::GameFingerprint fresh = Fresh(m_dir.path());
  for (size_t f = 0; f < 6; ++f) EXPECT_TRUE(read.game.files[f].SameContents(fresh.files[f])) << kGameFiles[f];
  EXPECT_FALSE(read.game.consistent) << "taken over a mod it did not see applied";
  const tool::OutsideChange seen = tool::ChangedOutside(Here());
  EXPECT_EQ(seen.files, 0u);
  EXPECT_FALSE(seen.asLeft);
  const tool::InstallationStatus status = tool::StatusOf(Here());
  ASSERT_EQ(status.outside.size(), 1u);
  EXPECT_EQ(status.outside[0].rfind("in what #1 a 1.0 owns: ", 0), 0u) << status.outside[0];
}

// Applied again or restored over the files as they are, a change seen from
// outside is settled.
TEST_F(FingerprintTest, RestoringSettlesAChangeFromOutside) {
  ASSERT_EQ(StatusOf(Install(Patch("a", {Whole(1, 1, 1)}))), 0) << m_output.Text();
  Bytes bytes = testing_support::ReadBytes(m_dir / "LINKDATA2.BIN");
  bytes[7] ^= 1;
  testing_support::WriteBytes(m_dir / "LINKDATA2.BIN", bytes);
  ASSERT_EQ(StatusOf(Install(Patch("b", {Whole(3, 1, 2)}))), 0) << m_output.Text();
  EXPECT_EQ(tool::ReadLedger(Here()).ledger.game.outside, 1u << 2);
  ASSERT_EQ(tool::RestoreStock(Here(), {}).outcome, tool::Outcome::Done);
  const tool::Ledger after = tool::ReadLedger(Here()).ledger;
  EXPECT_EQ(after.game.outside, 0u);
  ExpectSameContents(after.game, Fresh(m_dir.path()), "restored");
}

}  // namespace

namespace {

// A failure (a full disk, say) at the last moment of a change, after the
// game files were written: what it leaves is told, with the command that
// finishes the job, and that command (in another process: an installation
// of its own) finishes it, nothing taken for a change from outside.
TEST_F(FingerprintTest, AFailureAfterTheFilesChangedSaysWhatIsLeft) {
  const std::wstring a = Patch("a", {Whole(1, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = Patch("b", {Whole(2, 4, 2)});
  struct Change {
    const char* what;
    std::function<void(std::function<void()>)> run;  // the change, with its moment hook
    std::function<void(tool::Installation&)> finish;   // what the message says finishes it
    const char* says;
  } changes[] = {
      {"an install, the ledger's last write",
       [&](std::function<void()> moment) { Install(b, false, moment); },
       [&](tool::Installation& at) { ASSERT_EQ(tool::UninstallNamed(at, L"2", {}).outcome, tool::Outcome::Done); },
       "the game files hold part of #2 b 1.0 (its apply did not finish); this takes it out:\n  linkpatch-tool "
       "uninstall --dir "},
      {"an uninstall, the ledger's last write",
       [&](std::function<void()> moment) { Uninstall("a", false, nullptr, moment); },
       [&](tool::Installation& at) { ASSERT_EQ(tool::UninstallNamed(at, L"a", {}).outcome, tool::Outcome::Done); },
       "the game files were changed, and the ledger does not record it yet: once the cause is mended, the same "
       "command again finishes the job\n"},
      {"a restore, the ledger's last write",
       [&](std::function<void()> moment) {
         tool::UninstallOptions options;
         options.onMoment = moment;
         tool::RestoreStock(Here(), options);
       },
       [&](tool::Installation& at) { ASSERT_EQ(tool::ContinuePlan(at, {}).outcome, tool::Outcome::Done); },
       "a restore did not finish; this finishes it:\n  linkpatch-tool restore --continue --dir "},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Reset();
    ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
    const fs::path kept = m_patches.path() / "before";
    Keep(kept);
    // The moment before the ledger's last generation is written: the last
    // at which the newest generation there is an older one.
    const auto newest = [&] {
      uint64_t n = 0;
      for (const auto& item : fs::directory_iterator(m_dir / "linkpatch-mods")) {
        const std::string name = item.path().filename().string();
        if (name.rfind("ledger-", 0) == 0) n = std::max<uint64_t>(n, std::stoull(name.substr(7)));
      }
      return n;
    };
    std::vector<uint64_t> generations;
    c.run([&] { generations.push_back(newest()); });
    const uint64_t last = newest();
    int before = 0;
    for (size_t k = 0; k < generations.size(); ++k)
      if (generations[k] < last) before = static_cast<int>(k) + 1;
    const auto done = Snapshot();
    Bring(kept);
    int moment = 0;
    try {
      tool::ChangingInstallation changing(Here());
      c.run([&] {
        if (++moment == before) throw Failure("linkpatch-mods: no space left on device");
      });
      ADD_FAILURE() << "no failure";
    } catch (const Failure&) {
    }
    const std::string state = tool::ChangingInstallation::TakeStateAfterFailure();
    EXPECT_EQ(state.rfind(c.says, 0), 0u) << state;
    tool::Installation later(m_dir.path().wstring());
    EXPECT_EQ(tool::ChangedOutside(later).files, 0u) << "before it is finished";
    c.finish(later);
    if (std::string(c.what).rfind("an install", 0) != 0) ExpectFiles(done, "finished");
    EXPECT_EQ(tool::ReadLedger(later).ledger.game.outside, 0u);
  }
}

}  // namespace

namespace {

// What status says from the ledger alone, where the files are as the tool
// left them, is what it says from the journals and the files: on mods that
// expand entries, overwrite each other, and one taken out that left its
// copy as unused space under a later one's.
TEST_F(FingerprintTest, StatusFromTheLedgerIsStatusFromTheJournals) {
  ASSERT_TRUE(m_installation.archives[0][1].compressed);
  ASSERT_TRUE(m_installation.archives[3][1].compressed);
  const std::wstring a = Patch("a", {Whole(0, 1, 1), Motion(3, 3, 1)});
  const std::wstring b = Patch("b", {Whole(1, 5, 2), Whole(2, 4, 2)});
  const std::wstring c = Patch("c", {Whole(0, 1, 3)});
  const std::wstring x = Patch("x", {Whole(3, 1, 4)});
  const std::wstring y = Patch("y", {Whole(3, 2, 5)});
  const auto text = [](const tool::InstallationStatus& s) {
    std::string all = s.foreign + "\n";
    for (const tool::EntryStatus& e : s.entries) {
      all += e.entry + " " + e.owner;
      for (const std::string& under : e.under) all += " over " + under;
      all += "\n";
    }
    for (const std::string& line : s.outside) all += "outside: " + line + "\n";
    return all;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"a and b", [&] {
         ASSERT_EQ(StatusOf(Install(a)), 0) << m_output.Text();
         ASSERT_EQ(StatusOf(Install(b)), 0) << m_output.Text();
       }},
      {"c over a", [&] { ASSERT_EQ(StatusOf(Install(c, true)), 0) << m_output.Text(); }},
      {"b taken out", [&] { ASSERT_EQ(Uninstall("b"), tool::Outcome::Done); }},
      {"x and y expanding in one archive", [&] {
         ASSERT_EQ(StatusOf(Install(x)), 0) << m_output.Text();
         ASSERT_EQ(StatusOf(Install(y)), 0) << m_output.Text();
       }},
      {"x taken out, its copy left under y's", [&] { ASSERT_EQ(Uninstall("x"), tool::Outcome::Done); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.first);
    step.second();
    const tool::InstallationStatus fast = tool::StatusOf(Here());
    ASSERT_TRUE(fast.changedOutside.asLeft);
    // The same files, their fingerprint taken as not the tool's own: every
    // mod told from its journal and checked against the files.
    tool::Ledger ledger = tool::ReadLedger(Here()).ledger;
    ledger.game.consistent = false;
    tool::WriteLedger(Here(), &ledger);
    const tool::InstallationStatus slow = tool::StatusOf(Here());
    ASSERT_FALSE(slow.changedOutside.asLeft);
    EXPECT_EQ(text(fast), text(slow));
    ledger = tool::ReadLedger(Here()).ledger;
    ledger.game.consistent = true;
    tool::WriteLedger(Here(), &ledger);
  }
  // x is kept in the list, taken out, for the copy it left under y's (which
  // y's copy, after it, accounts for); that copy is no change from outside.
  const tool::Ledger ledger = tool::ReadLedger(Here()).ledger;
  ASSERT_TRUE(std::any_of(ledger.entries.begin(), ledger.entries.end(), [](const tool::LedgerEntry& e) {
    return e.name == "x" && e.state == tool::LedgerState::Removed;
  }));
  EXPECT_TRUE(tool::StatusOf(Here()).outside.empty());
}

}  // namespace
