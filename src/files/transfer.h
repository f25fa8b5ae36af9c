#pragma once
// Direct transfer upload: an agent hands a file of a granted folder to the
// backend's object store without it passing through the web client.
//
// "files_transfer_prepare" describes the file (name, media type, size,
// SHA-256); the backend signs a short-lived PUT into one of the transfer
// buckets; "files_transfer_upload" checks that the URL really is such a
// signed upload (https, signed, path-style host of the object store, one of
// the two buckets, key under "device-transfers/", expiring within 15
// minutes), that the headers are exactly the six integrity and metadata
// headers, and that the file still has the prepared size and digest, and
// only then sends it with one streamed PUT. The URL is parsed once; the
// request goes to that parsed URL. TLS verification is always on and
// redirects are never followed.
//
// Bounds: a connect time-out of 30 s, and an upload that makes no progress
// (no body byte taken, or no answer after the last one) for a minute is
// aborted, so a stalled peer cannot hold the command permit and the grant
// store's read side for ever. Header values holding CR, LF or NUL are
// refused before anything is sent.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/endpoints.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/rt/cancel.h"
#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::uint64_t kMaxTransferBytes = 52'428'800;
inline constexpr std::int64_t kMaxUploadWindowSeconds = 900;
inline constexpr std::string_view kTransferKeyPrefix = "device-transfers/";
inline constexpr std::size_t kTransferReadChunk = 65'536;

struct TransferSettings {
  std::string object_store_domain;
  std::string transfer_bucket;
  std::string staging_transfer_bucket;
  qova::net::ClientOptions client;
  std::chrono::milliseconds connect_timeout{30'000};
  // An upload with no progress for this long is aborted.
  std::chrono::milliseconds stall_timeout{60'000};

  // The object store and buckets of the process endpoints, and a client
  // with the endpoints' network settings.
  static TransferSettings from_endpoints(const qova::net::Endpoints& endpoints);
};

// {"fileName","mediaType","sha256","sizeBytes"}.
FileResult<Json> prepare_transfer(const GrantStore& grants, const PathInput& input);

// {"sizeBytes","uploaded":true}. `cancel` ends a transfer under way
// (UPLOAD_FAILED).
FileResult<Json> upload_transfer(const GrantStore& grants, const UploadInput& input, const TransferSettings& settings,
                                 const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// True when the URL addresses one of the transfer buckets, path-style on
// the object store's global or regional endpoint, under the key prefix.
bool is_transfer_destination(const qova::net::Url& url, const TransferSettings& settings);

}  // namespace qova_desktop_app_lib::files
