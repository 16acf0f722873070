// The patch run and the program's framework, in-process: what can't be
// reached from outside the patcher.
#include "app/patch_run.h"

#include <gtest/gtest.h>

#include <new>

#include "app/framework.h"
#include "platform/file.h"
#include "platform/module.h"
#include "tests/support/test_support.h"

namespace {

TEST(PatchRun, PatchFileThatDoesNotOpenIsReported) {
  testing_support::TempDir dir;
  StringRunOutput output;
  RunOptions options;
  options.output = &output;
  int entries = 0;
  // Counts the entry reports: a run that can't open its patch must end before it reports a single
  // entry.
  options.onEntry = [&](const EntryReport&) { ++entries; };
  const RunResult result = RunPatch((dir / "no-such-patch.exe").wstring(), options);
  EXPECT_EQ(output.Text(), "Can't open patch data\n");
  EXPECT_EQ(result.end, RunEnd::NoPatch);
  EXPECT_EQ(entries, 0);
}

// A file system whose files open but fail every length query by running out
// of memory inside the library (std::bad_alloc, not the file layer's error).
class ExhaustedFileSystem final : public platform::FileSystem {
  class Handle final : public platform::FileHandle {
   public:
    // Reports success with no bytes read, as at the end of a file. The other calls succeed as
    // well, so the exception from GetLength is the only failure a run can meet here.
    bool ReadAt(uint64_t, void*, size_t, size_t* got, std::string*) override { return *got = 0, true; }
    bool WriteAt(uint64_t, const void*, size_t, std::string*) override { return true; }
    bool GetLength(uint64_t*, std::string*) override { throw std::bad_alloc(); }
    bool SetLength(uint64_t, std::string*) override { return true; }
    bool Flush(std::string*) override { return true; }
    bool Close(std::string*) override { return true; }
  };

 public:
  // Name and flags are ignored, so the patch.exe that the test passes needn't exist.
  std::unique_ptr<platform::FileHandle> Open(const std::wstring&, uint32_t, std::string*) override {
    return std::unique_ptr<platform::FileHandle>(new Handle);
  }
};

TEST(PatchRun, AllocationFailureIsReportedNotRaised) {
  ExhaustedFileSystem exhausted;
  // SetFileSystem hands back the file system it replaces. That one must be put back before this
  // test returns, because exhausted lives on its stack. The check in between is an EXPECT, which
  // carries on after a failure and so still reaches the restore.
  platform::FileSystem* before = platform::SetFileSystem(&exhausted);
  StringRunOutput output;
  RunOptions options;
  options.output = &output;
  RunResult result;
  EXPECT_NO_THROW(result = RunPatch(L"patch.exe", options));
  platform::SetFileSystem(before);
  EXPECT_EQ(output.Text(), "Error: out of memory\n");
  EXPECT_EQ(result.end, RunEnd::Failed);
}

TEST(Framework, InitialisationRecordsTheProgramAndItsPath) {
  // Constructing the object is what registers it: AfxGetApp must return it before AfxWinInit is
  // called.
  CWinApp app(nullptr);
  ASSERT_EQ(AfxGetApp(), &app);
  EXPECT_EQ(app.m_pszAppName, nullptr);
  const platform::InstanceHandle self = platform::GetModuleHandleW(nullptr);
  ASSERT_NE(AfxWinInit(self, nullptr, L"app_tests --flag", 0), 0);
  EXPECT_EQ(app.m_hInstance, self);
  EXPECT_EQ(app.m_strCmdLine, L"app_tests --flag");
  EXPECT_EQ(app.m_nCmdShow, 0);
  const std::filesystem::path path(app.m_strModulePath);
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  // Ties the test to its program's file name: it fails when the test executable is called anything
  // but app_tests.
  EXPECT_EQ(path.stem(), "app_tests");
}

TEST(Framework, InitialisationFailsWithoutTheExecutablesPath) {
  CWinApp app(nullptr);
  int other = 0;  // no module was loaded from here
  EXPECT_EQ(AfxWinInit(&other, nullptr, L"", 0), 0);
}

TEST(Framework, InitialisationFailsWithoutAnApplicationObject) {
  // Also requires that the CWinApp objects of tests run earlier in this process took back their
  // registration when destroyed.
  EXPECT_EQ(AfxGetApp(), nullptr);
  EXPECT_EQ(AfxWinInit(platform::GetModuleHandleW(nullptr), nullptr, L"", 0), 0);
}

}  // namespace
