// The extract manifest's decoder over arbitrary text, as it comes and with
// its CRC-32 stamped again (as anyone editing the file can), so that the
// decoder's own checks are what the input reaches. A refusal says why. A
// manifest it accepts keeps every file inside its archive's records, each
// (entry, kind) once, a motion block only beside its entry, at most two
// files per record, the slices inside the index; and it encodes to a text
// that decodes to the same manifest and encodes to the same text again.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "patch/patch_info.h"
#include "install/extract_manifest.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

const char kCheckKey[] = "\"manifest_crc32\"";

// The text with the number after its last check key replaced by the CRC-32
// of everything before that key; the text itself when it has no such key.
std::string Restamped(const std::string& text) {
  const size_t key = text.rfind(kCheckKey);
  if (key == std::string::npos) return text;
  size_t at = key + sizeof kCheckKey - 1;
  while (at < text.size() && (text[at] == ':' || text[at] == ' ')) ++at;
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(text.data()), key);
  return text.substr(0, at) + std::to_string(crc) + text.substr(end);
}

bool SameFiles(const tool::ExtractManifest& a, const tool::ExtractManifest& b) {
  if (a.files.size() != b.files.size()) return false;
  for (size_t n = 0; n < a.files.size(); ++n) {
    const tool::ManifestFile& x = a.files[n];
    const tool::ManifestFile& y = b.files[n];
    if (x.archive != y.archive || x.position != y.position || x.motion != y.motion || x.size != y.size ||
        x.crc != y.crc)
      return false;
  }
  return true;
}

void CheckAccepted(const tool::ExtractManifest& m) {
  const tool::InstallationIdentity& id = m.installation;
  const uint64_t records = id.indexLength / INDEX_RECORD_SIZE;
  uint64_t total = 0;
  for (int k = 0; k < 5; ++k) {
    Require(uint64_t{id.firstRecord[k]} + id.recordCount[k] <= records, "every slice lies inside the index");
    total += id.recordCount[k];
  }
  Require(m.files.size() <= 2 * total, "at most two files per record");
  for (const tool::ManifestFile& f : m.files) {
    Require(f.archive < 5 && f.position < id.recordCount[f.archive], "every file is an entry of its archive");
    Require(!f.motion || f.size == 33792, "a motion file is one motion block");
    Require(m.Find(f.archive, f.position, f.motion) == &f, "each entry and kind is listed once, and found");
    Require(!f.motion || m.Find(f.archive, f.position, false) != nullptr, "a motion block is listed with its entry");
  }
  const std::string encoded = tool::EncodeManifest(m);
  tool::ExtractManifest again;
  std::string error;
  Require(tool::DecodeManifest(encoded, &again, &error), "an accepted manifest encodes to one that decodes");
  Require(again.installation == id && SameFiles(again, m), "and decodes to the same manifest");
  Require(tool::EncodeManifest(again) == encoded, "and encodes to the same text again");
}

void Decode(const std::string& text) {
  tool::ExtractManifest m;
  std::string error;
  if (!tool::DecodeManifest(text, &m, &error)) {
    Require(!error.empty(), "a refusal says why");
    return;
  }
  CheckAccepted(m);
}

// A manifest of the small game: its slices and lengths, and a file for
// every entry (motion blocks for its two motion entries), as extract lists
// them.
tool::ExtractManifest SmallGameManifest(bool withMotion) {
  const fuzzing::SmallGame& game = fuzzing::TheSmallGame();
  tool::ExtractManifest m;
  uint32_t first = 0;
  for (int k = 0; k < 5; ++k) {
    const auto& entries = game.installation.archives[k];
    m.installation.firstRecord[k] = first;
    m.installation.recordCount[k] = static_cast<uint32_t>(entries.size());
    first += static_cast<uint32_t>(entries.size());
    const auto file = game.files.find(L"LINKDATA" + std::to_wstring(k) + L".BIN");
    Require(file != game.files.end(), "the small game has its archives");
    m.installation.archiveLength[k] = file->second.size();
    for (uint32_t p = 0; p < entries.size(); ++p) {
      const uint32_t size = static_cast<uint32_t>(entries[p].size);
      m.files.push_back({static_cast<uint32_t>(k), p, false, size, 0x01000193u * (p + 1) + size});
    }
  }
  const auto index = game.files.find(L"LINKDATA.idx");
  Require(index != game.files.end(), "the small game has its index");
  m.installation.indexLength = index->second.size();
  m.installation.indexCrc = Crc32(index->second.data(), index->second.size());
  if (withMotion) {
    m.files.push_back({0, 2, true, 33792, 0x2468ACE0u});
    m.files.push_back({1, 1, true, 33792, 0x13579BDFu});
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Decode(text);
  const std::string restamped = Restamped(text);
  if (restamped != text) Decode(restamped);
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  std::vector<Bytes> seeds;
  tool::ExtractManifest none;  // an empty installation, no files
  for (const tool::ExtractManifest& m : {SmallGameManifest(true), SmallGameManifest(false), none}) {
    const std::string text = tool::EncodeManifest(m);
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}
