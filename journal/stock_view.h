// An installation's stock contents: its files as they were before every
// patch whose journal lies beside them, worked out in memory from the
// journals' original bytes, with nothing on disk changed. build, diff and
// extract read an installation with mods installed through it, so that a
// patch is made for, and a manifest records, the game as it shipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "dryrun/overlay_fs.h"
#include "journal/undo_format.h"

namespace tool {

// The journals of one installation.
struct InstallationJournals {
  std::vector<NamedUndo> journals;   // those that decode, newest first
  std::vector<DamagedUndo> damaged;  // those that can't be used, with why, in name order
};

// At most this many journals, of at most this many bytes in all, are read
// for one installation: each is held in memory whole while the stock
// contents are worked out.
constexpr size_t kMaxJournals = 256;
constexpr uint64_t kMaxJournalBytes = (sizeof(void*) < 8 ? uint64_t{256} : uint64_t{1024}) << 20;

// Finds the journals of the installation in dir (empty: the current
// directory): the files named *.undo beside its archives. A link or anything
// but a regular file of that name is neither followed nor opened but
// counted as damaged, and so is a file that does not decode. A folder that
// is not there holds none. Failure when the folder can't be listed, and when
// there are more journals, or more bytes of them, than the limits above.
InstallationJournals FindJournals(const std::wstring& dir);

class StockView {
 public:
  // Works out the stock contents of the installation in dir (empty: the
  // current directory): every journal FindJournals finds whose patch is in
  // the files is undone onto an in-memory overlay of them, newest first
  // (where the times do not tell, the order in which each one can be),
  // exactly as undo would check and restore it; a journal whose patch is
  // not in the files (undone already, or never run) is passed over. Reads
  // the game files (held, as undo holds them, while it works) and the
  // journals only. Failure naming the journal and why when one is damaged
  // or can't be undone there, and when a game file can't be read.
  explicit StockView(const std::wstring& dir);
  ~StockView();
  StockView(const StockView&) = delete;
  StockView& operator=(const StockView&) = delete;

  // The journals undone, newest first: empty when the installation holds
  // no patch (it is stock as it stands).
  const std::vector<std::wstring>& Undone() const { return m_undone; }

  // The files as they are with every patch out: an open of one of the six
  // game files in dir (spelt as dir/LINKDATA0.BIN, or without a folder for
  // the current directory) reads its stock contents, whatever the flags
  // (writes stay in memory); every other path goes to the file system that
  // was in force when the view was made. Lives as long as the view.
  platform::FileSystem& Files();

  class Front;   // the file system Files() returns
  class Folder;  // the real game files, by name, under the overlay

 private:
  platform::FileSystem& m_base;
  std::wstring m_dir;
  std::unique_ptr<Folder> m_folder;
  std::unique_ptr<OverlayFileSystem> m_overlay;
  std::unique_ptr<Front> m_front;
  std::vector<std::wstring> m_undone;
};

}  // namespace tool
