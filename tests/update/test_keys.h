// A throwaway Ed25519 key pair made by the test, and Base64 for its values.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zib::test {

// Encodes with the standard alphabet and padding. The length macro already counts the terminating
// NUL that libsodium writes, so the buffer needs no extra room.
inline std::string to_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The pair is created in the constructor, so each object has its own keys.
struct TestKeys {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  TestKeys() {
    // libsodium must be initialised before keys are made. It returns 1 when that has already
    // happened, so only a negative value is a failure and several objects can coexist.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  std::string public_base64() const { return to_base64(public_key); }
  std::string sign_base64(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // Writes the signature alone, without the message; the length output may be null because the
    // size is fixed.
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         secret_key.data());
    return to_base64(signature);
  }
};

}  // namespace zib::test
