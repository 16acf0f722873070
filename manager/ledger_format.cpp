/*
 * Turns a ledger into the bytes of its file and back, and answers questions about patch ids and
 * byte ranges. EncodeLedger writes the newest layout: magic, version, counters, entries, retired
 * mods, the game fingerprint and a CRC of all that precedes it. DecodeLedger goes the same way for
 * all three versions: it tests the CRC first, then each field against the rules the rest of the
 * code relies on, such as ascending ids and sorted, disjoint spans. Both sides must change
 * together, since fields carry no tags and are told apart by their order alone.
 */
#include "manager/ledger_format.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "patch/patch_info.h"

namespace tool {
namespace {

const char kLedgerMagic[8] = {'L', 'I', 'N', 'K', 'L', 'E', 'D', 'G'};
// Version 1 holds a CRC for a patch and no ids for retired mods; versions 1 and 2 both end an
// entry at its overwrote list and have no fingerprint. DecodeLedger compares with kLedgerVersion
// to read the newer parts, so a new number means going through those tests too.
constexpr uint32_t kLedgerVersion = 3, kUnfingerprintedVersion = 2, kLegacyVersion = 1;
// Texts and paths (a folder's path may be of any length) up to 1 MiB.
constexpr uint32_t kMaxText = 1u << 20;
// Stored bits: a changed value would misread ledgers already written, and a new one must join the
// mask DecodeLedger tests, or it is refused.
constexpr uint32_t kFlagInfo = 1;
constexpr uint32_t kFlagApplyAgain = 2;
// The least an entry takes: its fixed words, five empty texts and two counts
// (version 1: a CRC of 4 bytes in place of the SHA-256).
constexpr uint64_t kMinEntry = 3 * 4 + 4 + 8 + 5 * 4 + 2 * 4;
constexpr uint64_t kSpanBytes = 4 + 8 + 8;

// Whether span a comes before b in a ledger's order, sharing no byte.
bool Before(const OwnedSpan& a, const OwnedSpan& b) {
  // The offsets are compared first so that the subtraction can't wrap. Spans that touch are in
  // order: 50 bytes at 100 come before one at 150 (50 <= 50), but not before one at 149.
  return a.file < b.file || (a.file == b.file && a.offset < b.offset && a.length <= b.offset - a.offset);
}

// A journal's name: a plain name inside the folder (no separator, not "."
// or "..") or an absolute path; never empty, never with a NUL.
bool ValidJournal(const std::string& journal) {
  // A NUL inside would end the name early wherever it is passed on as a C string.
  if (journal.empty() || journal.find('\0') != std::string::npos) return false;
  if (journal == "." || journal == "..") return false;
  return true;
}

constexpr uint32_t kAllGameFiles = (1u << GAME_FILE_COUNT) - 1;
constexpr uint32_t kFingerprintConsistent = 1, kFingerprintChanging = 2;

// Parts that don't apply are left out: a fingerprint not taken is one zero word, and so is an
// absent file.
void EncodeFingerprint(const GameFingerprint& fp, ByteWriter* w) {
  w->U32(fp.taken ? 1 : 0);
  if (!fp.taken) return;
  w->U64(static_cast<uint64_t>(fp.takenNs));
  w->U32(fp.outside);
  w->U64(static_cast<uint64_t>(fp.outsideSinceNs));
  w->U32((fp.consistent ? kFingerprintConsistent : 0) | (fp.changing ? kFingerprintChanging : 0));
  for (const FileFingerprint& file : fp.files) {
    w->U32(file.present ? 1 : 0);
    if (!file.present) continue;
    w->U64(file.length);
    w->U32(file.factsKnown ? 1 : 0);
    w->U64(file.facts.size);
    w->U64(static_cast<uint64_t>(file.facts.modifiedNs));
    w->U64(file.facts.volume);
    w->U64(file.facts.identity);
    // No count is written: the reader works it out from the length, so chunks must hold exactly
    // one digest per started kFingerprintChunk bytes.
    for (const platform::Sha256Digest& chunk : file.chunks) w->Raw(chunk.data(), chunk.size());
  }
}

// False (r failed, or error set) for a fingerprint that is malformed.
bool DecodeFingerprint(ByteReader* r, GameFingerprint* fp, std::string* error) {
  const uint32_t taken = r->U32();
  if (taken > 1) {
    *error = "the ledger's fingerprint of the game files is malformed";
    return false;
  }
  fp->taken = taken == 1;
  if (!fp->taken) return r->Ok();
  fp->takenNs = static_cast<int64_t>(r->U64());
  fp->outside = r->U32();
  fp->outsideSinceNs = static_cast<int64_t>(r->U64());
  const uint32_t flags = r->U32();
  fp->consistent = (flags & kFingerprintConsistent) != 0;
  fp->changing = (flags & kFingerprintChanging) != 0;
  // Bits without a meaning here are refused, not dropped, as writing the ledger again would lose
  // them.
  if ((fp->outside & ~kAllGameFiles) != 0 || (flags & ~(kFingerprintConsistent | kFingerprintChanging)) != 0) {
    *error = "the ledger's fingerprint of the game files is malformed";
    return false;
  }
  for (FileFingerprint& file : fp->files) {
    const uint32_t present = r->U32();
    // Tested before the value is judged: data that ends early returns false with error still
    // empty, which DecodeLedger tells from a malformed value.
    if (!r->Ok()) return false;
    if (present > 1) {
      *error = "the ledger's fingerprint of the game files is malformed";
      return false;
    }
    file.present = present == 1;
    if (!file.present) continue;
    file.length = r->U64();
    const uint32_t known = r->U32();
    file.factsKnown = known == 1;
    file.facts.size = r->U64();
    file.facts.modifiedNs = static_cast<int64_t>(r->U64());
    file.facts.volume = r->U64();
    file.facts.identity = r->U64();
    if (!r->Ok()) return false;
    // One digest per chunk follows: the count is compared with what remains
    // before anything is allocated for it.
    const uint64_t chunks = file.length / kFingerprintChunk + (file.length % kFingerprintChunk != 0 ? 1 : 0);
    // A digest takes 32 bytes, so with 64 left two chunks pass and three are refused. The division
    // also avoids multiplying a chunk count taken from the file, which could overflow.
    if (known > 1 || chunks > r->Left() / 32) {
      *error = "the ledger's fingerprint of the game files is malformed";
      return false;
    }
    file.chunks.resize(static_cast<size_t>(chunks));
    for (platform::Sha256Digest& chunk : file.chunks) TakeDigest(r, &chunk);
  }
  return r->Ok();
}

}  // namespace

// Serves patch ids and chunk digests alike. When Take yields nothing the id keeps what it held, so
// callers test r->Ok() before using it.
void TakeDigest(ByteReader* r, PatchId* id) {
  const uint8_t* p = r->Take(id->size());
  if (p != nullptr) std::copy(p, p + id->size(), id->begin());
}

bool Known(const PatchId& id) {
  return std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
}

// An id of zeros matches nothing, not even another such id. Testing a is enough, as equality
// carries the answer over to b.
bool SamePatch(const PatchId& a, const PatchId& b) { return Known(a) && a == b; }

bool LedgerEntry::InFolder() const {
  // ValidJournal lets absolute paths through, so separators are excluded here; the colon also
  // rules out a drive-relative name such as D:x.
  return ValidJournal(journal) && journal.find('/') == std::string::npos &&
         journal.find('\\') == std::string::npos && journal.find(':') == std::string::npos;
}

bool Overlaps(const OwnedSpan& a, const OwnedSpan& b) {
  // Ends are exclusive, so touching spans don't overlap. The sums must not wrap, which
  // DecodeLedger ensures for the spans it reads.
  return a.file == b.file && a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// Returns the span of a and sets *other to the one of b it meets. Both point into the vectors
// given and last only as long as those stay unchanged; without an overlap *other is left alone.
const OwnedSpan* FirstOverlap(const std::vector<OwnedSpan>& a, const std::vector<OwnedSpan>& b,
                              const OwnedSpan** other) {
  // Both sorted and disjoint: one walk.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Overlaps(a[i], b[j])) {
      if (other != nullptr) *other = &b[j];
      return &a[i];
    }
    // One of the two lies wholly before the other and can't meet the later spans either, so it is
    // passed. With a at 0+10 and 50+10 and b at 20+40, a's first is passed and its second is
    // reported (50 < 60, 20 < 60).
    if (Before(a[i], b[j]))
      ++i;
    else
      ++j;
  }
  return nullptr;
}

// Tests nothing: the caller keeps the rules DecodeLedger enforces, among them ids below nextId and
// at most kRetiredKept retired mods.
std::vector<uint8_t> EncodeLedger(const Ledger& ledger) {
  std::vector<uint8_t> out(kLedgerMagic, kLedgerMagic + sizeof kLedgerMagic);
  ByteWriter w(&out);
  w.U32(kLedgerVersion);
  w.U64(ledger.generation);
  w.U32(ledger.nextId);
  w.U32(static_cast<uint32_t>(ledger.entries.size()));
  for (const LedgerEntry& e : ledger.entries) {
    w.U32(e.id);
    w.U32(static_cast<uint32_t>(e.state));
    w.U32((e.hasInfo ? kFlagInfo : 0) | (e.applyAgain ? kFlagApplyAgain : 0));
    w.Raw(e.patch.data(), e.patch.size());
    w.U64(e.appliedTime);
    for (const std::string* text : {&e.name, &e.version, &e.author, &e.patchFile, &e.journal}) w.Text(*text);
    w.U32(static_cast<uint32_t>(e.spans.size()));
    for (const OwnedSpan& s : e.spans) {
      w.U32(s.file);
      w.U64(s.offset);
      w.U64(s.length);
    }
    w.U32(static_cast<uint32_t>(e.overwrote.size()));
    for (uint32_t id : e.overwrote) w.U32(id);
    // UINT32_MAX stands for changes not known, which is kept apart from a known but empty list,
    // written as 0.
    w.U32(e.changesKnown ? static_cast<uint32_t>(e.changes.size()) : UINT32_MAX);
    if (e.changesKnown)
      for (const auto& [archive, position] : e.changes) {
        w.U32(archive);
        w.U32(position);
      }
  }
  w.U32(static_cast<uint32_t>(ledger.retired.size()));
  for (const RetiredMod& mod : ledger.retired) {
    w.U32(mod.id);
    w.Text(mod.name);
    w.Text(mod.journal);
  }
  EncodeFingerprint(ledger.game, &w);
  // The CRC is computed before its own four bytes are appended, so it covers everything from the
  // magic on.
  w.U32(Crc32(out.data(), out.size()));
  return out;
}

bool DecodeLedger(const std::vector<uint8_t>& bytes, Ledger* ledger, std::string* error) {
  // The 8 bytes are the version and the CRC, the least that lets the sizes below be subtracted
  // without wrapping.
  if (bytes.size() < sizeof kLedgerMagic + 8 || std::memcmp(bytes.data(), kLedgerMagic, sizeof kLedgerMagic) != 0) {
    *error = "not a ledger of linkpatch-tool";
    return false;
  }
  const size_t body = bytes.size() - 4;
  if (Crc32(bytes.data(), body) != DecodeFixed32(bytes.data() + body)) {
    *error = "the ledger is damaged (its checksum does not match)";
    return false;
  }
  ByteReader r(bytes.data() + sizeof kLedgerMagic, body - sizeof kLedgerMagic);
  const uint32_t version = r.U32();
  if (version != kLedgerVersion && version != kUnfingerprintedVersion && version != kLegacyVersion) {
    *error = "a ledger of another linkpatch-tool (version " + std::to_string(version) + ")";
    return false;
  }
  // Filled apart from *ledger, which is assigned only once everything has passed: a failure leaves
  // the caller's ledger as it was.
  Ledger out;
  out.legacy = version == kLegacyVersion;
  out.generation = r.U64();
  out.nextId = r.U32();
  const uint32_t count = r.U32();
  if (!r.Fits(count, kMinEntry)) {
    *error = "the ledger is malformed";
    return false;
  }
  for (uint32_t n = 0; r.Ok() && n < count; ++n) {
    LedgerEntry e;
    e.id = r.U32();
    const uint32_t state = r.U32();
    const uint32_t flags = r.U32();
    if (out.legacy)
      e.legacyCrc = r.U32();
    else
      TakeDigest(&r, &e.patch);
    e.appliedTime = r.U64();
    for (std::string* text : {&e.name, &e.version, &e.author, &e.patchFile, &e.journal}) *text = r.Text(kMaxText);
    if (!r.Ok()) break;
    // Checked before the cast, with Removed taken as the highest state. Apply-again is accepted
    // only on a removed entry.
    if (state > static_cast<uint32_t>(LedgerState::Removed) || (flags & ~(kFlagInfo | kFlagApplyAgain)) != 0 ||
        ((flags & kFlagApplyAgain) != 0 && state != static_cast<uint32_t>(LedgerState::Removed))) {
      *error = "the ledger holds an entry of an unknown state";
      return false;
    }
    e.state = static_cast<LedgerState>(state);
    e.hasInfo = (flags & kFlagInfo) != 0;
    e.applyAgain = (flags & kFlagApplyAgain) != 0;
    // With nextId 5, ids 1, 3, 4 pass, while 1, 3, 3 or a 5 is refused. The binary search over
    // overwritten ids needs this order.
    if (e.id == 0 || e.id >= out.nextId || (!out.entries.empty() && e.id <= out.entries.back().id)) {
      *error = "the ledger's entries are out of order";
      return false;
    }
    if (!ValidJournal(e.journal) || e.name.empty()) {
      *error = "the ledger holds an entry without a name or journal";
      return false;
    }
    const uint32_t spans = r.U32();
    if (!r.Fits(spans, kSpanBytes)) break;
    for (uint32_t s = 0; s < spans && r.Ok(); ++s) {
      OwnedSpan span;
      span.file = r.U32();
      span.offset = r.U64();
      span.length = r.U64();
      // Leaves before the span is judged, so that values from a failed read are not reported as
      // misplaced spans.
      if (!r.Ok()) break;
      // Compared with what remains: an offset near 2^64 can't wrap the end.
      if (span.file > 5 || span.length == 0 || span.offset > UINT64_MAX - span.length ||
          (!e.spans.empty() && !Before(e.spans.back(), span))) {
        *error = "the ledger holds overlapping, empty or misplaced spans";
        return false;
      }
      e.spans.push_back(span);
    }
    const uint32_t overwrote = r.U32();
    if (!r.Fits(overwrote, 4)) break;
    for (uint32_t o = 0; o < overwrote && r.Ok(); ++o) {
      const uint32_t id = r.U32();
      // The ids so far ascend: a binary search keeps the work linear in
      // the file's size times its logarithm.
      const auto at = std::lower_bound(out.entries.begin(), out.entries.end(), id,
                                       [](const LedgerEntry& before, uint32_t v) { return before.id < v; });
      // The entry being read is not in out.entries yet, so it can name neither itself nor a later
      // one.
      const bool earlier = at != out.entries.end() && at->id == id;
      if (r.Ok() && !earlier) {
        *error = "the ledger names an overwritten mod that is not before it";
        return false;
      }
      e.overwrote.push_back(id);
    }
    if (version == kLedgerVersion) {
      const uint32_t changes = r.U32();
      e.changesKnown = changes != UINT32_MAX;
      if (e.changesKnown && !r.Fits(changes, 8)) break;
      for (uint32_t c = 0; e.changesKnown && c < changes && r.Ok(); ++c) {
        // The braces matter: they evaluate the two reads left to right, archive first, which
        // parentheses would not guarantee.
        const std::pair<uint32_t, uint32_t> change{r.U32(), r.U32()};
        // Pairs must strictly ascend, by archive and then position: (0,7) then (1,2) passes, (1,2)
        // twice does not.
        if (r.Ok() && (change.first >= ARCHIVE_COUNT || (!e.changes.empty() && !(e.changes.back() < change)))) {
          *error = "the ledger holds a mod's entries out of order";
          return false;
        }
        e.changes.push_back(change);
      }
    }
    out.entries.push_back(std::move(e));
  }
  const uint32_t retired = r.U32();
  if (r.Ok() && retired > kRetiredKept) {
    *error = "the ledger remembers more uninstalled mods than it keeps";
    return false;
  }
  for (uint32_t n = 0; r.Ok() && n < retired; ++n) {
    RetiredMod mod;
    if (!out.legacy) mod.id = r.U32();
    mod.name = r.Text(kMaxText);
    mod.journal = r.Text(kMaxText);
    out.retired.push_back(std::move(mod));
  }
  // Stays empty when the fingerprint merely ran out of data; that case falls through to the
  // general message below.
  std::string malformed;
  if (r.Ok() && version == kLedgerVersion && !DecodeFingerprint(&r, &out.game, &malformed) && !malformed.empty()) {
    *error = malformed;
    return false;
  }
  // Bytes left over before the CRC are refused as well, so a ledger must be used up exactly.
  if (!r.Ok() || !r.AtEnd()) {
    *error = "the ledger is malformed";
    return false;
  }
  *ledger = std::move(out);
  return true;
}

}  // namespace tool
