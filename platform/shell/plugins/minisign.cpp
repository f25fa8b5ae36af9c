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

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init() returns 1 when already initialised and -1 only when
    // the system has no entropy source; verification needs none.
    if (sodium_init() < 0) return;
  });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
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
constexpr std::string_view kTrusted = "trusted comment: ";

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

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

base::Result<Signature> signature_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("The update's signature is not a minisign signature.");
  auto sig = decode_base64(trim(lines[1]), nullptr);
  if (!sig || sig->size() != 74) return fail("The update's signature is not a minisign signature.");
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.algorithm = Algorithm::Legacy;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.algorithm = Algorithm::Prehashed;
  else
    return fail("The update's signature uses an algorithm this application does not support.");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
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
  for (int i = 7; i >= 0; --i) n = (n << 8) | key_id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", n);
}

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

base::Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  ensure_sodium();
  if (signature.key_id != key.key_id)
    return fail(
        fmt::format("The update was signed with another key (key id {}) than the one this application trusts ({}).",
                    key_id_hex(signature.key_id), key_id_hex(key.key_id)));

  int rc;
  if (signature.algorithm == Algorithm::Prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail("The update's signature does not match the downloaded package.");

  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return fail("The update's trusted comment does not match its signature.");
  return {};
}

}  // namespace qova::shell::plugins::minisign
