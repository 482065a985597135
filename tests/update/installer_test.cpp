// The installer's checks that need no network: Base64, the signature and the
// file name.
#include <gtest/gtest.h>

#include "test_keys.h"
#include "update/installer.h"

namespace zib {
namespace {

// Only views the string's memory, so the string must outlive the span. A temporary such as file +
// "x" lasts until the end of the full expression, which is long enough for the call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, DecodesTheStandardAlphabet) {
  // Turns the decoded bytes into a string so that they compare directly with literals, and keeps a
  // failed decode distinct from an empty result.
  auto text = [](std::string_view b64) {
    auto bytes = decode_base64(b64);
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end()))
                 : std::nullopt;
  };
  EXPECT_EQ(text("aGVsbG8="), "hello");
  // Blanks and line breaks are dropped at the ends only; the same characters inside the text make
  // it invalid, as the cases further down show.
  EXPECT_EQ(text("  aGVsbG8=\n"), "hello");
  EXPECT_EQ(text("aGVsbG8=ignored!"), "hello");  // the first "=" ends it
  EXPECT_EQ(text("aGVsbG8"), "hello");           // padding is not required
  // "+" is 62 and "/" is 63, so the bits are 111110 111111 111110 111111, which regroup into FB FF
  // BF.
  EXPECT_EQ(text("+/+/"), "\xFB\xFF\xBF");
  EXPECT_EQ(text(""), "");
  EXPECT_FALSE(text("aGVs\nbG8="));  // a line break inside
  EXPECT_FALSE(text("aGVs bG8="));
  EXPECT_FALSE(text("aGVs-bG8="));  // not the URL alphabet
}

TEST(InstallerSignature, OnlyTheKeysOwnSignatureOfTheWholeFileVerifies) {
  // Two independent key pairs, so that a signature which is well formed but made with the wrong
  // key can be tried in both directions.
  test::TestKeys keys, other;
  const std::string file = "#!/bin/sh\necho installer\n";
  const std::string signature = keys.sign_base64(file);
  EXPECT_TRUE(installer_signature_valid(bytes_of(file), signature, keys.public_base64()));

  std::string flipped = file;
  // Flips the lowest bit of the "b" in "/bin", making it "c". The length stays the same, so only
  // the content can cause the refusal.
  flipped[3] ^= 1;
  EXPECT_FALSE(installer_signature_valid(bytes_of(flipped), signature, keys.public_base64()));
  EXPECT_FALSE(installer_signature_valid(bytes_of(file + "x"), signature, keys.public_base64()));
  EXPECT_FALSE(
      installer_signature_valid(bytes_of(file), other.sign_base64(file), keys.public_base64()));
  EXPECT_FALSE(installer_signature_valid(bytes_of(file), signature, other.public_base64()));
  // Wrong sizes and undecodable texts.
  EXPECT_FALSE(
      installer_signature_valid(bytes_of(file), signature.substr(0, 40), keys.public_base64()));
  // Twenty Base64 characters still decode, but to 15 bytes instead of the 32 of a public key.
  EXPECT_FALSE(
      installer_signature_valid(bytes_of(file), signature, keys.public_base64().substr(0, 20)));
  std::string broken = signature;
  broken.insert(10, "\n");
  EXPECT_FALSE(installer_signature_valid(bytes_of(file), broken, keys.public_base64()));
  // Empty text decodes successfully to zero bytes, so decoding alone would not stop this case.
  EXPECT_FALSE(installer_signature_valid(bytes_of(file), "", keys.public_base64()));
}

TEST(InstallerSignature, TheBuiltInKeyIsAKey) {
  auto key = decode_base64(installer_public_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // 32 bytes need 11 groups of four characters, which makes 44 with padding. The exact size also
  // rules out stray blanks around the constant.
  EXPECT_EQ(installer_public_key.size(), 44u);
}

TEST(InstallerFileName, OnlyPlainNameComponents) {
  EXPECT_EQ(installer_file_name("1.6.0"), "ZIB Audio Recorder 1.6.0 Setup.exe");
  // The version becomes part of a file name, so path separators, characters that Windows reserves,
  // control characters and the bare names "", "." and ".." give no name at all. A space inside is
  // allowed, as the last check shows.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a*", "a?", "a\"", "a<", "a>", "a|",
                          "a\nb", "a\x7f"}) {
    EXPECT_FALSE(installer_file_name(bad)) << bad;
  }
  EXPECT_TRUE(installer_file_name("1.6 beta"));
}

}  // namespace
}  // namespace zib
