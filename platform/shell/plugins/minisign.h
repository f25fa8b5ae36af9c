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
#include <memory>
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

// verify() over data given in pieces, in order, so that it need never be
// whole in memory: the prehashed form hashes the pieces with BLAKE2b-512,
// the legacy one with the SHA-512 of the Ed25519 check (over R, the public
// key and the data), finished by that check's point arithmetic.
class StreamVerifier {
 public:
  StreamVerifier(const PublicKey& key, const Signature& signature);
  ~StreamVerifier();
  StreamVerifier(StreamVerifier&&) noexcept;
  StreamVerifier& operator=(StreamVerifier&&) noexcept;

  void update(std::span<const std::uint8_t> piece);
  // The result of verify() over all the pieces; call once.
  base::Result<void> finish();

 private:
  struct State;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<State> state_;
};

// The key id as minisign prints it (upper-case hex of the little-endian
// number).
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

}  // namespace qova::shell::plugins::minisign
