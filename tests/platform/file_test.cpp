// The file object on the real file system, in a temporary folder.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deep_folder.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/host_files.h"
#include "tests/support/test_support.h"
#include "tests/support/sparse_file.h"

namespace {

using testing_support::Bytes;
using testing_support::FaultFileSystem;
using testing_support::FaultMode;
using testing_support::FileOp;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

constexpr uint32_t kExclusiveReadWrite = OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE;  // 0x12
constexpr uint32_t kExclusiveRead = OPEN_READ;                                     // 0x00
constexpr uint32_t kSharedRead = OPEN_READ | OPEN_SHARE_DENY_NONE;                 // 0x40
constexpr uint32_t kUsedFlags[] = {kExclusiveReadWrite, kExclusiveRead, kSharedRead};

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

class FileTest : public ::testing::Test {
 protected:
  // A file of the given contents in the temporary folder; its wide path.
  std::wstring MakeFile(const std::string& name, const Bytes& contents) {
    WriteBytes(m_dir / name, contents);
    return (m_dir / name).wstring();
  }

  TempDir m_dir;
};

TEST_F(FileTest, OpenOfAMissingFileFailsAndCreatesNothing) {
  const fs::path missing = m_dir / "missing.bin";
  for (uint32_t flags : kUsedFlags) {
    CFile file;
    bool opened = true;
    EXPECT_NO_THROW(opened = file.Open(missing.wstring().c_str(), flags)) << flags;
    EXPECT_FALSE(opened) << flags;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(fs::exists(missing)) << flags;
    // The same with the error object: it gets the name and the reason.
    CFileException error;
    EXPECT_FALSE(file.Open(missing.wstring().c_str(), flags, &error));
    EXPECT_EQ(error.FileName(), missing.wstring());
    EXPECT_EQ(error.Reason(), std::strerror(ENOENT));
    EXPECT_EQ(std::string(error.what()), missing.u8string() + ": " + std::strerror(ENOENT));
  }
}

TEST_F(FileTest, OpenNeverTruncates) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  for (uint32_t flags : kUsedFlags) {
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), flags)) << flags;
    EXPECT_EQ(file.GetLength(), 10u);
  }
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("0123456789"));
}

TEST_F(FileTest, OpenRefusesDirectoriesAndEmptyNames) {
  CFile file;
  EXPECT_FALSE(file.Open(m_dir.path().wstring().c_str(), kExclusiveRead));
  EXPECT_FALSE(file.Open(L"", kExclusiveRead));
  EXPECT_FALSE(file.Open(nullptr, kExclusiveRead));
  EXPECT_FALSE(file.IsOpen());
  CFileException error;
  EXPECT_FALSE(file.Open(m_dir.path().wstring().c_str(), kExclusiveRead, &error));
  EXPECT_EQ(error.FileName(), m_dir.path().wstring());
  EXPECT_FALSE(error.Reason().empty());
  EXPECT_FALSE(file.Open(nullptr, kExclusiveRead, &error));
  EXPECT_EQ(error.Reason(), "no file name");
}

// An installed file system that raises still makes Open report by its result.
class RaisingFileSystem : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t, std::string*) override {
    if (path.back() == L'm') throw std::bad_alloc();
    throw CFileException(path, "refused");
  }
};

TEST_F(FileTest, OpenReportsARaisingFileSystemByItsResult) {
  RaisingFileSystem raising;
  platform::FileSystem* before = platform::SetFileSystem(&raising);
  CFile file;
  bool opened[2] = {true, true};
  CFileException errors[2];
  EXPECT_NO_THROW(opened[0] = file.Open(L"x.mem", kExclusiveRead, &errors[0]));
  EXPECT_NO_THROW(opened[1] = file.Open(L"x.bin", kExclusiveRead, &errors[1]));
  platform::SetFileSystem(before);
  EXPECT_FALSE(opened[0]);
  EXPECT_FALSE(opened[1]);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(errors[0].FileName(), L"x.mem");
  EXPECT_EQ(errors[0].Reason(), std::bad_alloc().what());
  EXPECT_EQ(errors[1].Reason(), "refused");
}

// The position is the file object's alone: an operation that fails part way
// leaves it where it was, so the next one starts from there.
TEST_F(FileTest, FailedReadOrWriteLeavesThePositionWhereItWas) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  FaultFileSystem failing;
  platform::ScopedFileSystem installed(failing);
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  file.Seek(2, CFile::begin);
  char got[4] = {};
  failing.Inject(FileOp::Read, 1, FaultMode::Once);
  EXPECT_THROW(file.Read(got, 4), CFileException);
  EXPECT_EQ(file.Seek(0, CFile::current), 2u);
  ASSERT_EQ(file.Read(got, 4), 4u);
  EXPECT_EQ(std::string(got, 4), "2345");
  // The write stores "ab" and fails; "wxyz" then goes where "abcd" was to go.
  failing.Inject(FileOp::Write, 1, FaultMode::HalfWrite);
  EXPECT_THROW(file.Write("abcd", 4), CFileException);
  EXPECT_EQ(file.Seek(0, CFile::current), 6u);
  failing.Inject(FileOp::Write, 0, FaultMode::Once);  // no fault from here on
  file.Write("wxyz", 4);
  EXPECT_EQ(file.Seek(0, CFile::current), 10u);
  file.Close();
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("012345wxyz"));
}

TEST_F(FileTest, RelativePathsStartAtTheCurrentFolder) {
  MakeFile("here.bin", Text("abc"));
  const fs::path before = fs::current_path();
  fs::current_path(m_dir.path());
  CFile file;
  const bool opened = file.Open(L"here.bin", kExclusiveRead);
  fs::current_path(before);
  ASSERT_TRUE(opened);
  EXPECT_EQ(file.GetLength(), 3u);
}

TEST_F(FileTest, WidePathsReachTheFileOfThatName) {
  // The same name spelt out in UTF-8 and as a wide string.
  WriteBytes(m_dir.path() / fs::u8path("d\xc3\xa4t-\xe6\x96\x87-\xf0\x9f\x98\x80.bin"), Text("wide"));
  const std::wstring path = m_dir.path().wstring() + L"/d\u00e4t-\u6587-\U0001F600.bin";
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveRead));
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "wide");
}

// A POSIX file name may hold bytes that are not UTF-8; the path the system
// gives must name the same file when it goes back to the system.
TEST(Utf8Test, EveryByteStringSurvivesTheRoundTrip) {
  const std::string cases[] = {
      "plain",          "d\xc3\xa4t",    "dir\xff",        "\xc0\xaf",  // overlong slash
      "\xed\xa0\x80",   // an encoded surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xe6\x96",       // cut short
      "\x80x\xbf",      "\xf0\x9f\x98\x80",
  };
  for (const std::string& bytes : cases) EXPECT_EQ(WideToUtf8(Utf8ToWide(bytes)), bytes) << bytes;
  EXPECT_EQ(Utf8ToWide("d\xc3\xa4t"), L"d\u00e4t");
}

TEST_F(FileTest, NamesThatAreNotUtf8ReachTheirFile) {
  const std::string name = "bad-\xff\xfe-name.bin";
  WriteBytes(m_dir.path() / name, Text("raw"));
  const std::wstring path = Utf8ToWide((m_dir.path() / name).string());
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveRead));
  EXPECT_EQ(file.GetLength(), 3u);
}

TEST_F(FileTest, ReadDeliversFewerBytesAtTheEndWithoutError) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kSharedRead));
  EXPECT_EQ(file.Seek(4, CFile::begin), 4u);
  char buffer[100] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  // Past the end reads nothing, and is no error either.
  file.Seek(1000, CFile::begin);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
}

TEST_F(FileTest, ReadAndWriteMoveThePosition) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  char buffer[3] = {};
  file.Read(buffer, 3);
  file.Write("ab", 2);
  EXPECT_EQ(file.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "567");
  file.Close();
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("012ab56789"));
}

TEST_F(FileTest, WriteStoresAllBytesAndExtendsTheFile) {
  const std::wstring path = MakeFile("data.bin", Text("0123"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  const Bytes block = testing_support::Bytes(300000, 0x5A);
  file.Seek(0, CFile::end);
  file.Write(block.data(), static_cast<uint32_t>(block.size()));
  // A write past the end leaves zero bytes in the gap.
  file.Seek(6, CFile::end);
  file.Write("z", 1);
  EXPECT_EQ(file.GetLength(), 4u + block.size() + 7u);
  file.Close();
  Bytes expected = Text("0123");
  expected.insert(expected.end(), block.begin(), block.end());
  expected.insert(expected.end(), 6, 0);
  expected.push_back('z');
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), expected);
}

TEST_F(FileTest, SeekFromTheBeginningAndFromTheEnd) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveRead));
  EXPECT_EQ(file.Seek(-3, CFile::end), 7u);
  char c = 0;
  file.Read(&c, 1);
  EXPECT_EQ(c, '7');
  EXPECT_EQ(file.Seek(2, CFile::begin), 2u);
  file.Read(&c, 1);
  EXPECT_EQ(c, '2');
  EXPECT_EQ(file.Seek(2, CFile::current), 5u);
  EXPECT_EQ(file.Seek(0, CFile::end), 10u);
  EXPECT_EQ(file.Seek(-10, CFile::end), 0u);
  EXPECT_THROW(file.Seek(-11, CFile::end), CFileException);
  EXPECT_THROW(file.Seek(-1, CFile::begin), CFileException);
}

// A sparse file reaches past 4 GiB without taking the space.
TEST_F(FileTest, PositionsAndLengthsAre64Bit) {
  SKIP_UNLESS_SPARSE_FILES(m_dir.path());
  const std::wstring path = MakeFile("big.bin", Text("head"));
  constexpr uint64_t kFar = (5ull << 30) + 7;  // low half 0x40000007
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  EXPECT_EQ(file.Seek(static_cast<int64_t>(kFar), CFile::begin), kFar);
  file.Write("tail", 4);
  EXPECT_EQ(file.GetLength(), kFar + 4);
  EXPECT_EQ(file.Seek(-4, CFile::end), kFar);
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "tail");
  // The wrapped position holds none of it.
  file.Seek(static_cast<int64_t>(kFar & 0xFFFFFFFFu), CFile::begin);
  EXPECT_EQ(file.Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  file.Close();
  EXPECT_EQ(fs::file_size(m_dir / "big.bin"), kFar + 4);
}

TEST_F(FileTest, AccessFollowsTheFlags) {
  const std::wstring path = MakeFile("data.bin", Text("0123"));
  char c = 0;
  CFile writeOnly;
  ASSERT_TRUE(writeOnly.Open(path.c_str(), OPEN_WRITE | OPEN_SHARE_EXCLUSIVE));
  writeOnly.Write("9", 1);
  EXPECT_THROW(writeOnly.Read(&c, 1), CFileException);
  writeOnly.Close();
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("9123"));
  CFile invalid;
  EXPECT_FALSE(invalid.Open(path.c_str(), OPEN_WRITE | OPEN_READ_WRITE));
}

TEST_F(FileTest, SetLengthAndFlush) {
  const std::wstring path = MakeFile("data.bin", Text("0123456789"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  file.SetLength(4);
  file.Flush();
  EXPECT_EQ(file.GetLength(), 4u);
  file.Close();
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("0123"));
}

TEST_F(FileTest, FailuresRaiseTheFileErrorWithNameAndReason) {
  const std::wstring path = MakeFile("data.bin", Text("0123"));
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kSharedRead));
  try {
    file.Write("x", 1);  // opened for reading only
    FAIL() << "the write did not raise";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.FileName(), path);
    EXPECT_FALSE(e.Reason().empty());
    EXPECT_EQ(std::string(e.what()), WideToUtf8(path) + ": " + e.Reason());
  }
  try {
    file.Seek(-1, CFile::begin);
    FAIL() << "the seek did not raise";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.FileName(), path);
    EXPECT_FALSE(e.Reason().empty());
  }
  EXPECT_EQ(ReadBytes(m_dir / "data.bin"), Text("0123"));
}

// A write that crosses the process's file size limit (SIGXFSZ ignored) stores
// part of its bytes or none and fails with EFBIG, as on a full disk.
TEST_F(FileTest, WriteThatCanNotStoreEverythingRaises) {
  const std::wstring path = MakeFile("data.bin", Text("0123"));
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct Restore {
    struct rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, handler);
    }
  } restore{before, ::signal(SIGXFSZ, SIG_IGN)};
  struct rlimit limited = {std::min<rlim_t>(4096, before.rlim_max), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  file.Seek(0, CFile::end);
  const Bytes block(8192, 'x');
  try {
    file.Write(block.data(), static_cast<uint32_t>(block.size()));
    FAIL() << "the write did not raise";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.FileName(), path);
    EXPECT_FALSE(e.Reason().empty());
  }
}

// Opens the other end of a FIFO if an open of it is still waiting after ten
// seconds, so that a test of a hanging open fails instead of hanging.
class FifoRelease {
 public:
  explicit FifoRelease(const fs::path& fifo)
      : m_thread([this, fifo] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_done.wait_for(lock, std::chrono::seconds(10), [this] { return m_bFinished; })) return;
          m_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
          m_bReleased = true;
        }) {}
  ~FifoRelease() { Finish(); }
  // True when an open had to be let go.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bFinished = true;
    }
    m_done.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return m_bReleased;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_bFinished = false;
  bool m_bReleased = false;
  int m_fd = -1;
  std::thread m_thread;
};

// Only regular files open: a FIFO (whose open would wait for a writer or a
// reader), a link to one, a folder and devices are each refused as a failed
// open with the reason said, with every flag, at once.
TEST_F(FileTest, OnlyRegularFilesOpen) {
  const fs::path fifo = m_dir / "LINKDATA.idx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(fifo, m_dir / "LINKDATA2.BIN");
  fs::create_directory(m_dir / "folder");
  const std::string notRegular = "not a regular file";
  struct Case {
    fs::path path;
    std::string reason;
  };
  std::vector<Case> cases = {{fifo, notRegular},
                             {m_dir / "LINKDATA2.BIN", notRegular},
                             {m_dir / "folder", std::strerror(EISDIR)},
                             {"/dev/null", notRegular}};
  if (!testing_support::FullDevice().empty()) cases.push_back({testing_support::FullDevice(), notRegular});
  FifoRelease release(fifo);
  for (const Case& c : cases)
    for (uint32_t flags : {kExclusiveReadWrite, kExclusiveRead, kSharedRead, OPEN_WRITE | OPEN_SHARE_EXCLUSIVE}) {
      SCOPED_TRACE(c.path.string() + ", flags " + std::to_string(flags));
      CFile file;
      EXPECT_FALSE(file.Open(c.path.wstring().c_str(), flags));
      EXPECT_FALSE(file.IsOpen());
      std::string reason;
      EXPECT_EQ(platform::NativeFileSystem().Open(c.path.wstring(), flags, &reason), nullptr);
      EXPECT_EQ(reason, c.reason);
    }
  EXPECT_FALSE(release.Finish()) << "an open waited for the FIFO's other end";
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A link to a regular file is that file.
  const std::wstring target = MakeFile("data.bin", Text("0123"));
  fs::create_symlink(m_dir / "data.bin", m_dir / "link.bin");
  CFile file;
  ASSERT_TRUE(file.Open((m_dir / "link.bin").wstring().c_str(), kExclusiveReadWrite));
  EXPECT_EQ(file.GetLength(), 4u);
  // Unless OPEN_NO_FOLLOW asks for the name itself: a link is then refused,
  // whatever it points at, and the file behind it opens by its own name.
  for (const fs::path& link : {m_dir / "link.bin", m_dir / "LINKDATA2.BIN"}) {
    SCOPED_TRACE(link.string());
    CFile refused;
    CFileException error;
    EXPECT_FALSE(refused.Open(link.wstring().c_str(), kSharedRead | OPEN_NO_FOLLOW, &error));
    EXPECT_EQ(error.Reason(), "a symbolic link (not followed)");
  }
  CFile itself;
  EXPECT_TRUE(itself.Open(target.c_str(), kSharedRead | OPEN_NO_FOLLOW));
}

// A path longer than the system takes in one call opens as any other, with
// every flag; what isn't there or isn't a regular file is refused as well.
TEST_F(FileTest, PathsOfAnyLengthOpen) {
  const testing_support::DeepFolder deep(m_dir.path(), 5000);
  ASSERT_GT(deep.path().size(), static_cast<size_t>(PATH_MAX));
  const fs::path shortPath = m_dir / "data.bin";
  WriteBytes(shortPath, Text("0123456789"));
  deep.MoveIn(shortPath, "data.bin");
  ASSERT_EQ(::mkfifoat(deep.fd(), "fifo", 0644), 0);
  const std::wstring path = Utf8ToWide(deep.path() + "/data.bin");
  for (uint32_t flags : kUsedFlags) {
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), flags)) << flags;
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
  }
  {
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
    file.Seek(0, CFile::end);
    file.Write("ab", 2);
    CFile second;  // held: the lock is on the file, however it was named
    EXPECT_FALSE(second.Open(path.c_str(), kExclusiveRead));
  }
  // "." and ".." on the way mean what they mean to the system.
  const std::wstring roundabout = Utf8ToWide(deep.path() + "/../" + std::string(250, 'd') + "/./data.bin");
  CFile file;
  ASSERT_TRUE(file.Open(roundabout.c_str(), kSharedRead));
  EXPECT_EQ(file.GetLength(), 12u);
  FifoRelease release(deep.path() + "/fifo");
  for (const char* name : {"missing.bin", "fifo"}) {
    CFile refused;
    EXPECT_FALSE(refused.Open(Utf8ToWide(deep.path() + "/" + name).c_str(), kSharedRead)) << name;
  }
  EXPECT_FALSE(release.Finish()) << "an open waited for the FIFO's other end";
  struct stat st;
  EXPECT_NE(::fstatat(deep.fd(), "missing.bin", &st, 0), 0) << "an open created a file";
}

TEST_F(FileTest, OperationsOnAClosedFileRaise) {
  CFile file;
  char c = 0;
  EXPECT_THROW(file.Read(&c, 1), CFileException);
  EXPECT_THROW(file.Write(&c, 1), CFileException);
  EXPECT_THROW(file.Seek(0, CFile::begin), CFileException);
  EXPECT_THROW(file.GetLength(), CFileException);
  EXPECT_NO_THROW(file.Close());
}

TEST(AllocateBufferTest, RaisesTheMemoryErrorWhenItCanNotAllocate) {
  EXPECT_NE(AllocateBuffer(0), nullptr);
  EXPECT_THROW(AllocateBuffer(UINT64_MAX), CMemoryException);
}

// Two openers of one file: without sharing the second fails; flags 0x40
// take no lock (the native lock is advisory, so they don't meet one either).
struct SharingCase {
  uint32_t first, second;
  bool secondOpens;
};

void PrintTo(const SharingCase& c, std::ostream* os) {
  *os << std::hex << "0x" << c.first << " then 0x" << c.second;
}

class SharingTest : public FileTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, SecondOpener) {
  const SharingCase c = GetParam();
  const std::wstring path = MakeFile("LINKDATA0.BIN", Text("data"));
  CFile first, second;
  ASSERT_TRUE(first.Open(path.c_str(), c.first));
  CFileException error;
  EXPECT_EQ(second.Open(path.c_str(), c.second, &error), c.secondOpens);
  if (!c.secondOpens) {
    EXPECT_EQ(error.Reason(), std::string(std::strerror(EWOULDBLOCK)) + " (held by another program)");
  }
  EXPECT_EQ(second.IsOpen(), c.secondOpens);
  EXPECT_EQ(first.GetLength(), 4u);  // the first opener is unaffected
  // Once the first closes, nothing holds the file any more.
  first.Close();
  second.Close();
  CFile third;
  EXPECT_TRUE(third.Open(path.c_str(), c.second));
}

INSTANTIATE_TEST_SUITE_P(Flags, SharingTest,
                         ::testing::Values(SharingCase{kExclusiveReadWrite, kExclusiveReadWrite, false},
                                           SharingCase{kExclusiveReadWrite, kExclusiveRead, false},
                                           SharingCase{kExclusiveRead, kExclusiveReadWrite, false},
                                           SharingCase{kExclusiveRead, kExclusiveRead, false},
                                           SharingCase{kSharedRead, kExclusiveReadWrite, true},
                                           SharingCase{kSharedRead, kExclusiveRead, true},
                                           SharingCase{kSharedRead, kSharedRead, true},
                                           SharingCase{kExclusiveReadWrite, kSharedRead, true}),
                         [](const ::testing::TestParamInfo<SharingCase>& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "x%02X_then_x%02X", info.param.first, info.param.second);
                           return std::string(name);
                         });

TEST_F(FileTest, DestructionAndReopeningCloseTheFile) {
  const std::wstring path = MakeFile("LINKDATA0.BIN", Text("data"));
  const std::wstring other = MakeFile("other.bin", Text("other"));
  {
    CFile held;
    ASSERT_TRUE(held.Open(path.c_str(), kExclusiveReadWrite));
  }
  CFile file;
  ASSERT_TRUE(file.Open(path.c_str(), kExclusiveReadWrite));
  // Opening another file closes the first, which is then free again.
  ASSERT_TRUE(file.Open(other.c_str(), kExclusiveReadWrite));
  EXPECT_EQ(file.GetLength(), 5u);
  CFile again;
  EXPECT_TRUE(again.Open(path.c_str(), kExclusiveReadWrite));
}

TEST_F(FileTest, SharingFollowsTheFileNotItsName) {
  const std::wstring path = MakeFile("LINKDATA0.BIN", Text("data"));
  fs::create_directory(m_dir / "sub");
  const std::wstring roundabout = (m_dir / "sub" / ".." / "LINKDATA0.BIN").wstring();
  CFile first, second;
  ASSERT_TRUE(first.Open(path.c_str(), kExclusiveReadWrite));
  EXPECT_FALSE(second.Open(roundabout.c_str(), kExclusiveRead));
}

}  // namespace
