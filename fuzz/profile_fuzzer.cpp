// The profile decoder over arbitrary bytes, their checksum stamped again so
// that the decoder's own checks are what the input reaches. A profile it
// accepts encodes back to the same bytes and keeps within its bounds.
#include "base/coding.h"
#include "base/crc32.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "manager/profiles.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, data + size);
  if (size >= 16) EncodeFixed32(&input[size - 4], Crc32(input.data(), size - 4));
  tool::Profile profile;
  std::string error;
  if (!tool::DecodeProfile(input, &profile, &error)) {
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  if (profile.legacy) {
    // The first version: read, its patches known by CRC alone, and written
    // again as the current one.
    for (const tool::ProfileMod& m : profile.mods) Require(!tool::Known(m.patch), "a first-version mod has no SHA-256");
    const Bytes current = tool::EncodeProfile(profile);
    tool::Profile again;
    Require(tool::DecodeProfile(current, &again, &error) && !again.legacy && tool::EncodeProfile(again) == current,
            "a first-version profile is written again as the current one");
  } else {
    Require(tool::EncodeProfile(profile) == input, "a profile encodes back to its bytes");
  }
  Require(profile.mods.size() <= tool::kMaxProfileMods, "a profile keeps to its mod count");
  for (const tool::ProfileMod& m : profile.mods)
    Require(m.name.size() <= 4096 && m.version.size() <= 4096, "a profile's texts keep to their bound");
  return 0;
}

tool::PatchId Id(uint8_t b) {
  tool::PatchId id{};
  id.fill(b);
  return id;
}

std::vector<Bytes> FuzzSeeds() {
  tool::Profile two;
  two.mods = {{Id(0x12), true, "one", "1.0", ""}, {Id(0x9a), false, "two", "", ""}};
  tool::Profile long_texts;
  long_texts.mods = {{Id(1), false, std::string(4096, 'n'), std::string(4096, 'v'), ""}};
  return {tool::EncodeProfile({}), tool::EncodeProfile(two), tool::EncodeProfile(long_texts)};
}
