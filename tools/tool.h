// Shared pieces of linkpatch-tool's subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// Bad usage or unreadable input: reported as "linkpatch-tool: <what>", exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Args = std::vector<std::wstring>;

std::string Narrow(const std::wstring& text);
std::filesystem::path PathOf(const std::wstring& text);
// An unsigned 32-bit decimal number, or UsageError naming what it is for.
uint32_t ParseU32(const std::wstring& text, const char* what);
// The value of the option at args[i]: args[i + 1], with i moved onto it, or
// UsageError when the option is the last argument.
const std::wstring& OptionValue(const Args& args, size_t& i);
// The five counts of "c0,c1,c2,c3,c4", or UsageError.
void ParseCounts(const std::wstring& text, uint32_t counts[5]);
// "first" -> 2, "second" -> 1, or a number: the trailer's layoutVariant.
uint32_t ParseLayout(const std::wstring& text);
// The file beside this tool's own executable with the given base name (and
// the tool's own extension, if it has one).
std::filesystem::path BesideTool(const std::string& baseName);

// An installation's index as the archive class reads it (index command).
struct Slice {
  uint32_t first = 0, count = 0, compressed = 0;
  uint64_t length = 0;  // the archive file's
};
struct Slices {
  Slice archives[5];
  uint32_t totalRecords = 0;
};
// Reads the slices of the installation in dir (empty: the current
// directory), every file opened for reading; UsageError when one fails.
Slices ReadSlices(const std::wstring& dir);
// "c0,c1,c2,c3,c4".
std::string CountsList(const Slices& slices);

// Makes dir the current directory (nothing for an empty dir), or UsageError.
void EnterDirectory(const std::wstring& dir);
// path made absolute against the current directory.
std::wstring Absolute(const std::wstring& path);

int BuildCommand(const Args& args);
int SampleCommand(const Args& args);
int ShowCommand(const Args& args);
int IndexCommand(const Args& args);
int CheckCommand(const Args& args);
int ApplyCommand(const Args& args);
int UndoCommand(const Args& args);
int BackupCommand(const Args& args);
int ConflictsCommand(const Args& args);
int ListCommand(const Args& args);
int ExtractCommand(const Args& args);
int DiffCommand(const Args& args);

}  // namespace tool
