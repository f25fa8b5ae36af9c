/*
 * Fills an Endpoints value from the build settings, optionally overlays it with JSON, and
 * publishes one value for the whole process. The overlay is driven by a table from JSON names to
 * string members, with the host map handled apart. The published pointer goes from null to a value
 * once, either through install_endpoints or through the first call of endpoints(), whichever comes
 * first. Start-up code therefore has to install its value before anything reads the endpoints.
 */
#include "platform/net/endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/net/endpoints_config.h"

namespace qova::net {
namespace {

using Field = std::string Endpoints::*;

// Ties a JSON name to a pointer to member, so one loop can assign any string field. The name's
// ending matters too: "Base" and "Url" turn on the scheme check in overlay_json.
struct Key {
  std::string_view name;
  Field field;
};

// A string member without an entry here cannot be overlaid, as its key is refused as unknown.
// "hostMap" is absent because its value is an object and has its own branch.
constexpr Key kKeys[] = {
    {"apiBase", &Endpoints::api_base},
    {"devApiBase", &Endpoints::dev_api_base},
    {"cdnBase", &Endpoints::cdn_base},
    {"devCdnBase", &Endpoints::dev_cdn_base},
    {"authBase", &Endpoints::auth_base},
    {"devAuthBase", &Endpoints::dev_auth_base},
    {"adminBase", &Endpoints::admin_base},
    {"devAdminBase", &Endpoints::dev_admin_base},
    {"releaseHost", &Endpoints::release_host},
    {"firebaseCustomTokenUrl", &Endpoints::firebase_custom_token_url},
    {"firebaseIdpUrl", &Endpoints::firebase_idp_url},
    {"firebaseSecureTokenUrl", &Endpoints::firebase_secure_token_url},
    {"googleAuthUrl", &Endpoints::google_auth_url},
    {"googleTokenUrl", &Endpoints::google_token_url},
    {"googleClientSecret", &Endpoints::google_client_secret},
    {"microsoftAuthUrl", &Endpoints::microsoft_auth_url},
    {"microsoftTokenUrl", &Endpoints::microsoft_token_url},
    {"appleAuthUrl", &Endpoints::apple_auth_url},
    {"errorReportDsn", &Endpoints::error_report_dsn},
    {"updaterPublicKey", &Endpoints::updater_public_key},
    {"objectStoreDomain", &Endpoints::object_store_domain},
    {"transferBucket", &Endpoints::transfer_bucket},
    {"stagingTransferBucket", &Endpoints::staging_transfer_bucket},
    {"caFile", &Endpoints::ca_file},
};

// Splits at the last colon outside brackets and strips the brackets: "[::1]:8080" gives "::1" and
// 8080. Without a port, "example.com" gives 443, or an error when port_required is set. An IPv6
// address has to be in brackets, or its last group would be read as the port.
base::Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text, bool port_required) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  auto close = text.rfind(']');
  auto colon = text.rfind(':');
  // A colon before the closing bracket belongs to the address: in "[::1]" the last colon is at 2
  // and the bracket at 4, so no port is split off.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::fail(fmt::format("\"{}\" has no host", text));
  if (!port) {
    if (port_required) return base::fail(fmt::format("\"{}\" has no port", text));
    return std::pair{std::string(host), std::uint16_t{443}};
  }
  std::uint32_t v = 0;
  if (port->empty()) return base::fail(fmt::format("\"{}\" has an empty port", text));
  for (char c : *port) {
    if (c < '0' || c > '9') return base::fail(fmt::format("\"{}\" has an invalid port", text));
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v from overflowing however long the text is: the largest
    // value reached is 65535 * 10 + 9. "70000" is refused at its fifth digit.
    if (v > 65535) return base::fail(fmt::format("\"{}\" has an invalid port", text));
  }
  if (v == 0) return base::fail(fmt::format("\"{}\" has an invalid port", text));
  return std::pair{std::string(host), static_cast<std::uint16_t>(v)};
}

// Null until a value is published, and never replaced after that. Readers load it without the
// lock; both writers store it while holding g_endpoints_mutex.
std::atomic<const Endpoints*> g_endpoints{nullptr};
std::mutex g_endpoints_mutex;

}  // namespace

// A new build setting needs its own line here as well as one in kKeys. ca_file and host_map are
// left empty, so only an overlay or a caller fills them.
Endpoints Endpoints::defaults() {
  namespace b = build_settings;
  Endpoints e;
  e.api_base = b::kApiBase;
  e.dev_api_base = b::kDevApiBase;
  e.cdn_base = b::kCdnBase;
  e.dev_cdn_base = b::kDevCdnBase;
  e.auth_base = b::kAuthBase;
  e.dev_auth_base = b::kDevAuthBase;
  e.admin_base = b::kAdminBase;
  e.dev_admin_base = b::kDevAdminBase;
  e.release_host = b::kReleaseHost;
  e.firebase_custom_token_url = b::kFirebaseCustomTokenUrl;
  e.firebase_idp_url = b::kFirebaseIdpUrl;
  e.firebase_secure_token_url = b::kFirebaseSecureTokenUrl;
  e.google_auth_url = b::kGoogleAuthUrl;
  e.google_token_url = b::kGoogleTokenUrl;
  e.google_client_secret = b::kGoogleClientSecret;
  e.microsoft_auth_url = b::kMicrosoftAuthUrl;
  e.microsoft_token_url = b::kMicrosoftTokenUrl;
  e.apple_auth_url = b::kAppleAuthUrl;
  e.error_report_dsn = b::kErrorReportDsn;
  e.updater_public_key = b::kUpdaterPublicKey;
  e.object_store_domain = b::kObjectStoreDomain;
  e.transfer_bucket = b::kTransferBucket;
  e.staging_transfer_bucket = b::kStagingTransferBucket;
  return e;
}

base::Result<void> Endpoints::overlay_json(std::string_view json_text) {
  auto doc = QOVA_TRY(base::read_json(json_text));
  if (!doc.is_object()) return base::fail("the endpoints file must hold a JSON object");
  // All changes go to a copy that replaces *this only after the last member has passed, so an
  // error return halfway leaves the old value whole.
  Endpoints next = *this;
  for (const auto& [key, value] : doc.items()) {
    if (key == "hostMap") {
      if (!value.is_object()) return base::fail("field `hostMap` must be an object");
      // The given map replaces the earlier one rather than adding to it; an empty object clears
      // it.
      next.host_map.clear();
      for (const auto& [from, to] : value.items()) {
        if (!to.is_string()) return base::fail(fmt::format("field `hostMap` entry `{}` must be a string", from));
        // The real host may omit its port, which then means 443; the peer it maps to must name
        // one.
        auto f = split_host_port(from, false);
        if (!f) return base::fail(fmt::format("field `hostMap`: {}", f.error().message));
        auto t = split_host_port(to.get<std::string>(), true);
        if (!t) return base::fail(fmt::format("field `hostMap`: {}", t.error().message));
        next.host_map.push_back(HostMapping{f->first, f->second, t->first, t->second});
      }
      continue;
    }
    const Key* k = nullptr;
    for (const auto& candidate : kKeys)
      if (candidate.name == key) k = &candidate;
    if (!k) return base::fail(fmt::format("unknown field `{}`", key));
    if (!value.is_string()) return base::fail(fmt::format("field `{}` must be a string", key));
    std::string text = value.get<std::string>();
    // A JSON escape can put a NUL into the string. Used as a C string, as ca_file is for stat, the
    // value would silently end there.
    if (text.find('\0') != std::string::npos) return base::fail(fmt::format("field `{}` holds a NUL byte", key));
    // Origins and addresses are web ones.
    std::string_view name = k->name;
    // Chosen by the key's ending, so "releaseHost" or "caFile" is not tested. An empty text
    // passes, which lets an overlay blank out a default.
    if ((name.ends_with("Base") || name.ends_with("Url")) && !text.empty() && !text.starts_with("https://") &&
        !text.starts_with("http://"))
      return base::fail(fmt::format("field `{}` must be an http or https address", key));
    next.*(k->field) = std::move(text);
  }
  *this = std::move(next);
  return {};
}

base::Result<Endpoints> Endpoints::from_environment() {
  Endpoints e = defaults();
#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
  const char* path = std::getenv("QOVA_ENDPOINTS_FILE");
  if (path && *path) {
    auto doc = base::read_json_file(path);
    if (!doc) return base::fail(fmt::format("QOVA_ENDPOINTS_FILE: {}", doc.error().message));
    // Turned back into text so that the file passes through the same checks as any other overlay.
    auto applied = e.overlay_json(base::dump(*doc));
    if (!applied) return base::fail(fmt::format("QOVA_ENDPOINTS_FILE {}: {}", path, applied.error().message));
    // A CA file that is not a readable regular file (a FIFO would block
    // the first request) is refused now.
    struct stat st {};
    // The order matters: stat must succeed before st.st_mode means anything, and an empty ca_file
    // skips the test altogether.
    if (!e.ca_file.empty() &&
        (::stat(e.ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(e.ca_file.c_str(), R_OK) != 0))
      return base::fail(fmt::format("QOVA_ENDPOINTS_FILE {}: field `caFile` is not a readable file", path));
    log::info("qova_desktop_app_lib::net", "endpoints overlaid from {}", path);
  }
#endif
  return e;
}

std::string Endpoints::updater_url() const { return "https://" + release_host + "/qova-desktop/latest.json"; }

// After the first call this is a single atomic load. A call that finds nothing installed publishes
// the defaults for good, and install_endpoints fails from then on.
const Endpoints& endpoints() {
  if (const Endpoints* p = g_endpoints.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_endpoints_mutex);
  // Another thread may have published a value while this one waited for the lock.
  if (const Endpoints* p = g_endpoints.load(std::memory_order_acquire)) return *p;
  // Never freed: the reference handed out lives as long as the process.
  const Endpoints* value = new Endpoints(Endpoints::defaults());
  g_endpoints.store(value, std::memory_order_release);
  return *value;
}

base::Result<void> install_endpoints(Endpoints value) {
  std::lock_guard lock(g_endpoints_mutex);
  // Test and store share one lock with endpoints(), so the defaults cannot be published between
  // them and no reference already handed out goes stale.
  if (g_endpoints.load(std::memory_order_acquire))
    return base::fail("The endpoints are already in use and cannot change.");
  g_endpoints.store(new Endpoints(std::move(value)), std::memory_order_release);
  return {};
}

}  // namespace qova::net
