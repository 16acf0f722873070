// Where build, diff and extract read an installation from: its stock
// contents when mods are installed in it (their undo files lie beside its
// archives), or, with --against-current, the folder as it stands.
#pragma once

#include <memory>
#include <string>

#include "platform/file.h"
#include "cli/command_line.h"

namespace tool {

class StockView;

inline constexpr Option kAgainstCurrentOption = {
    "--against-current", nullptr, nullptr,
    "take the installation as it stands, with the mods\ninstalled in it, not its stock contents"};

// For as long as it lives, every read of the game files in dir (empty: the
// current directory) sees their stock contents, the installation with
// every patch whose undo file lies beside it taken out in memory (see
// StockView); when there is one, a line on standard error says so and names
// the undo files. With againstCurrent, or with no patch installed, the
// folder is read as it stands. UsageError, saying why and pointing to
// --against-current, when the stock contents can't be worked out (a
// damaged undo file, one that can't be undone there).
class StockSource {
 public:
  StockSource(const std::wstring& dir, bool againstCurrent);
  ~StockSource();
  StockSource(const StockSource&) = delete;
  StockSource& operator=(const StockSource&) = delete;

  // Whether the stock contents are read in place of the folder's own.
  bool Active() const { return m_view != nullptr; }

 private:
  std::unique_ptr<StockView> m_view;
  std::unique_ptr<platform::ScopedFileSystem> m_scope;
};

}  // namespace tool
