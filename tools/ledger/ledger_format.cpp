/*
 * Turns a ledger of applied patches into a checksummed byte format and back, and compares the file
 * spans its entries own. Encoding writes fixed-width integers and length-prefixed texts in one set
 * order, then a CRC over all of it. Decoding checks magic, CRC and version first, then reads the
 * fields in that same order through a bounded reader whose failure sticks, checking the order of
 * ids and spans as it goes. The caller's ledger is replaced only when the whole input has passed.
 */
#include "tools/ledger/ledger_format.h"

#include <algorithm>
#include <cstring>

#include "base/coding.h"
#include "patch/patch_info.h"

namespace tool {
namespace {

const char kLedgerMagic[8] = {'L', 'I', 'N', 'K', 'L', 'E', 'D', 'G'};
// DecodeLedger accepts exactly this number, so a change to the layout needs a new one.
constexpr uint32_t kLedgerVersion = 1;
// Texts and paths (a folder's path may be of any length) up to 1 MiB.
constexpr uint32_t kMaxText = 1u << 20;
constexpr uint32_t kFlagInfo = 1;
constexpr uint32_t kFlagApplyAgain = 2;
// The least an entry takes: its fixed words, five empty texts and two counts.
constexpr uint64_t kMinEntry = 4 * 4 + 8 + 5 * 4 + 2 * 4;
// A span as stored: a 32-bit file number, then a 64-bit offset and length, 20 bytes in all.
constexpr uint64_t kSpanBytes = 4 + 8 + 8;

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  EncodeFixed32(b, v);
  out->insert(out->end(), b, b + 4);
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[8];
  EncodeFixed64(b, v);
  out->insert(out->end(), b, b + 8);
}
// The byte length goes first and there is no terminator, so a text may hold any byte. Reader::Text
// reads this form back.
void PutText(std::vector<uint8_t>* out, const std::string& s) {
  Put32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// Reads from a bounded buffer: a read past its end fails, and so does
// every read after it.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_pos == m_n; }
  // Whether count items of at least each bytes apiece can still follow.
  bool Fits(uint32_t count, uint64_t each) {
    if (m_ok && uint64_t{count} > (m_n - m_pos) / each) m_ok = false;
    return m_ok;
  }
  // Returns 0 once reading has failed, which is also a legal value, so callers must ask Ok before
  // they trust it.
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? DecodeFixed32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? DecodeFixed64(p) : 0;
  }
  std::string Text() {
    const uint32_t n = U32();
    // A length above the limit counts as a failed read, just like one past the end. A length of 0
    // is fine and gives an empty text.
    const uint8_t* p = n <= kMaxText ? Take(n) : nullptr;
    if (p == nullptr) {
      m_ok = false;
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  const uint8_t* Take(uint64_t n) {
    // Compares n with what is left instead of adding it to m_pos, so a huge n can't wrap. The
    // subtraction relies on m_pos never passing m_n.
    if (!m_ok || n > m_n - m_pos) {
      m_ok = false;
      return nullptr;
    }
    const uint8_t* p = m_p + m_pos;
    m_pos += static_cast<size_t>(n);
    return p;
  }
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;  // m_pos <= m_n
  bool m_ok = true;
};

// Whether span a comes before b in a ledger's order, sharing no byte.
bool Before(const OwnedSpan& a, const OwnedSpan& b) {
  // Touching spans are allowed: offset 10 with length 5 comes before offset 15, but not before 14.
  // The length is compared with the gap, so no end is computed that could wrap.
  return a.file < b.file || (a.file == b.file && a.offset < b.offset && a.length <= b.offset - a.offset);
}

// A journal's name: a plain name inside the folder (no separator, not "."
// or "..") or an absolute path; never empty, never with a NUL.
bool ValidJournal(const std::string& journal) {
  if (journal.empty() || journal.find('\0') != std::string::npos) return false;
  if (journal == "." || journal == "..") return false;
  return true;
}

}  // namespace

// A slash, backslash or colon marks the journal as a path, drive letters included, rather than a
// plain name in the folder.
bool LedgerEntry::InFolder() const {
  return ValidJournal(journal) && journal.find('/') == std::string::npos &&
         journal.find('\\') == std::string::npos && journal.find(':') == std::string::npos;
}

// Treats spans as half-open ranges, so neighbours that only touch don't overlap. The sums must not
// wrap; DecodeLedger refuses spans whose end would.
bool Overlaps(const OwnedSpan& a, const OwnedSpan& b) {
  return a.file == b.file && a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// Returns the overlapping span of a and, if other is not null, stores its partner from b there.
// Both point into the given vectors, so they last only as long as those stay unchanged. With no
// overlap it returns null and leaves other untouched.
const OwnedSpan* FirstOverlap(const std::vector<OwnedSpan>& a, const std::vector<OwnedSpan>& b,
                              const OwnedSpan** other) {
  // Both sorted and disjoint: one walk.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Overlaps(a[i], b[j])) {
      if (other != nullptr) *other = &b[j];
      return &a[i];
    }
    // The pair shares no byte, so one lies wholly before the other. That one can't meet anything
    // later in the other sorted list and is dropped.
    if (Before(a[i], b[j]))
      ++i;
    else
      ++j;
  }
  return nullptr;
}

// The order of the fields here is the format: DecodeLedger reads them in the same order, so the
// two must change together.
std::vector<uint8_t> EncodeLedger(const Ledger& ledger) {
  std::vector<uint8_t> out(kLedgerMagic, kLedgerMagic + sizeof kLedgerMagic);
  Put32(&out, kLedgerVersion);
  Put64(&out, ledger.generation);
  Put32(&out, ledger.nextId);
  Put32(&out, static_cast<uint32_t>(ledger.entries.size()));
  for (const LedgerEntry& e : ledger.entries) {
    Put32(&out, e.id);
    Put32(&out, static_cast<uint32_t>(e.state));
    Put32(&out, (e.hasInfo ? kFlagInfo : 0) | (e.applyAgain ? kFlagApplyAgain : 0));
    Put32(&out, e.patchCrc);
    Put64(&out, e.appliedTime);
    for (const std::string* text : {&e.name, &e.version, &e.author, &e.patchFile, &e.journal}) PutText(&out, *text);
    Put32(&out, static_cast<uint32_t>(e.spans.size()));
    for (const OwnedSpan& s : e.spans) {
      Put32(&out, s.file);
      Put64(&out, s.offset);
      Put64(&out, s.length);
    }
    Put32(&out, static_cast<uint32_t>(e.overwrote.size()));
    for (uint32_t id : e.overwrote) Put32(&out, id);
  }
  Put32(&out, static_cast<uint32_t>(ledger.retired.size()));
  for (const RetiredMod& mod : ledger.retired) {
    PutText(&out, mod.name);
    PutText(&out, mod.journal);
  }
  // The checksum covers everything before it, magic included, and is computed before its own four
  // bytes are appended.
  Put32(&out, Crc32(out.data(), out.size()));
  return out;
}

// On failure returns false with a message in error and leaves ledger as it was, since everything
// is built in a local first.
bool DecodeLedger(const std::vector<uint8_t>& bytes, Ledger* ledger, std::string* error) {
  // The 8 extra bytes are the version and the checksum, so the subtractions below can't go under
  // zero.
  if (bytes.size() < sizeof kLedgerMagic + 8 || std::memcmp(bytes.data(), kLedgerMagic, sizeof kLedgerMagic) != 0) {
    *error = "not a ledger of linkpatch-tool";
    return false;
  }
  const size_t body = bytes.size() - 4;
  if (Crc32(bytes.data(), body) != DecodeFixed32(bytes.data() + body)) {
    *error = "the ledger is damaged (its checksum does not match)";
    return false;
  }
  // The reader gets the bytes between magic and checksum only, so AtEnd means the body was used up
  // exactly.
  Reader r(bytes.data() + sizeof kLedgerMagic, body - sizeof kLedgerMagic);
  const uint32_t version = r.U32();
  if (version != kLedgerVersion) {
    *error = "a ledger of another linkpatch-tool (version " + std::to_string(version) + ")";
    return false;
  }
  Ledger out;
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
    e.patchCrc = r.U32();
    e.appliedTime = r.U64();
    for (std::string* text : {&e.name, &e.version, &e.author, &e.patchFile, &e.journal}) *text = r.Text();
    // Leaving the loop with a failed reader is enough: later reads return 0, and the final check
    // reports the ledger as malformed.
    if (!r.Ok()) break;
    // Unknown flag bits are refused, not ignored, and the apply-again flag is accepted only on a
    // removed entry.
    if (state > static_cast<uint32_t>(LedgerState::Removed) || (flags & ~(kFlagInfo | kFlagApplyAgain)) != 0 ||
        ((flags & kFlagApplyAgain) != 0 && state != static_cast<uint32_t>(LedgerState::Removed))) {
      *error = "the ledger holds an entry of an unknown state";
      return false;
    }
    e.state = static_cast<LedgerState>(state);
    e.hasInfo = (flags & kFlagInfo) != 0;
    e.applyAgain = (flags & kFlagApplyAgain) != 0;
    // Ids start at 1, strictly ascend and stay below nextId: with nextId 4, the ids 1 and 3 pass,
    // but 3 then 2, or a 4, fail. The binary search below depends on this order.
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
      // The current entry is not in out.entries yet, so an entry naming itself is refused as well
      // as one naming a later id.
      const bool earlier = at != out.entries.end() && at->id == id;
      if (r.Ok() && !earlier) {
        *error = "the ledger names an overwritten mod that is not before it";
        return false;
      }
      e.overwrote.push_back(id);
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
    mod.name = r.Text();
    mod.journal = r.Text();
    out.retired.push_back(std::move(mod));
  }
  // Catches every read that failed above, and also bytes left over after the last retired mod.
  if (!r.Ok() || !r.AtEnd()) {
    *error = "the ledger is malformed";
    return false;
  }
  *ledger = std::move(out);
  return true;
}

}  // namespace tool
