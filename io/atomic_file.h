// The one way the companion tool writes a file: beside its final name,
// flushed, and moved into place only when complete, never over a file that
// exists and never onto a game file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/new_file.h"

namespace tool {

// Where the file helpers send a line for the user (a leftover temporary of
// an earlier run removed, or one that can't be): the command layer prints it;
// with none set it goes nowhere. One process-wide setting, single-threaded.
using NoticeSink = void (*)(const std::string& line);
void SetNoticeSink(NoticeSink sink);

// True when the last component of path names one of the six game files
// (LINKDATA0.BIN .. LINKDATA4.BIN, LINKDATA.idx), letters in any case.
bool IsGameFileName(const std::wstring& path);

// Failure unless path is free for a new file: not a game file's name,
// not the same file as one of the game files of the installation in
// installationDir (empty: the current directory), and not an existing file
// or folder. what names the file for the message ("undo file"). A new
// installation's own files (sample) may carry a game file's name.
enum class NewFileKind { Data, Executable, GameFile };
// What a file that exists at the path is to the new one: in the way
// (Refuse), in the way with --force named in the message as the way to
// replace it (Forceable), or replaced (Replace: a regular file that is no
// game file; a folder, a link or a device is still refused).
enum class Existing { Refuse, Forceable, Replace };
// shown, when not empty, names the file in the messages in place of path.
void RequireNewFilePath(const std::wstring& path, const std::wstring& installationDir, const char* what,
                        NewFileKind kind = NewFileKind::Data, Existing existing = Existing::Refuse,
                        const std::wstring& shown = std::wstring());

// A new file written in pieces: Begin checks the path as RequireNewFilePath
// does and creates the temporary file, Write appends, Commit moves it into
// place. Failure, with the temporary removed, on every failure; destroyed
// before Commit, it leaves nothing behind.
class NewFileWriter {
 public:
  NewFileWriter(std::wstring path, const char* what, NewFileKind kind = NewFileKind::Data,
                Existing existing = Existing::Refuse);
  void Begin(const std::wstring& installationDir = std::wstring());
  // Names the file as shown in messages (default: its path).
  void ShowAs(std::wstring shown) { m_shown = std::move(shown); }
  void Write(const void* data, size_t n);
  void Commit();
  const std::wstring& Path() const { return m_path; }

 private:
  [[noreturn]] void Fail(const std::string& reason);
  std::wstring m_path;
  std::wstring m_shown;
  std::string m_what;
  NewFileKind m_kind;
  Existing m_existing;
  platform::NewFile m_file;
};

// Writes bytes as a new file at path (NewFileWriter in one go).
void WriteNewFile(const std::wstring& path, const std::vector<uint8_t>& bytes, const char* what,
                  const std::wstring& installationDir = std::wstring(), NewFileKind kind = NewFileKind::Data,
                  Existing existing = Existing::Refuse);

// WriteNewFile of the file name inside folder (a relative path; folder the
// installation whose game files it must not be), shown in messages as name.
void WriteNewFileIn(const std::wstring& folder, const std::wstring& name, const std::vector<uint8_t>& bytes,
                    const char* what, NewFileKind kind = NewFileKind::Data, Existing existing = Existing::Refuse);

// Reads the whole regular file at path; Failure naming what (empty: the
// path alone) and the file layer's reason (saying so for a folder) when it
// can't. With noFollow, a symbolic link at path is refused, not followed.
std::vector<uint8_t> ReadWholeFile(const std::wstring& path, const char* what, bool noFollow = false);
// ReadWholeFile of the file name inside folder, opened by that name through
// files (which takes names inside folder) and shown as name. With tooLong,
// a file longer than limit is not read: nothing is returned and *tooLong
// gets its length (else 0).
std::vector<uint8_t> ReadWholeFileIn(platform::FileSystem& files, const std::wstring& folder, const std::wstring& name,
                                     const char* what, bool noFollow = false, uint64_t limit = UINT64_MAX,
                                     uint64_t* tooLong = nullptr);

}  // namespace tool
