/*
 * Checks where a new file may go, writes it through a temporary that is moved into place, and
 * reads whole files into memory. The two write helpers drive a NewFileWriter through Begin, Write
 * and Commit in that order; Begin checks the path, clears old temporaries and creates the new one,
 * and a failed step abandons it before throwing. Both readers end in ReadWhole, which turns the
 * file layer's exceptions into Failure. The notice sink is the one piece of state shared between
 * calls.
 */
#include "io/atomic_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "platform/file.h"
#include "base/display_text.h"
#include "base/error.h"
#include "platform/path.h"

namespace tool {
namespace {

std::wstring LastComponent(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"/\\");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// The folder path names its file in (empty: the current one).
std::wstring FolderOf(const std::wstring& path) {
  // "a/b.undo" gives "a", but "C:/b.undo", cut at 2 just after the colon, gives "C:/": a bare "C:"
  // would mean the drive's current folder.
  const size_t cut = path.find_last_of(L"/\\");
  if (cut == std::wstring::npos) return std::wstring();
  // The root ("/", "C:\\") keeps its separator.
  return cut == 0 || path[cut - 1] == L':' ? path.substr(0, cut + 1) : path.substr(0, cut);
}

// Removes what a run of the same kind, killed while it wrote, left in the
// folder of path: the temporaries of files with path's extension (of path's
// name, when it has none) whose process is gone.
NoticeSink g_noticeSink = nullptr;

void Notice(const std::string& line) {
  if (g_noticeSink != nullptr) g_noticeSink(line);
}

void RemoveLeftoversFor(const std::wstring& path) {
  const std::wstring name = LastComponent(path);
  const size_t dot = name.rfind(L'.');
  const std::wstring ending = dot != std::wstring::npos && dot > 0 ? name.substr(dot) : name;
  std::vector<std::string> failed;
  // What can't be removed only becomes a warning, so an old temporary never stops the new file
  // from being written.
  for (const std::wstring& removed : platform::RemoveLeftovers(FolderOf(path), ending, &failed))
    Notice("removed " + DisplayName(removed) + ", a temporary file left by an earlier run that was stopped");
  for (const std::string& left : failed)
    Notice("warning: a temporary file left by an earlier run can't be removed: " + DisplayText(left));
}

}  // namespace

void SetNoticeSink(NoticeSink sink) { g_noticeSink = sink; }

bool IsGameFileName(const std::wstring& path) {
  const std::wstring name = LastComponent(path);
  // Equal lengths turn the suffix test into a whole-name test: "OLDLINKDATA0.BIN" ends like a game
  // file but has 16 characters, not 13, and passes as an ordinary name.
  for (const wchar_t* game : g_gameFileNames)
    if (name.size() == std::char_traits<wchar_t>::length(game) && EndsWithNoCase(name.c_str(), game)) return true;
  return false;
}

// The game file checks come before existing is looked at, so Replace can't get past them. GameFile
// lifts only the name check, not the comparison with the installation's own files.
void RequireNewFilePath(const std::wstring& path, const std::wstring& installationDir, const char* what,
                        NewFileKind kind, Existing existing, const std::wstring& shownName) {
  const std::string shown = WideToUtf8(shownName.empty() ? path : shownName);
  if (kind != NewFileKind::GameFile && IsGameFileName(path))
    throw Failure(std::string(what) + " " + shown + ": that is the name of a game file; nothing was written");
  for (const wchar_t* game : g_gameFileNames) {
    const std::wstring gamePath = platform::JoinPath(installationDir, game);
    // Catches a path whose own name is harmless but which leads to a game file.
    if (platform::SameFile(path, gamePath))
      throw Failure(std::string(what) + " " + shown + ": that is the game file " + WideToUtf8(game) +
                       "; nothing was written");
  }
  const std::wstring name = LastComponent(path);
  // Measured by the platform's own count, which can differ from name.size(); a name exactly at the
  // limit passes.
  const size_t length = platform::NameLength(name), limit = platform::NameLimit(FolderOf(path));
  if (length > limit)
    throw Failure(std::string(what) + " " + shown + ": its name is too long for its folder (File name too long: " +
                     std::to_string(length) + ", at most " + std::to_string(limit) + "); nothing was written");
  if (platform::IsDirectory(path))
    throw Failure(std::string(what) + " " + shown + ": a folder of that name exists; nothing was written");
  if (existing != Existing::Replace && platform::PathExists(path))
    throw Failure(std::string(what) + " " + shown + ": a file of that name exists; nothing was written (" +
                     (existing == Existing::Forceable ? "choose another name, or --force to replace it)"
                                                      : "choose another name)"));
}

NewFileWriter::NewFileWriter(std::wstring path, const char* what, NewFileKind kind, Existing existing)
    : m_path(std::move(path)), m_shown(m_path), m_what(what), m_kind(kind), m_existing(existing) {}

void NewFileWriter::Fail(const std::string& reason) {
  // Abandoned before the throw, so the temporary is already gone when the caller sees the Failure.
  m_file.Abandon();
  throw Failure(m_what + " " + WideToUtf8(m_shown) + ": " + reason);
}

void NewFileWriter::Begin(const std::wstring& installationDir) {
  // Checked first, so that a refused path neither removes leftovers nor creates anything.
  RequireNewFilePath(m_path, installationDir, m_what.c_str(), m_kind, m_existing, m_shown);
  RemoveLeftoversFor(m_path);
  std::string reason;
  // Only Replace lets the new file take an existing one's place; Forceable counts as Refuse here
  // and differs just in its message.
  if (!m_file.Create(m_path, &reason, m_kind == NewFileKind::Executable, m_existing == Existing::Replace))
    Fail("can't be created (" + reason + "); nothing was written");
}

void NewFileWriter::Write(const void* data, size_t n) {
  std::string reason;
  if (!m_file.Write(data, n, &reason)) Fail("can't be written (" + reason + ")");
}

void NewFileWriter::Commit() {
  std::string reason;
  if (!m_file.Commit(&reason)) {
    // Begin found the path free unless it may be replaced, so this reason means another process
    // made the file in the meantime. Other reasons get the general message below.
    if (platform::PathExists(m_path) && reason == "File exists")
      Fail("a file of that name appeared while it was written; nothing was written over it");
    Fail("can't be put in place (" + reason + ")");
  }
}

void WriteNewFile(const std::wstring& path, const std::vector<uint8_t>& bytes, const char* what,
                  const std::wstring& installationDir, NewFileKind kind, Existing existing) {
  NewFileWriter writer(path, what, kind, existing);
  writer.Begin(installationDir);
  writer.Write(bytes.data(), bytes.size());
  writer.Commit();
}

void WriteNewFileIn(const std::wstring& folder, const std::wstring& name, const std::vector<uint8_t>& bytes,
                    const char* what, NewFileKind kind, Existing existing) {
  NewFileWriter writer(platform::JoinPath(folder, name), what, kind, existing);
  // Set before Begin, whose messages already use the shown name.
  writer.ShowAs(name);
  writer.Begin(folder);
  writer.Write(bytes.data(), bytes.size());
  writer.Commit();
}

namespace {

// With fs, name is opened through it and path serves only the folder check; without fs, both must
// name the same file, as ReadWholeFile ensures by passing path twice.
std::vector<uint8_t> ReadWhole(platform::FileSystem* fs, const std::wstring& path, const std::wstring& name,
                               const char* what, bool noFollow, uint64_t limit = UINT64_MAX,
                               uint64_t* tooLong = nullptr) {
  const std::string shown = (*what != '\0' ? std::string(what) + " " : std::string()) + WideToUtf8(name);
  if (!noFollow && platform::IsDirectory(path)) throw Failure(shown + ": is a folder, not a file");
  CFile file;
  if (fs != nullptr) file.UseFileSystem(*fs);
  CFileException error;
  if (!file.Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE | (noFollow ? uint32_t{OPEN_NO_FOLLOW} : 0u), &error))
    throw Failure(shown + ": can't be opened: " + error.Reason());
  try {
    const uint64_t length = file.GetLength();
    // The limit counts only when tooLong is given, and a length equal to it is still read. An
    // empty file also returns no bytes, so the caller tells the two apart by *tooLong.
    if (tooLong != nullptr && length > limit) {
      *tooLong = length;
      return {};
    }
    // Checked before the cast: on a 32-bit system a length of 4 GiB or more
    // would become its remainder modulo 2^32.
    if (length > (uint64_t(1) << 40) || length > SIZE_MAX)
      throw Failure(shown + ": too large to read whole (" + std::to_string(length) + " bytes)");
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
      // Read counts in 32 bits, so a step is at most 1 GiB: a file of 2.5 GiB takes at least three
      // reads.
      const uint32_t step = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, size_t(1) << 30));
      const uint32_t got = file.Read(bytes.data() + done, step);
      // The file may have become shorter since its length was taken; the resize below then drops
      // the unread tail instead of returning zeros for it.
      if (got == 0) break;
      done += got;
    }
    bytes.resize(done);
    return bytes;
  } catch (const CFileException& e) {
    throw Failure(shown + ": " + e.Reason());
  } catch (const CMemoryException&) {
    throw Failure(shown + ": too large to read");
  } catch (const std::bad_alloc&) {
    throw Failure(shown + ": too large to read");
  }
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::wstring& path, const char* what, bool noFollow) {
  return ReadWhole(nullptr, path, path, what, noFollow);
}

std::vector<uint8_t> ReadWholeFileIn(platform::FileSystem& files, const std::wstring& folder, const std::wstring& name,
                                     const char* what, bool noFollow, uint64_t limit, uint64_t* tooLong) {
  return ReadWhole(&files, platform::JoinPath(folder, name), name, what, noFollow, limit, tooLong);
}

}  // namespace tool
