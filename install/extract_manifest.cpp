/*
 * Records which installation a set of extracted files came from, with each file's size and CRC-32,
 * and reads that record back. EncodeManifest writes a fixed JSON layout and closes it with a
 * CRC-32 of the text so far. DecodeManifest walks the same layout through Reader and checks values
 * against those already read, so the index length, the archives' slices and the files must come in
 * that order. ReadManifest loads the file within a size bound and turns a decoding error into a
 * Failure. IdentifyInstallation takes the identity of an installation on disk, which
 * IdentityDifference compares with a recorded one.
 */
#include "install/extract_manifest.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "patch/patch_info.h"
#include "platform/file.h"
#include "platform/path.h"
#include "install/index_slices.h"
#include "io/atomic_file.h"
#include "base/error.h"

namespace tool {

const char kManifestName[] = "linkpatch-extract.json";

namespace {

const char kFormat[] = "linkpatch extract manifest";
constexpr uint64_t kVersion = 1;
// The one size DecodeManifest accepts for a file of kind motion; a plain entry may have any 32-bit
// size.
constexpr uint32_t kMotionBlockBytes = 33792;


// Reads the manifest's one layout: the keys in the order extract writes
// them, numbers as unsigned decimals, texts as plain ASCII words. Anything
// else is refused where it stands.
class Reader {
 public:
  // Keeps a reference to the text, not a copy, so the text must outlive the reader.
  explicit Reader(const std::string& text) : m_text(text) {}

  // Thrown by Fail and caught in DecodeManifest, which turns it into its error message, so the
  // parsing steps there need no result checks.
  struct Fault {
    std::string message;
  };

  // Skips white space first, so the offset is that of the next token; DecodeManifest relies on
  // this to find where the hashed text ends.
  size_t At() {
    Space();
    return m_at;
  }
  void Expect(char c) {
    Space();
    if (m_at >= m_text.size() || m_text[m_at] != c) Fail(std::string("expected '") + c + "'");
    ++m_at;
  }
  // Takes c if it comes next and otherwise moves past white space only, which lets the caller
  // choose between an empty list, another item and the list's end.
  bool Next(char c) {
    Space();
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  // "name": as the key of the next value.
  void Key(const char* name) {
    const size_t at = At();
    if (Word() != name) {
      // Word has already moved past the key, so the position goes back to make the message point
      // at the key's start.
      m_at = at;
      Fail(std::string("expected the key \"") + name + "\"");
    }
    Expect(':');
  }
  std::string Word() {
    Expect('"');
    std::string word;
    while (m_at < m_text.size() && m_text[m_at] != '"') {
      const char c = m_text[m_at];
      // A backslash is refused like any other character outside the set, so a word never needs
      // unescaping.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ' ') || word.size() >= 64)
        Fail("a text other than a short word of letters, digits, '_' and spaces");
      word += c;
      ++m_at;
    }
    Expect('"');
    return word;
  }
  uint64_t Number(uint64_t max, const char* what) {
    Space();
    const size_t start = m_at;
    uint64_t value = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(m_text[m_at] - '0');
      // Tested before the multiplication, so value never passes max and never wraps. With max 255
      // and value 25, a digit 6 gives (255 - 6) / 10 = 24, less than 25, and is refused; a digit 5
      // gives 25 and passes. The first test keeps max - digit from wrapping when max is a single
      // digit.
      if (digit > max || value > (max - digit) / 10) {
        m_at = start;
        Fail(std::string(what) + " out of range (at most " + std::to_string(max) + ")");
      }
      value = value * 10 + digit;
      ++m_at;
    }
    if (m_at == start) Fail(std::string("expected ") + what + " (an unsigned number)");
    // A lone 0 passes but 007 does not, so each number has one spelling.
    if (m_at - start > 1 && m_text[start] == '0') {
      m_at = start;
      Fail(std::string(what) + " with a leading zero");
    }
    return value;
  }
  void End() {
    Space();
    if (m_at != m_text.size()) Fail("more after the manifest's end");
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw Fault{"at byte " + std::to_string(m_at) + ": " + what};
  }

 private:
  void Space() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' || m_text[m_at] == '\t'))
      ++m_at;
  }

  const std::string& m_text;
  size_t m_at = 0;
};

}  // namespace

bool InstallationIdentity::operator==(const InstallationIdentity& other) const {
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (archiveLength[k] != other.archiveLength[k] || firstRecord[k] != other.firstRecord[k] ||
        recordCount[k] != other.recordCount[k])
      return false;
  return indexLength == other.indexLength && indexCrc == other.indexCrc;
}

InstallationIdentity IdentifyInstallation(const std::wstring& dir) {
  const Slices slices = ReadSlices(dir);
  InstallationIdentity identity;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    identity.archiveLength[k] = slices.archives[k].length;
    identity.firstRecord[k] = slices.archives[k].first;
    identity.recordCount[k] = slices.archives[k].count;
  }
  const std::wstring index =
      dir.empty() ? std::wstring(g_gameFileNames[GAME_INDEX_FILE])
                  : platform::WidePath(platform::NativePath(dir) / g_gameFileNames[GAME_INDEX_FILE]);
  const std::vector<uint8_t> bytes = ReadWholeFile(index, "index");
  identity.indexLength = bytes.size();
  // Hashing the whole index shows a changed record even where every length and slice is still the
  // same.
  identity.indexCrc = Crc32(bytes.data(), bytes.size());
  return identity;
}

// Compares the same fields as operator==, so the result is empty exactly when the two are equal. A
// field added to one must be added to the other.
std::string IdentityDifference(const InstallationIdentity& now, const InstallationIdentity& recorded) {
  if (now.indexLength != recorded.indexLength)
    return "LINKDATA.idx is " + std::to_string(now.indexLength) + " bytes long, the manifest's " +
           std::to_string(recorded.indexLength);
  if (now.indexCrc != recorded.indexCrc) return "LINKDATA.idx holds other records than the manifest's";
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    if (now.recordCount[k] != recorded.recordCount[k] || now.firstRecord[k] != recorded.firstRecord[k])
      return GameFileName(k) + " has another slice of the index";
    if (now.archiveLength[k] != recorded.archiveLength[k])
      return GameFileName(k) + " is " + std::to_string(now.archiveLength[k]) + " bytes long, the manifest's " +
             std::to_string(recorded.archiveLength[k]);
  }
  return std::string();
}

const ManifestFile* ExtractManifest::Find(uint32_t archive, uint32_t position, bool motion) const {
  // DecodeManifest alone fills the map, so a manifest put together in memory finds nothing here.
  // The map holds positions in files, which stay right when the vector grows or is moved; the
  // pointer returned is good only until files changes.
  const auto it = m_byEntry.find(std::make_tuple(archive, position, motion));
  return it == m_byEntry.end() ? nullptr : &files[it->second];
}

// Keys, their order and the form of the values must stay in step with DecodeManifest, which
// tolerates different white space between tokens but nothing else.
std::string EncodeManifest(const ExtractManifest& manifest) {
  const InstallationIdentity& id = manifest.installation;
  std::string text = "{\n  \"format\": \"" + std::string(kFormat) + "\",\n  \"version\": " + std::to_string(kVersion) +
                     ",\n  \"installation\": {\n    \"index\": {\"length\": " + std::to_string(id.indexLength) +
                     ", \"crc32\": " + std::to_string(id.indexCrc) + "},\n    \"archives\": [";
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    text += std::string(k ? "," : "") + "\n      {\"length\": " + std::to_string(id.archiveLength[k]) +
            ", \"first_record\": " + std::to_string(id.firstRecord[k]) +
            ", \"records\": " + std::to_string(id.recordCount[k]) + "}";
  text += "\n    ]\n  },\n  \"files\": [";
  bool first = true;
  for (const ManifestFile& f : manifest.files) {
    text += std::string(first ? "" : ",") + "\n    {\"archive\": " + std::to_string(f.archive) +
            ", \"position\": " + std::to_string(f.position) + ", \"kind\": \"" + (f.motion ? "motion" : "entry") +
            "\", \"size\": " + std::to_string(f.size) + ", \"crc32\": " + std::to_string(f.crc) + "}";
    first = false;
  }
  // With no files the list closes as [], which DecodeManifest takes through Next(']').
  text += std::string(first ? "" : "\n  ") + "],\n  ";
  // The check covers every byte before its key.
  const uint32_t check = Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The hashed text ends with the line break and two spaces before this key; DecodeManifest skips
  // them with At and so hashes the same bytes.
  text += "\"manifest_crc32\": " + std::to_string(check) + "\n}\n";
  return text;
}

// Everything is built in a local manifest and moved out at the end, so a false return leaves
// *manifest as it was. Layout and ranges are checked before the CRC-32, so a malformed text is
// reported with the byte where it goes wrong, and the CRC-32 message is left for texts that parse.
bool DecodeManifest(const std::string& text, ExtractManifest* manifest, std::string* error) {
  if (text.size() > kMaxManifestBytes) {
    *error = "longer than any manifest extract writes (" + std::to_string(text.size()) + " bytes)";
    return false;
  }
  ExtractManifest m;
  Reader r(text);
  try {
    r.Expect('{');
    r.Key("format");
    if (r.Word() != kFormat) r.Fail(std::string("not \"") + kFormat + "\"");
    r.Expect(',');
    r.Key("version");
    // Any 64-bit number is read here, so an unknown version gets this message and not one about
    // its range.
    if (r.Number(UINT64_MAX, "the version") != kVersion) r.Fail("a version this tool does not read");
    r.Expect(',');
    r.Key("installation");
    r.Expect('{');
    r.Key("index");
    r.Expect('{');
    r.Key("length");
    InstallationIdentity& id = m.installation;
    // This bound keeps the record count derived from the length within 32 bits, which the casts of
    // first_record and records rely on.
    id.indexLength = r.Number(uint64_t{UINT32_MAX} * INDEX_RECORD_SIZE, "the index's length");
    r.Expect(',');
    r.Key("crc32");
    id.indexCrc = static_cast<uint32_t>(r.Number(UINT32_MAX, "a CRC-32"));
    r.Expect('}');
    r.Expect(',');
    r.Key("archives");
    r.Expect('[');
    const uint64_t records = id.indexLength / INDEX_RECORD_SIZE;
    uint64_t total = 0;
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      if (k) r.Expect(',');
      r.Expect('{');
      r.Key("length");
      id.archiveLength[k] = r.Number(UINT64_MAX, "an archive's length");
      r.Expect(',');
      r.Key("first_record");
      // The first record may equal the number of records: an empty slice at the index's end.
      id.firstRecord[k] = static_cast<uint32_t>(r.Number(records, "an archive's first record"));
      r.Expect(',');
      r.Key("records");
      // The slice must end inside the index: with 100 records and a first record of 90, at most 10
      // are accepted. The subtraction can't wrap, since the first record was just bounded by
      // records.
      id.recordCount[k] = static_cast<uint32_t>(r.Number(records - id.firstRecord[k], "an archive's record count"));
      total += id.recordCount[k];
      r.Expect('}');
    }
    r.Expect(']');
    r.Expect('}');
    r.Expect(',');
    r.Key("files");
    r.Expect('[');
    // Two files at most per record: the work and memory stay bounded by the
    // installation the manifest describes, and the text's length.
    if (!r.Next(']')) {
      do {
        // Tested before each file is read: 3 records in all admit 6 files and the seventh is
        // refused, and with no records the first one is.
        if (m.files.size() >= 2 * total) r.Fail("more files than the installation's entries can make");
        ManifestFile f;
        r.Expect('{');
        r.Key("archive");
        // The bound makes the number usable as an index into recordCount in the position check
        // that follows.
        f.archive = static_cast<uint32_t>(r.Number(4, "an archive number"));
        r.Expect(',');
        r.Key("position");
        f.position = static_cast<uint32_t>(r.Number(UINT32_MAX, "an entry position"));
        if (f.position >= id.recordCount[f.archive])
          r.Fail("entry " + std::to_string(f.archive) + ":" + std::to_string(f.position) + " is past the " +
                 std::to_string(id.recordCount[f.archive]) + " entries of " + GameFileName(f.archive));
        r.Expect(',');
        r.Key("kind");
        const std::string kind = r.Word();
        if (kind != "entry" && kind != "motion") r.Fail("a kind other than \"entry\" or \"motion\"");
        f.motion = kind == "motion";
        r.Expect(',');
        r.Key("size");
        f.size = static_cast<uint32_t>(r.Number(UINT32_MAX, "a file's size"));
        if (f.motion && f.size != kMotionBlockBytes)
          r.Fail("a motion block of " + std::to_string(f.size) + " bytes (it is " +
                 std::to_string(kMotionBlockBytes) + ")");
        r.Expect(',');
        r.Key("crc32");
        f.crc = static_cast<uint32_t>(r.Number(UINT32_MAX, "a CRC-32"));
        r.Expect('}');
        // files.size() is the place this file takes in the push_back below, so the two steps must
        // keep their order. emplace leaves an existing key alone and says so, which is how a
        // duplicate shows.
        if (!m.m_byEntry.emplace(std::make_tuple(f.archive, f.position, f.motion), m.files.size()).second)
          r.Fail("the file of entry " + std::to_string(f.archive) + ":" + std::to_string(f.position) +
                 (f.motion ? " (motion)" : "") + " is listed twice");
        m.files.push_back(f);
      } while (r.Next(','));
      r.Expect(']');
    }
    r.Expect(',');
    // The offset of the key's opening quote, where the text EncodeManifest hashed ends; it must be
    // taken before Key moves on.
    const size_t checkAt = r.At();
    r.Key("manifest_crc32");
    const uint32_t check = static_cast<uint32_t>(r.Number(UINT32_MAX, "a CRC-32"));
    r.Expect('}');
    r.End();
    if (check != Crc32(reinterpret_cast<const uint8_t*>(text.data()), checkAt))
      throw Reader::Fault{"its CRC-32 does not match its text (changed since extract wrote it)"};
  } catch (const Reader::Fault& fault) {
    *error = fault.message;
    return false;
  }
  // Waits until the whole list is read, because a motion block may be listed ahead of its entry.
  for (const ManifestFile& f : m.files)
    if (f.motion && m.Find(f.archive, f.position, false) == nullptr) {
      *error = "the motion block of entry " + std::to_string(f.archive) + ":" + std::to_string(f.position) +
               " is listed without the entry";
      return false;
    }
  *manifest = std::move(m);
  return true;
}

bool ReadManifest(const std::wstring& out, ExtractManifest* manifest) {
  namespace fs = std::filesystem;
  const fs::path path = platform::NativePath(out) / fs::u8path(kManifestName);
  const std::string shown = "extract manifest " + path.u8string();
  std::error_code ec;
  // Looks at the link itself, not its target. With ec passed, an error other than a missing file
  // does not throw but gives a type that is not regular, so it is refused below and not taken for
  // an absent manifest.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (fs::is_symlink(status)) throw Failure(shown + ": a symbolic link: build --from reads no file through a link; nothing was written");
  if (!fs::is_regular_file(status)) throw Failure(shown + ": not a regular file; nothing was written");
  // Read with a bound: never more than the longest manifest, whatever the
  // file's length says or becomes meanwhile.
  CFile file;
  CFileException openError;
  // The status was taken before this open, so the flag asks for the no-link rule again on the file
  // opened now.
  if (!file.Open(platform::WidePath(path).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE | OPEN_NO_FOLLOW, &openError))
    throw Failure(shown + ": can't be opened: " + openError.Reason());
  std::string text;
  try {
    const uint64_t length = file.GetLength();
    if (length > kMaxManifestBytes)
      throw Failure(shown + ": damaged or no manifest of extract: " + std::to_string(length) +
                       " bytes, longer than any manifest extract writes; nothing was written");
    // One byte more than the length, so that growth shows: a file still 100 bytes long fills 100
    // of 101 and is trimmed below, while one that grew at the size limit comes out over it and
    // DecodeManifest refuses it.
    text.resize(static_cast<size_t>(length) + 1);
    size_t done = 0;
    while (done < text.size()) {
      // A read may return less than asked, so the loop runs until one gives 0 or the buffer is
      // full. The size fits 32 bits because of the limit above.
      const uint32_t got = file.Read(&text[done], static_cast<uint32_t>(text.size() - done));
      if (got == 0) break;
      done += got;
    }
    text.resize(done);
  } catch (const CFileException& e) {
    throw Failure(shown + ": " + e.Reason());
  }
  std::string error;
  if (!DecodeManifest(text, manifest, &error))
    throw Failure(shown + ": damaged or no manifest of extract: " + error + "; nothing was written");
  return true;
}

}  // namespace tool
