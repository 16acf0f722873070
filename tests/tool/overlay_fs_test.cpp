// The dry runs' file system: it behaves like the files it covers, never
// changes them, and refuses writing where the real files would.
#include "dryrun/overlay_fs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/patch_run.h"
#include "patch/payload.h"
#include "platform/file.h"
#include "tests/support/test_support.h"
#include "dryrun/dry_run.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "testdata/random.h"

namespace {

using gamegen::Bytes;
namespace fs = std::filesystem;

// The overlay against a plain model of one file: random writes, reads and
// length changes agree byte for byte, and the real file is never touched.
TEST(OverlayFileSystemTest, BehavesLikeTheFileItCovers) {
  testing_support::TempDir dir;
  // At 5000 bytes the file is shorter than the offsets below, which go up to 6999, so steps also
  // start past its end.
  const Bytes real = gamegen::MakeContents(5000, 3);
  testing_support::WriteBytes(dir / "f.bin", real);
  tool::OverlayFileSystem overlay(platform::NativeFileSystem());
  // Installed before the Open below, so that CFile reaches the overlay instead of the disk.
  platform::ScopedFileSystem installed(overlay);
  CFile file;
  ASSERT_TRUE(file.Open((dir / "f.bin").wstring().c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE));
  Bytes model = real;
  // The fixed seed makes a failing step number repeatable.
  gamegen::Random random(99);
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = random.Next() % 10;
    const uint64_t at = random.Next() % 7000;
    const uint32_t n = random.Next() % 600;
    if (op < 4) {
      const Bytes data = gamegen::MakeContents(n, random.Next());
      file.Seek(static_cast<int64_t>(at), CFile::begin);
      file.Write(data.data(), n);
      // A write past the end fills the gap with zeros: 10 bytes at 6000 in a 5000-byte file make
      // it 6010 long, with 5000 to 5999 zero.
      if (model.size() < at + n) model.resize(at + n, 0);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(at));
    } else if (op == 4) {
      const uint64_t length = random.Next() % 7000;
      file.SetLength(length);
      // Cutting and growing again must not bring old bytes back: after a cut to 2000 and a growth
      // to 4000, bytes 2000 to 3999 are zero, though the covered file still has data there.
      model.resize(length, 0);
    } else {
      Bytes got(n);
      file.Seek(static_cast<int64_t>(at), CFile::begin);
      got.resize(file.Read(got.data(), n));
      // Both ends are clamped to the model's length: of 5000 bytes, 300 asked for at 4900 give
      // 100, and a read at 6000 gives none.
      const Bytes want(model.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(at, model.size())),
                       model.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(at + n, model.size())));
      ASSERT_EQ(got, want) << "step " << step;
    }
    // Checked after reads too, which must leave the length alone.
    ASSERT_EQ(file.GetLength(), model.size());
  }
  file.Close();
  EXPECT_EQ(testing_support::ReadBytes(dir / "f.bin"), real);
  // However many writes and length changes it took, one file counts as one change.
  ASSERT_EQ(overlay.Changes().size(), 1u);
}

// Over a file that can't be opened for writing, the dry run ends each
// entry as the real run does.
class ReadOnlyFile final : public platform::FileSystem {
 public:
  explicit ReadOnlyFile(std::wstring name) : m_name(std::move(name)) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override {
    // Only opening for writing is refused; the same file still opens for reading.
    if ((flags & OPEN_READ_WRITE) != 0 && !Writable(path)) {
      *reason = "permission denied";
      return nullptr;
    }
    return platform::NativeFileSystem().Open(path, flags, reason);
  }
  // Compares the last part of the path alone, case included, so the folder doesn't matter.
  bool Writable(const std::wstring& path) const { return fs::path(path).filename().wstring() != m_name; }

 private:
  std::wstring m_name;
};

TEST(OverlayFileSystemTest, RefusesWritingWhereTheRealRunCannot) {
  const fs::path before = fs::current_path();
  testing_support::TempDir dir;
  fs::current_path(dir.path());
  const gamegen::Installation installation = gamegen::SampleInstallation(CompiledExpectedCounts().a);
  const struct {
    const wchar_t* readOnly;
    const char* expected;
  } cases[] = {{L"LINKDATA.idx", "Processing patch LINKDATA1-1: \tCan't expand data\n"},
               {L"LINKDATA3.BIN", "Can't open LINKDATA3.BIN\n"},
               {L"nothing", "Processing patch LINKDATA1-1: Done\n"}};
  for (const auto& c : cases) {
    std::string error;
    // Written anew for each case, because the real run of the case before may have changed the
    // files.
    ASSERT_TRUE(gamegen::WriteInstallation(dir.path(), installation, &error));
    Bytes patch;
    ASSERT_TRUE(tool::BuildPatch(Bytes(64, 0), LAYOUT_FIRST,
                                 {{1, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[1][1].size, 1), ""},
                                  {0, 0, PATCH_TYPE_ENTRY, Bytes(installation.archives[0][0].stored.size(), 2), ""}},
                                 &patch, &error));
    testing_support::WriteBytes(dir / "patch.exe", patch);
    ReadOnlyFile base(c.readOnly);
    // The overlay is given the same test that the base's Open uses, so both runs meet the refusal
    // at the same file.
    tool::OverlayFileSystem overlay(base, [&base](const std::wstring& path) { return base.Writable(path); });
    StringRunOutput dry;
    StringRunOutput real;
    RunOptions options;
    options.output = &dry;
    {
      // The dry run goes first: had it changed a file, the real run after it would start from
      // other contents.
      platform::ScopedFileSystem installed(overlay);
      RunPatch((dir / "patch.exe").wstring(), options);
    }
    options.output = &real;
    {
      platform::ScopedFileSystem installed(base);
      RunPatch((dir / "patch.exe").wstring(), options);
    }
    EXPECT_EQ(dry.Text(), real.Text());
    // Equal texts alone would also pass if both runs failed in the same wrong way.
    EXPECT_NE(real.Text().find(c.expected), std::string::npos) << real.Text();
  }
  fs::current_path(before);
}

}  // namespace
