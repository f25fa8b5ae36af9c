#pragma once
// Verification of minisign signatures (Ed25519 through libsodium).
//
// Both signature forms are accepted: the legacy one ("Ed": the signature
// covers the data itself) and the prehashed one ("ED": it covers the
// BLAKE2b-512 digest of the data). verify() succeeds only when
//   1. the signature's key id equals the public key's,
//   2. the signature verifies over the data (or its digest), and
//   3. the global signature verifies over the signature bytes followed by
//      the trusted comment, so an edited trusted comment is refused.
// Nothing else about the signature file is trusted: the untrusted comment
// is ignored.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::shell::plugins::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key file's text ("untrusted comment: ..." and the key line),
// its bare key line ("RW..."), or the base64 of the key file (the form of
// the build setting).
base::Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the .minisig file's text or its base64 (the form in update
// manifests).
base::Result<Signature> parse_signature(std::string_view text);

base::Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The key id as minisign prints it (upper-case hex of the little-endian
// number).
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qova::shell::plugins::minisign
