/*
 * Computes SHA-256 digests through OpenSSL's EVP calls, either in one call or piece by piece
 * through a hasher that owns its context. The Impl constructor starts a digest and finish() starts
 * the next one, so update() may follow either. A failing OpenSSL call aborts the process, so
 * callers have no error to check.
 */
#include "platform/base/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "platform/base/ascii.h"

namespace qova::base {

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    // Allocation failure of a few bytes or a missing SHA-256 means the
    // process cannot work at all; there is nothing sensible to return.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, std::size_t size) {
  // A moved-from hasher has a null impl_; a fresh context makes it usable again as an empty one.
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) std::abort();
}
void Sha256Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Digest Sha256Hasher::finish() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
  // A finalised context takes no more data until it is initialised again.
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}
std::string Sha256Hasher::finish_hex() { return to_hex(finish()); }

std::string to_hex(const Sha256Digest& d) {
  std::string out;
  // 32 bytes at two digits each.
  out.reserve(64);
  for (auto b : d) append_hex(out, b);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace qova::base
