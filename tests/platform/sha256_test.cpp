/*
 * Checks SHA-256 digests and their hex form against known values. The first test hashes each input
 * in one call and again through a hasher fed in small pieces, and both must give the same hex
 * text. The second turns a digest into hex and back, then gives the parser malformed text and
 * expects a refusal.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// The published test vectors, and lengths around the 64-byte block and
// the padding's 56-byte edge, each given whole and in pieces of every size
// up to 7 bytes.
TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::HexOf(platform::Sha256Of(c.input.data(), c.input.size())), c.digest) << c.input.size();
    // With pieces of 7, the tenth starts at byte 63, so in the million-byte input it straddles the
    // first block boundary. The empty input makes no Add call, so Finish runs on a fresh hasher.
    for (size_t piece = 1; piece <= 7; ++piece) {
      platform::Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += piece)
        hash.Add(c.input.data() + at, std::min(piece, c.input.size() - at));
      EXPECT_EQ(platform::HexOf(hash.Finish()), c.digest) << c.input.size() << " in pieces of " << piece;
    }
  }
}

TEST(Sha256Test, HexReadsBackOnlyWhatItWrites) {
  const std::string text = "abc";
  const platform::Sha256Digest digest = platform::Sha256Of(text.data(), text.size());
  platform::Sha256Digest back{};
  ASSERT_TRUE(platform::DigestFromHex(platform::HexOf(digest), &back));
  EXPECT_EQ(back, digest);
  std::string upper = platform::HexOf(digest);
  // The digest of "abc" starts with 'b', so only the case of one digit changes, not its value.
  upper[0] = 'B';
  // In turn: empty, 63 digits, 65 digits, an uppercase digit, and 64 characters that aren't hex.
  for (const std::string& bad : {std::string(), platform::HexOf(digest).substr(1), platform::HexOf(digest) + "0", upper,
                                 std::string(64, 'g')})
    EXPECT_FALSE(platform::DigestFromHex(bad, &back)) << bad;
  EXPECT_EQ(back, digest);  // untouched by a refusal
}

}  // namespace
