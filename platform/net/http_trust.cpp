// Start-up of OpenSSL and libcurl, and the trust store every connection of
// a client verifies its server against.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"
#include "platform/base/log.h"
#include "platform/net/http.h"
#include "platform/net/http_internal.h"

namespace qova::net {

using http_detail::kTarget;

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl and OpenSSL write to sockets with plain write(); a peer that
    // closed its end must give EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (!OSSL_PROVIDER_available(nullptr, "default") && OSSL_PROVIDER_load(nullptr, "default") == nullptr)
      log::error(kTarget, "the OpenSSL default provider could not be loaded");
  });
}

namespace http_detail {

// libcurl is opened at its first call (curl_library.cpp), so it is set up
// when the first client is made rather than at start-up.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLsslset set = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    if (set != CURLSSLSET_OK && set != CURLSSLSET_TOO_LATE) log::error(kTarget, "libcurl has no OpenSSL backend");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) log::error(kTarget, "libcurl could not be initialised");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    log::info(kTarget, "TLS: libcurl {} with {}", info->version, info->ssl_version ? info->ssl_version : "no TLS");
  });
}

namespace {

// An empty store with libcurl's verification flags; the system's roots
// are added by with_system_roots.
X509_STORE* new_trust_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// One store of system roots for every client without extra CAs. Returns a
// new reference.
X509_STORE* system_trust_store() {
  static X509_STORE* shared = new_trust_store();
  if (!shared || X509_STORE_up_ref(shared) != 1) return nullptr;
  return shared;
}
std::once_flag g_system_roots_loaded;

// Reading the system bundle takes tens of milliseconds, so it waits for the
// first TLS connection (on the thread that sends) instead of costing the
// thread that makes a client: the scheduler and error reporting make theirs
// on the main thread at start-up. Concurrent first connections wait for the
// one read.
void with_system_roots(const HttpClient::Shared& shared) {
  std::call_once(*shared.roots_loaded, [&] {
    X509_STORE_set_default_paths(shared.trust);
    ERR_clear_error();
  });
}

// Far above any bundle of roots; a larger file is not a CA file.
constexpr std::uint64_t kMaxCaFileBytes = 16u << 20;

base::Result<std::vector<X509*>> load_pem_certificates(const std::string& path) {
  auto pem = base::read_file(path, kMaxCaFileBytes);  // a FIFO or device is refused at once
  if (!pem) return base::fail(fmt::format("The CA file {} could not be opened.", path));
  std::vector<X509*> out;
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!in) return base::fail(fmt::format("The CA file {} could not be opened.", path));
  while (X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(in);
  ERR_clear_error();
  if (out.empty()) return base::fail(fmt::format("The CA file {} holds no certificate.", path));
  return out;
}

}  // namespace

base::Result<void> set_up_trust(HttpClient::Shared& shared, const std::vector<std::string>& ca_files) {
  if (ca_files.empty()) {
    shared.trust = system_trust_store();
    shared.roots_loaded = &g_system_roots_loaded;
  } else {
    shared.trust = new_trust_store();
    shared.roots_loaded = &shared.own_roots_loaded;
    for (const auto& path : ca_files) {
      auto certs = QOVA_TRY(load_pem_certificates(path));
      for (X509* c : certs) {
        if (shared.trust) X509_STORE_add_cert(shared.trust, c);  // duplicates are ignored
        X509_free(c);
      }
      ERR_clear_error();
    }
  }
  if (!shared.trust) return base::fail("The TLS trust store could not be created.");
  return {};
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* shared = static_cast<const HttpClient::Shared*>(user);
  with_system_roots(*shared);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), shared->trust);
  return CURLE_OK;
}

}  // namespace http_detail
}  // namespace qova::net
