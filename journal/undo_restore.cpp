#include "journal/undo_restore.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/archive_file.h"
#include "archive/expand.h"
#include "archive/game_files.h"
#include "archive/file_crc.h"
#include "patch/patch_info.h"
#include "journal/journal_support.h"

namespace tool {
namespace {

using journal::ReadExactly;
using journal::WholeLength;

uint32_t CrcOf(const ByteVector& bytes) { return Crc32(bytes.data(), bytes.size()); }

// A record as an expansion writes it: plain, size and stored size alike, on
// a 2048-byte boundary at or after from, its copy inside the archive.
bool IsExpansionRecord(const IndexRecord& r, uint64_t from, uint64_t archiveLength) {
  return r.compressed == 0 && r.size == r.storedSize && (r.size >> 32) == 0 && r.size != 0 &&
         r.offset % EXPAND_ALIGNMENT == 0 && r.offset >= from && r.offset <= archiveLength &&
         r.size <= archiveLength - r.offset;
}

enum class RangeState { Original, Applied, Partial, Unknown };

// Where the apply's writes have got in a range whose bytes are now: none,
// all, some (the last of them possibly cut short), or a state no run of the
// apply leaves.
RangeState Classify(const UndoData& undo, const UndoRange& range, const ByteVector& now) {
  if (now == range.original) return RangeState::Original;
  ByteVector state = range.original;
  for (size_t w = 0; w < range.writes.size(); ++w) {
    const UndoWrite& write = range.writes[w];
    const uint8_t* bytes = undo.Bytes(write);
    const size_t n = static_cast<size_t>(write.length);
    const size_t from = static_cast<size_t>(write.offset - range.offset);
    const size_t to = from + n;
    if (std::equal(now.begin(), now.begin() + from, state.begin()) &&
        std::equal(now.begin() + to, now.end(), state.begin() + to)) {
      size_t t = 0;
      while (t < n && now[from + t] == bytes[t]) ++t;
      if (std::equal(now.begin() + from + t, now.begin() + to, state.begin() + from + t)) {
        bool last = w + 1 == range.writes.size();
        return last && t == n ? RangeState::Applied : RangeState::Partial;
      }
    }
    std::copy(bytes, bytes + n, state.begin() + from);
  }
  return RangeState::Unknown;
}

// The first byte of now that is neither the original one nor one that a
// write of the apply puts there; now.size() when there is none.
size_t FirstForeignByte(const UndoData& undo, const UndoRange& range, const ByteVector& now) {
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] == range.original[i]) continue;
    bool written = false;
    for (const UndoWrite& write : range.writes) {
      const uint64_t at = range.offset + i;
      if (at >= write.offset && at - write.offset < write.length && undo.Bytes(write)[at - write.offset] == now[i]) {
        written = true;
        break;
      }
    }
    if (!written) return i;
  }
  return now.size();
}

// Whether the apply's writes leave the range other than it was.
bool WritesSomething(const UndoData& undo, const UndoRange& range) {
  ByteVector state = range.original;
  for (const UndoWrite& write : range.writes)
    std::copy(undo.Bytes(write), undo.Bytes(write) + write.length,
              state.begin() + static_cast<ptrdiff_t>(write.offset - range.offset));
  return state != range.original;
}

// A record an expansion's write left part way: each word either as before
// or as the expansion writes it.
bool IsTornExpansionRecord(const IndexRecord& r, const IndexRecord& before, uint64_t from) {
  const uint64_t n = before.size;
  return (r.offset == before.offset || (r.offset % EXPAND_ALIGNMENT == 0 && r.offset >= from)) &&
         (r.size == before.size) && (r.storedSize == before.storedSize || r.storedSize == n) &&
         (r.compressed == before.compressed || r.compressed == 0);
}

struct Installed {
  CFile files[GAME_FILE_COUNT];  // views of the held files
  ByteVector index;
  uint64_t lengths[ARCHIVE_COUNT] = {};
};

IndexRecord RecordAt(const ByteVector& index, uint64_t r) { return DecodeIndexRecord(&index[r * INDEX_RECORD_SIZE]); }

// Which archive's slice record r belongs to in undo, or -1.
int SliceOf(const UndoData& undo, uint64_t r) {
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (r >= undo.archives[k].firstRecord && r < uint64_t{undo.archives[k].firstRecord} + undo.archives[k].recordCount)
      return k;
  return -1;
}

// Whether record r now reads as before an older patch that expanded it: that
// patch has been undone since this undo file was made.
bool RestoredByAnOlderUndo(const std::vector<NamedUndo>& others, uint64_t r, const IndexRecord& now) {
  for (const NamedUndo& other : others) {
    if (other.role == UndoRole::Later) continue;
    if ((r + 1) * INDEX_RECORD_SIZE > other.undo->index.size()) continue;
    const IndexRecord before = RecordAt(other.undo->index, r);
    if (std::memcmp(&before, &now, sizeof now) != 0) continue;
    for (const UndoExpansion& e : other.undo->expansions)
      if (uint64_t{other.undo->archives[e.archive].firstRecord} + e.entry == r) return true;
  }
  return false;
}

// Whether an archive of length now is as the undo of an older patch cut it
// (to the length before that patch): shorter than a later undo file saw it.
bool CutByAnOlderUndo(const std::vector<NamedUndo>& others, int k, uint64_t now) {
  for (const NamedUndo& other : others)
    if (other.role != UndoRole::Later && other.undo->archives[k].originalLength == now) return true;
  return false;
}

std::string Span(uint64_t from, uint64_t to) { return std::to_string(from) + ".." + std::to_string(to - 1); }

// An undo file of a patch applied after undo that is still installed and
// writes where undo's apply wrote (or into its copies): its name, or empty.
std::string LaterOverlap(const UndoData& undo, const std::vector<NamedUndo>& others, Installed& now,
                         std::string* where) {
  for (const NamedUndo& other : others) {
    const UndoData& o = *other.undo;
    if (other.role == UndoRole::Removed || other.role == UndoRole::Earlier) continue;
    if (o.index.size() != undo.index.size()) continue;
    // The ledger knows it is installed and later: no guess from the bytes.
    const bool known = other.role == UndoRole::Later;
    if (!known && o.index == undo.index && o.createdTime == undo.createdTime && o.patchName == undo.patchName)
      continue;
    bool later = known;  // made on top of undo's apply: its archives were at least as long
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
      if (o.archives[k].originalLength > undo.archives[k].originalLength) later = true;
    for (const UndoExpansion& e : undo.expansions) {
      const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
      if (r * INDEX_RECORD_SIZE + INDEX_RECORD_SIZE <= o.index.size() &&
          std::memcmp(&o.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0)
        later = true;  // it saw undo's record
    }
    if (!later) continue;
    // Undone since: every byte and record it changes is as before it. (A
    // patch that wrote the bytes that were there already can't be told from
    // an undone one, and counts as installed.)
    bool undone = !known;
    for (const UndoExpansion& e : o.expansions) {
      const uint64_t r = uint64_t{o.archives[e.archive].firstRecord} + e.entry;
      if (std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &o.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0)
        undone = false;
    }
    bool changesBytes = !o.expansions.empty();
    for (uint32_t k = 0; k < ARCHIVE_COUNT && undone; ++k)
      for (const UndoRange& theirs : o.archives[k].ranges) {
        const uint64_t from = theirs.offset, to = theirs.offset + theirs.original.size();
        // Bytes past the end now were in a copy that has been cut away.
        // (A file that ends first, cut meanwhile, holds other bytes now.)
        uint32_t crc = 0;
        if (now.lengths[k] >= to && (!FileCrc(now.files[k], from, to - from, &crc) || crc != CrcOf(theirs.original)))
          undone = false;
        for (const UndoWrite& write : theirs.writes)
          if (!std::equal(o.Bytes(write), o.Bytes(write) + write.length,
                          theirs.original.begin() + static_cast<ptrdiff_t>(write.offset - theirs.offset)))
            changesBytes = true;
      }
    if (undone && changesBytes) continue;
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      for (const UndoRange& theirs : o.archives[k].ranges) {
        const uint64_t from = theirs.offset, to = theirs.offset + theirs.original.size();
        for (const UndoRange& mine : undo.archives[k].ranges)
          if (from < mine.offset + mine.original.size() && mine.offset < to) {
            *where = GameFileName(k) + " bytes " + Span(std::max(from, mine.offset),
                                                        std::min(to, mine.offset + mine.original.size()));
            return WideToUtf8(other.path);
          }
        if (to > undo.archives[k].originalLength && from < undo.archives[k].longestLength) {
          *where = GameFileName(k) + " bytes " + Span(from, to) + ", in a copy this apply appended";
          return WideToUtf8(other.path);
        }
      }
    }
  }
  return std::string();
}

}  // namespace

RestorePlan CheckRestore(HeldInstallation& held, const UndoData& undo, bool force,
                         const std::vector<NamedUndo>& others) {
  RestorePlan plan;
  UndoCheck& result = plan.check;
  std::string* problem = &plan.problem;
  const std::string missing = held.Missing();
  if (!missing.empty()) {
    plan.refusal = RestoreRefusal::FilesMissing;
    *problem = missing + " (a game file must be there, writable and not in use)";
    return plan;
  }
  Installed now;
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    now.files[f].UseFileSystem(held);
    CFileException error;
    if (!now.files[f].Open(HeldInstallation::Name(f), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &error))
      throw CFileException(HeldInstallation::Name(f), "can't be opened: " + error.Reason());
  }
  now.index.resize(WholeLength(now.files[GAME_INDEX_FILE].GetLength(), HeldInstallation::Name(GAME_INDEX_FILE)));
  ReadExactly(now.files[GAME_INDEX_FILE], 0, now.index.data(), now.index.size());
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) now.lengths[k] = now.files[k].GetLength();

  // The installation it was made for: the same index size, archives no
  // shorter, and every record as before the apply, or rewritten by this
  // apply's expansions, or by a later one.
  const std::string foreign = "this undo file was made for another installation: ";
  if (now.index.size() != undo.index.size()) {
    plan.refusal = RestoreRefusal::AnotherInstallation;
    *problem = foreign + "LINKDATA.idx is " + std::to_string(now.index.size()) + " bytes long, the undo file's " +
               std::to_string(undo.index.size());
    return plan;
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (now.lengths[k] < undo.archives[k].originalLength && !CutByAnOlderUndo(others, k, now.lengths[k])) {
      plan.refusal = RestoreRefusal::AnotherInstallation;
      *problem = foreign + GameFileName(k) + " is " + std::to_string(now.lengths[k]) +
                 " bytes long, shorter than before the apply (" + std::to_string(undo.archives[k].originalLength) + ")";
      return plan;
    }
  // Where a later patch's copies can start: past this apply's original
  // length, or, once an older mod is uninstalled and its copies cut away,
  // past the length before that mod.
  uint64_t copiesFrom[ARCHIVE_COUNT];
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    copiesFrom[k] = undo.archives[k].originalLength;
    for (const NamedUndo& other : others)
      if ((other.role == UndoRole::Removed || other.role == UndoRole::Earlier) &&
          other.undo->index.size() == undo.index.size())
        copiesFrom[k] = std::min(copiesFrom[k], other.undo->archives[k].originalLength);
  }
  std::vector<bool> mine(undo.index.size() / INDEX_RECORD_SIZE, false);
  for (const UndoExpansion& e : undo.expansions) mine[undo.archives[e.archive].firstRecord + e.entry] = true;
  uint64_t unexplained = 0, firstUnexplained = 0, oursDone = 0;
  bool keep[ARCHIVE_COUNT] = {};
  for (uint64_t r = 0; r < mine.size(); ++r) {
    const bool same = std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE],
                                  INDEX_RECORD_SIZE) == 0;
    if (same) continue;
    const int k = SliceOf(undo, r);
    const IndexRecord record = RecordAt(now.index, r);
    // A record an older mod expanded, since uninstalled (its record put
    // back as before it): a later patch may have expanded it again.
    IndexRecord before = RecordAt(undo.index, r);
    if (!mine[r])
      for (const NamedUndo& other : others) {
        if ((other.role != UndoRole::Removed && other.role != UndoRole::Earlier) ||
            other.undo->index.size() != undo.index.size())
          continue;
        for (const UndoExpansion& e : other.undo->expansions)
          if (uint64_t{other.undo->archives[e.archive].firstRecord} + e.entry == r) before = RecordAt(other.undo->index, r);
      }
    const bool expanded = k >= 0 && before.compressed != 0 && record.size == before.size &&
                          IsExpansionRecord(record, mine[r] ? undo.archives[k].originalLength : copiesFrom[k],
                                            now.lengths[k]);
    if (!expanded && mine[r] && (force || IsTornExpansionRecord(record, before, undo.archives[k].originalLength))) {
      // This apply's record write, cut short: it is written back whole.
      ++oursDone;
      result.interrupted = true;
      continue;
    }
    if (!expanded && k >= 0 && RestoredByAnOlderUndo(others, r, record)) continue;
    if (!expanded) {
      if (unexplained++ == 0) firstUnexplained = r;
      continue;
    }
    if (mine[r]) {
      ++oursDone;
    } else {
      keep[k] = true;  // a later patch's copy lies past this apply's
    }
  }
  if (unexplained > 0) {
    const int k = SliceOf(undo, firstUnexplained);
    const std::string which = "record " + std::to_string(firstUnexplained) +
                              (k >= 0 ? " (" + GameFileName(k).substr(0, 9) + "-" +
                                            std::to_string(firstUnexplained - undo.archives[k].firstRecord) + ")"
                                      : "");
    plan.refusal =
        unexplained * 2 > mine.size() ? RestoreRefusal::AnotherInstallation : RestoreRefusal::ChangedElsewhere;
    *problem = unexplained * 2 > mine.size()
                   ? foreign + std::to_string(unexplained) + " of " + std::to_string(mine.size()) +
                         " index records differ from those it saved"
                   : "LINKDATA.idx " + which +
                         " is neither as before the apply nor as an expansion leaves it (changed by something else)";
    return plan;
  }

  // Each range as before the apply, or after one of its writes.
  uint64_t rangesChanged = 0, rangesTotal = 0, rangesApplied = 0;
  struct Unknown {
    uint32_t archive;
    const UndoRange* range;
    ByteVector bytes;
  };
  std::vector<Unknown> unknown;
  // Ranges past an archive's end now lay in the copies of an older patch,
  // cut away by its undo (the length was let through above): nothing of
  // this apply is left there, and nothing is written back.
  std::vector<const UndoRange*> gone;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    for (const UndoRange& range : undo.archives[k].ranges) {
      if (range.offset >= now.lengths[k]) {
        gone.push_back(&range);
        continue;
      }
      if (range.original.size() > now.lengths[k] - range.offset) {
        plan.refusal = RestoreRefusal::ChangedElsewhere;
        *problem = GameFileName(k) + " bytes " + Span(range.offset, range.offset + range.original.size()) +
                   " reach past its end (" + std::to_string(now.lengths[k]) +
                   " bytes): not a state this apply or an undo can have left";
        return plan;
      }
      ++rangesTotal;
      ByteVector bytes(range.original.size());
      ReadExactly(now.files[k], range.offset, bytes.data(), bytes.size());
      const RangeState state = Classify(undo, range, bytes);
      if (state == RangeState::Original && !WritesSomething(undo, range)) {
        ++rangesChanged;  // as before and as after alike
        continue;
      }
      if (state == RangeState::Original) continue;
      ++rangesChanged;
      ++rangesApplied;
      if (state != RangeState::Unknown) {
        if (state == RangeState::Partial) result.interrupted = true;
        continue;
      }
      unknown.push_back({k, &range, std::move(bytes)});
    }
  // Whether there is anything to undo at all, before asking why not.
  bool longer = false;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (now.lengths[k] > undo.archives[k].originalLength) longer = true;
  bool changesBytes = !undo.expansions.empty();
  for (const UndoArchive& a : undo.archives)
    for (const UndoRange& range : a.ranges)
      if (WritesSomething(undo, range)) changesBytes = true;
  if (unknown.empty() && rangesApplied == 0 && oursDone == 0 && !longer && changesBytes) {
    plan.refusal = RestoreRefusal::NothingToUndo;
    *problem = "there is nothing to undo: every byte this apply changes is as before it (undone already?)";
    return plan;
  }
  std::string where;
  const std::string later = LaterOverlap(undo, others, now, &where);
  if (!later.empty()) {
    plan.refusal = RestoreRefusal::LaterPatch;
    *problem = later + ", a patch applied after this one, changed the same bytes (" + where + "); undo it first";
    return plan;
  }

  for (const Unknown& u : unknown) {
      const uint32_t k = u.archive;
      const UndoRange& range = *u.range;
      const ByteVector& bytes = u.bytes;
      // After a crash the pages of a write may have reached the disk in any
      // mix: forced, every byte must still be one the range held or one the
      // apply writes there.
      if (force) {
        size_t bad = FirstForeignByte(undo, range, bytes);
        if (bad == bytes.size()) continue;
        plan.refusal = RestoreRefusal::ChangedElsewhere;
        *problem = GameFileName(k) + " byte " + std::to_string(range.offset + bad) +
                   " is neither as before the apply nor as any of its writes leaves it: not a state this apply can "
                   "have left, even interrupted";
        return plan;
      }
      plan.refusal = RestoreRefusal::ChangedElsewhere;
      *problem = GameFileName(k) + " bytes " + Span(range.offset, range.offset + range.original.size()) +
                 " are neither as before the apply nor as it writes them (changed by a later patch or a crash; "
                 "after a crash in the middle of the apply, undo --force restores them)";
      return plan;
    }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    if (!keep[k] && now.lengths[k] > undo.archives[k].longestLength && !force) {
      plan.refusal = RestoreRefusal::ChangedElsewhere;
      *problem = GameFileName(k) + " is " + std::to_string(now.lengths[k]) + " bytes long, longer than the apply makes it (" +
                 std::to_string(undo.archives[k].longestLength) + ") with no record of a later patch pointing there";
      return plan;
    }
  }
  if (rangesChanged < rangesTotal || oursDone < undo.expansions.size()) result.interrupted = true;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    result.kept[k] = keep[k] && undo.archives[k].longestLength > undo.archives[k].originalLength &&
                     now.lengths[k] > undo.archives[k].originalLength;
    result.keptCopies = result.keptCopies || result.kept[k];
  }

  // Where each archive is cut: at its length before this apply; lower, at the
  // length before an older patch whose copies nothing points at any more
  // (undone already), so that undoing in any order ends byte for byte. Only
  // an archive this apply made longer is cut at all.
  uint64_t target[ARCHIVE_COUNT];
  bool cut[ARCHIVE_COUNT] = {};
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    target[k] = undo.archives[k].originalLength;
    uint64_t referenced = 0;
    const UndoArchive& a = undo.archives[k];
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      const IndexRecord record = RecordAt(mine[r] ? undo.index : now.index, r);
      if (record.offset <= UINT64_MAX - record.storedSize)
        referenced = std::max(referenced, record.offset + record.storedSize);
    }
    for (const NamedUndo& other : others)
      if (other.role != UndoRole::Later && other.undo->index.size() == undo.index.size()) {
        const uint64_t before = other.undo->archives[k].originalLength;
        if (before < target[k] && before >= referenced) target[k] = before;
      }
    cut[k] = a.longestLength > a.originalLength && !keep[k] && now.lengths[k] > target[k];
  }
  // The journal as a whole against the files, before anything is written:
  // no record of a slice may point past the end of its archive as undo
  // leaves it unless it does so now already (an edited original length or
  // record would otherwise cut an archive under its own entries).
  // Nor may an archive whose length the apply left alone hold, in a record
  // that has not changed since, bytes past the length the journal gives it
  // before the apply: that length is not the one the apply saw.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = undo.archives[k];
    if (a.longestLength != a.originalLength) continue;
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      if (mine[r]) continue;
      const IndexRecord current = RecordAt(now.index, r);
      if (std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0 ||
          current.offset > now.lengths[k] || current.storedSize > now.lengths[k] - current.offset ||
          current.offset + current.storedSize <= a.originalLength)
        continue;
      plan.refusal = RestoreRefusal::JournalDoesNotFit;
      *problem = "this undo file does not fit the installation (damaged or edited): it gives " + GameFileName(k) +
                 " " + std::to_string(a.originalLength) + " bytes before the apply, but LINKDATA.idx record " +
                 std::to_string(r) + ", unchanged since, ends at byte " +
                 std::to_string(current.offset + current.storedSize);
      return plan;
    }
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = undo.archives[k];
    const uint64_t after = cut[k] ? target[k] : now.lengths[k];
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      const IndexRecord left = RecordAt(mine[r] ? undo.index : now.index, r);
      const IndexRecord current = RecordAt(now.index, r);
      const bool insideAfter = left.offset <= after && left.storedSize <= after - left.offset;
      const bool insideNow = current.offset <= now.lengths[k] && current.storedSize <= now.lengths[k] - current.offset;
      if (insideAfter || !insideNow) continue;
      plan.refusal = RestoreRefusal::JournalDoesNotFit;
      *problem = "this undo file does not fit the installation (damaged or edited): LINKDATA.idx record " +
                 std::to_string(r) + " (" + GameFileName(k).substr(0, 9) + "-" + std::to_string(r - a.firstRecord) +
                 ") would point past the end of " + GameFileName(k) + " (" + std::to_string(after) + " bytes)";
      return plan;
    }
  }
  problem->clear();

  // The index first: once its records are back, they point at original
  // bytes, which no apply writes over (an expansion only appends).
  for (const UndoExpansion& e : undo.expansions) {
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    plan.writes.push_back({5, r * INDEX_RECORD_SIZE, &undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE});
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    for (const UndoRange& range : undo.archives[k].ranges)
      if (std::find(gone.begin(), gone.end(), &range) == gone.end())
        plan.writes.push_back({k, range.offset, range.original.data(), range.original.size()});
    plan.cut[k] = cut[k];
    plan.cutLength[k] = cut[k] ? target[k] : 0;
  }
  plan.refused = false;
  return plan;
}

bool WriteRestore(HeldInstallation& held, const RestorePlan& plan, const std::function<bool()>& shouldStop,
                  unsigned* done) {
  if (done != nullptr) *done = 0;
  if (plan.refused) return true;
  CFile files[GAME_FILE_COUNT];
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    files[f].UseFileSystem(held);
    CFileException error;
    if (!files[f].Open(HeldInstallation::Name(f), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &error))
      throw CFileException(HeldInstallation::Name(f), "can't be opened: " + error.Reason());
  }
  // The index, then each archive: its writes in order, its cut, its flush.
  for (uint32_t f : {GAME_INDEX_FILE, 0u, 1u, 2u, 3u, 4u}) {
    CFile& file = files[f];
    bool changed = false;
    for (const RestoreWrite& write : plan.writes) {
      if (write.file != f) continue;
      changed = true;
      file.Seek(static_cast<int64_t>(write.offset), CFile::begin);
      for (uint64_t done = 0; done < write.length;) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(write.length - done, 1u << 30));
        file.Write(write.bytes + done, step);
        done += step;
      }
    }
    if (f < ARCHIVE_COUNT && plan.cut[f]) {
      file.SetLength(plan.cutLength[f]);
      changed = true;
    }
    // A file the restore leaves alone has nothing of it to bring to disk.
    if (changed) file.Flush();
    if (done != nullptr) *done |= 1u << f;
    if (f != ARCHIVE_COUNT - 1 && shouldStop && shouldStop()) {
      for (CFile& open : files) open.Close();
      return false;
    }
  }
  for (CFile& file : files) file.Close();
  return true;
}

}  // namespace tool
