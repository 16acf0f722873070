/*
 * Builds a view of the installation with its mods undone and, when there was something to undo,
 * puts the view's file system in force, so that code opening game files by name reads stock
 * contents until the object goes.
 */
#include "cli/stock_source.h"

#include <cstdio>

#include "base/display_text.h"
#include "platform/path.h"
#include "cli/tool.h"
#include "journal/stock_view.h"

namespace tool {

StockSource::StockSource(const std::wstring& dir, bool againstCurrent) {
  if (againstCurrent) return;
  const std::string folder = dir.empty() ? std::string("the current directory") : WideToUtf8(dir);
  try {
    m_view.reset(new StockView(dir));
  } catch (const Failure& e) {
    throw UsageError("can't work against the stock contents of " + folder + ": " + e.what() +
                     "; --against-current takes " + folder + " as it stands, mods and all; nothing was written");
  }
  if (m_view->Undone().empty()) {
    m_view.reset();
    return;
  }
  std::string names;
  for (const std::wstring& path : m_view->Undone())
    names += (names.empty() ? "" : ", ") + DisplayName(platform::WidePath(PathOf(path).filename()));
  std::fprintf(stderr,
               "linkpatch-tool: %s has mods installed (%s): working against its stock contents, as their undo "
               "files hold them (--against-current: as it stands)\n",
               DisplayText(folder).c_str(), names.c_str());
  // The command's reads of the installation open its files by name: they
  // go through the view from here on.
  m_scope.reset(new platform::ScopedFileSystem(m_view->Files()));
}

// Defined here, where StockView is complete, as unique_ptr's deleter needs. Members go in reverse
// order of declaration, so the scope ends before the view whose files it serves.
StockSource::~StockSource() = default;

}  // namespace tool
