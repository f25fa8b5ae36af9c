#pragma once
// The hosts and secrets the application talks to, as one value.
//
// Defaults are build settings (CMake cache variables of the same name in
// upper case with the prefix QOVA_, e.g. -DQOVA_API_BASE=https://api.example.com)
// compiled into the executable; the product's own hosts and secrets default
// to empty, the public third-party endpoints to their public addresses.
// Code that needs a host takes an `Endpoints` (unit tests pass their own);
// the application installs the process-wide value once at start-up and
// nothing reachable from web content can change it afterwards.
//
// Origins ("...Base") are "https://host" without a trailing "/".
//
// Local peers (the build that scripts/test makes, QOVA_TEST_BUILD, only):
// the environment variable QOVA_ENDPOINTS_FILE names a JSON object whose
// members overlay the defaults. Other builds ignore the variable. Keys
// (all optional; unknown keys and duplicate keys are refused):
//
//   "apiBase", "devApiBase"           product / development API origin
//   "cdnBase", "devCdnBase"           product / development CDN origin
//   "authBase", "devAuthBase"         product / development auth host origin
//   "adminBase", "devAdminBase"       product / development admin host origin
//   "releaseHost"                     release download host name (no scheme)
//   "firebaseCustomTokenUrl"          identity-toolkit accounts:signInWithCustomToken URL
//   "firebaseIdpUrl"                  identity-toolkit accounts:signInWithIdp URL
//   "firebaseSecureTokenUrl"          secure-token URL
//   "googleAuthUrl", "googleTokenUrl" Google OAuth authorization / token endpoints
//   "googleClientSecret"              Google desktop OAuth client secret
//   "microsoftAuthUrl", "microsoftTokenUrl"  Microsoft identity platform endpoints
//   "appleAuthUrl"                    Sign in with Apple authorization endpoint
//   "errorReportDsn"                  error-report (Sentry protocol) DSN
//   "updaterPublicKey"                updater minisign public key (base64)
//   "objectStoreDomain"               object-storage domain suffix
//   "transferBucket", "stagingTransferBucket"  direct-transfer bucket names
//   "caFile"                          PEM file of extra trust anchors for every HTTP client
//   "hostMap"                         {"host:port": "127.0.0.1:port", ...} served by
//                                     loopback peers while URLs and Host stay the real ones
//
// Every value is a string except "hostMap" (an object of strings).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"

namespace qova::net {

struct Endpoints {
  std::string api_base;
  std::string dev_api_base;
  std::string cdn_base;
  std::string dev_cdn_base;
  std::string auth_base;
  std::string dev_auth_base;
  std::string admin_base;
  std::string dev_admin_base;
  std::string release_host;
  std::string firebase_custom_token_url;
  std::string firebase_idp_url;
  std::string firebase_secure_token_url;
  std::string google_auth_url;
  std::string google_token_url;
  std::string google_client_secret;
  std::string microsoft_auth_url;
  std::string microsoft_token_url;
  std::string apple_auth_url;
  std::string error_report_dsn;
  std::string updater_public_key;
  std::string object_store_domain;
  std::string transfer_bucket;
  std::string staging_transfer_bucket;

  // Network settings for local peers; empty outside the test build.
  std::string ca_file;
  std::vector<HostMapping> host_map;

  // The compiled-in build settings.
  static Endpoints defaults();

  // defaults(), overlaid in the test build by the file named in
  // QOVA_ENDPOINTS_FILE when that variable is set and not empty. Fails
  // with the reason when that file is unreadable or malformed.
  static base::Result<Endpoints> from_environment();

  // Overlays the members of a JSON text of the format above onto *this.
  // Available in every build (the environment lookup is what is
  // test-build-only); *this is unchanged on failure.
  base::Result<void> overlay_json(std::string_view json_text);

  // The auth / API / CDN / admin origin for the development switch.
  const std::string& auth(bool dev) const { return dev ? dev_auth_base : auth_base; }
  const std::string& api(bool dev) const { return dev ? dev_api_base : api_base; }
  const std::string& cdn(bool dev) const { return dev ? dev_cdn_base : cdn_base; }
  const std::string& admin(bool dev) const { return dev ? dev_admin_base : admin_base; }
  // "https://" + release_host + "/qova-desktop/latest.json"
  std::string updater_url() const;

  bool operator==(const Endpoints&) const = default;
};

// The process-wide value: the installed one, or defaults() when none was
// installed. Thread-safe; the reference stays valid for the process.
const Endpoints& endpoints();

// Installs the process-wide value. Succeeds once, and only before the first
// call of endpoints(); later calls fail and change nothing.
base::Result<void> install_endpoints(Endpoints value);

}  // namespace qova::net
