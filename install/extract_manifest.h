// The manifest extract writes beside the files it extracts
// (OUT/linkpatch-extract.json): the installation they came from, and for
// every file its entry, kind, size and CRC-32. build --from takes as edited
// exactly the files whose bytes no longer match it. The format is in
// docs/FORMAT.md; the manifest is read as outside input (bounded, every
// number checked, a CRC-32 over the text), and names no file: the files are
// found by their entries' names, never by a path from the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "archive/game_files.h"

namespace tool {

// What identifies an installation, as an undo file records it: each
// archive's length and slice of the index, the index's length and a CRC-32
// of its bytes. Entries' contents may change in place (a patch's plain
// writes) and leave it as it was.
struct InstallationIdentity {
  uint64_t archiveLength[ARCHIVE_COUNT] = {};
  uint32_t firstRecord[ARCHIVE_COUNT] = {};
  uint32_t recordCount[ARCHIVE_COUNT] = {};
  uint64_t indexLength = 0;
  uint32_t indexCrc = 0;

  bool operator==(const InstallationIdentity& other) const;
  bool operator!=(const InstallationIdentity& other) const { return !(*this == other); }
};

// The identity of the installation in dir (empty: the current directory);
// Failure naming the file when one does not open.
InstallationIdentity IdentifyInstallation(const std::wstring& dir);
// Where two identities differ first, in words ("LINKDATA2.BIN is 100 bytes
// long, the manifest's 90"); empty when they are the same.
std::string IdentityDifference(const InstallationIdentity& now, const InstallationIdentity& recorded);

// One extracted file: entry (archive, position)'s plain contents, or its
// motion block; size and CRC-32 of the bytes extract wrote.
struct ManifestFile {
  uint32_t archive = 0;
  uint32_t position = 0;
  bool motion = false;
  uint32_t size = 0;
  uint32_t crc = 0;
};

struct ExtractManifest {
  InstallationIdentity installation;
  std::vector<ManifestFile> files;  // in the order written

  // The file of (archive, position, motion), or nullptr.
  const ManifestFile* Find(uint32_t archive, uint32_t position, bool motion) const;

 private:
  friend bool DecodeManifest(const std::string& text, ExtractManifest* manifest, std::string* error);
  std::map<std::tuple<uint32_t, uint32_t, bool>, size_t> m_byEntry;
};

// The manifest's name in OUT.
extern const char kManifestName[];
// The longest manifest read (extract of every entry of the largest
// installation writes far less).
constexpr uint64_t kMaxManifestBytes = uint64_t{64} << 20;

std::string EncodeManifest(const ExtractManifest& manifest);
// False with a message (where in the text, and what is wrong) for a text
// that is not a whole manifest of this format: not JSON as extract writes
// it, a number out of range, an entry past its archive's records, a file
// named twice, a motion block without its entry, or a CRC-32 that does not
// match the text.
bool DecodeManifest(const std::string& text, ExtractManifest* manifest, std::string* error);

// Reads OUT's manifest into *manifest: false when OUT holds none. A
// manifest that is damaged, too long, a link or no regular file is refused
// (Failure naming it).
bool ReadManifest(const std::wstring& out, ExtractManifest* manifest);

}  // namespace tool
