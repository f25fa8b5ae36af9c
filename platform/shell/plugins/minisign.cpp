/*
 * Turns the text of a minisign key or signature into fixed-size structs and checks data against
 * them with libsodium. Both parsers trim the text, reduce the accepted forms to lines, decode the
 * base64 strictly and copy the fields out by offset. StreamVerifier then picks one hash state by
 * the signature's algorithm: the constructor starts it, update() feeds it the pieces in order, and
 * finish() closes it, so finish() comes last and once. finish() checks the key id, then the
 * signature over the data, then the global signature over the trusted comment. verify() is the
 * same path with a single piece.
 */
#include "platform/shell/plugins/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qova::shell::plugins::minisign {
namespace {

using base::fail;

// call_once makes verifiers built at the same time on several threads wait until libsodium is
// initialised, so none starts hashing before that.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init() returns 1 when already initialised and -1 only when
    // the system has no entropy source; verification needs none.
    if (sodium_init() < 0) return;
  });
}

// Strict decoding: padding is required, and a character outside the alphabet is an error unless
// `ignore` lists it (null: none). The buffer has room for the longest result: 56 characters give
// 56 / 4 * 3 + 3 = 45 bytes, enough for the 42 of a key; `len` then cuts it to the real size.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium reports where it stopped instead of failing on what follows,
  // so a valid beginning with other text after it has to be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. Blank lines at the end are dropped but
// those in between are kept and counted: "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives
// three lines and so fails the callers' exact line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix here, as what follows it is signed byte for byte; the untrusted
// prefix goes without one because its text is not used.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The 42 decoded bytes are the letters "Ed", 8 bytes of key id and 32 bytes of Ed25519 key, hence
// the offsets 2 and 10.
base::Result<PublicKey> key_from_line(std::string_view line) {
  auto raw = decode_base64(trim(line), nullptr);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("The updater public key is not a valid minisign public key.");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<PublicKey> key_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("The updater public key is not a valid minisign public key.");
  return key_from_line(lines[1]);
}

// Expects exactly four lines: untrusted comment, signature, trusted comment, global signature. The
// second decodes to 74 bytes: 2 of algorithm, 8 of key id and 64 of signature.
base::Result<Signature> signature_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("The update's signature is not a minisign signature.");
  auto sig = decode_base64(trim(lines[1]), nullptr);
  if (!sig || sig->size() != 74) return fail("The update's signature is not a minisign signature.");
  Signature out;
  // The case of the second letter alone tells the two forms apart: "Ed" signs the data itself,
  // "ED" its digest.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.algorithm = Algorithm::Legacy;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.algorithm = Algorithm::Prehashed;
  else
    return fail("The update's signature uses an algorithm this application does not support.");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Not trimmed: finish() checks these bytes against the global signature, so dropping even a
  // trailing space would make a genuine file fail. lines_of() has removed no more than a carriage
  // return at the line's end.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(trim(lines[3]), nullptr);
  if (!global || global->size() != 64) return fail("The update's signature is not a minisign signature.");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

}  // namespace

std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  // As the minisign tool prints it: the little-endian number in upper-case
  // hex, without leading zeros.
  std::uint64_t n = 0;
  // Starts at the last byte, the most significant: an id of 01 02 followed by zeros becomes 0x201
  // and prints as "201".
  for (int i = 7; i >= 0; --i) n = (n << 8) | key_id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", n);
}

// The forms are tried from the most to the least specific. The base64 of a key file cannot pass as
// a bare key line, as it decodes to text beginning with the comment prefix and not with "Ed". In
// that last form white space is skipped, so base64 wrapped over several lines is accepted.
base::Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return key_from_file_text(text);
  if (auto bare = key_from_line(text)) return bare;
  auto decoded = decode_base64(text, " \t\r\n");
  if (!decoded) return fail("The updater public key is not a valid minisign public key.");
  return key_from_file_text(as_text(*decoded));
}

base::Result<Signature> parse_signature(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return signature_from_file_text(text);
  auto decoded = decode_base64(text, " \t\r\n");
  if (!decoded) return fail("The update's signature is not a minisign signature.");
  return signature_from_file_text(as_text(*decoded));
}

// One of the two is initialised, by the algorithm; the constructor, update() and finish() must all
// choose by the same test.
struct StreamVerifier::State {
  crypto_generichash_state blake;  // prehashed
  crypto_hash_sha512_state sha;    // legacy
};

StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature), state_(std::make_unique<State>()) {
  ensure_sodium();
  if (signature_.algorithm == Algorithm::Prehashed) {
    // No key, and a digest of 64 bytes. The length is mixed into BLAKE2b from the start, so
    // finish() has to ask for the same one.
    crypto_generichash_init(&state_->blake, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Ed25519 hashes R, the public key, then the message.
    crypto_hash_sha512_init(&state_->sha);
    // The first half of the signature is R; the second half, S, is not part of the hash.
    crypto_hash_sha512_update(&state_->sha, signature_.signature.data(), 32);
    crypto_hash_sha512_update(&state_->sha, key_.key.data(), key_.key.size());
  }
}

// These are defined here because State is complete only from this point on. A moved-from verifier
// has no state, so update() and finish() must not be called on it.
StreamVerifier::~StreamVerifier() = default;
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;

void StreamVerifier::update(std::span<const std::uint8_t> piece) {
  if (signature_.algorithm == Algorithm::Prehashed)
    crypto_generichash_update(&state_->blake, piece.data(), piece.size());
  else
    crypto_hash_sha512_update(&state_->sha, piece.data(), piece.size());
}

namespace {

// S < L, the order of the base point (little-endian).
bool canonical_scalar(const std::uint8_t* s) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Byte 31 is the most significant, so the first byte that differs decides: 0x0f there is
  // accepted at once, 0x11 refused, and 0x10 leaves the decision to the bytes below. Equality
  // falls through the loop and is refused.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;
}

// The Ed25519 check [S]B = R + [h]A with h = SHA-512(R || A || M) mod L
// already hashed into `sha`: R is recomputed as [S]B - [h]A and compared.
// R and A must be points of the prime-order group (not of small order),
// and S canonical, as in libsodium's own check.
bool ed25519_check(const std::array<std::uint8_t, 64>& sig, const std::array<std::uint8_t, 32>& pk,
                   crypto_hash_sha512_state& sha) {
  const std::uint8_t* r = sig.data();
  const std::uint8_t* s = sig.data() + 32;
  if (!canonical_scalar(s) || crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(pk.data()) != 1)
    return false;
  std::uint8_t digest[crypto_hash_sha512_BYTES];
  // Ends the hash and uses up `sha`, which is why the check cannot run twice on one state.
  crypto_hash_sha512_final(&sha, digest);
  std::uint8_t h[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_reduce(h, digest);
  std::uint8_t sb[32], ha[32], expected_r[32];
  // The variants without clamping are needed, since S and h must enter the equation exactly as
  // they are; clamping would change some of their bits. A failure of the point arithmetic counts
  // as a signature that does not match.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha, h, pk.data()) != 0) return false;
  if (crypto_core_ed25519_sub(expected_r, sb, ha) != 0) return false;
  return crypto_verify_32(expected_r, r) == 0;
}

}  // namespace

base::Result<void> StreamVerifier::finish() {
  // Tested first so that a package signed with another key is reported as such, with both ids, and
  // not as damaged data.
  if (signature_.key_id != key_.key_id)
    return fail(
        fmt::format("The update was signed with another key (key id {}) than the one this application trusts ({}).",
                    key_id_hex(signature_.key_id), key_id_hex(key_.key_id)));
  bool ok;
  if (signature_.algorithm == Algorithm::Prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state_->blake, digest.data(), digest.size());
    ok = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) == 0;
  } else {
    ok = ed25519_check(signature_.signature, key_.key, state_->sha);
  }
  if (!ok) return fail("The update's signature does not match the downloaded package.");

  // The global signature covers the 64 signature bytes and then the comment, which ties the
  // comment to this signature: one copied from another signature file fails here.
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(), key_.key.data()) !=
      0)
    return fail("The update's trusted comment does not match its signature.");
  return {};
}

base::Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  StreamVerifier v(key, signature);
  v.update(data);
  return v.finish();
}

}  // namespace qova::shell::plugins::minisign
