/*
 * Fetches the release catalog, picks the reference a channel offers, checks its manifest address
 * and confirms the account behind a release operation. A catalog goes from fetch through
 * parse_catalog to reference_for, and the reference found there must pass manifest_url before its
 * address is used. The two verify functions take the identity from different sources and then
 * share identity_steps. Failures come back as message text in a Result.
 */
#include "src/releases/release_channel/catalog.h"

#include <fmt/format.h>

#include "platform/base/json.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::release_channel {
namespace {

using qova::base::fail;
using qova::base::ordered_json;
namespace net = qova::net;

// Also printed in fetch's time-out sentence, so the limit and the "20 seconds" a user reads change
// together.
constexpr std::chrono::seconds kRequestTimeout{20};
// Far above any real catalog (ten thousand channels take under 1.5 MB);
// a larger answer is refused as soon as it passes this.
constexpr std::size_t kCatalogBodyLimit = 16u << 20;
// Keep limits in whole MiB: fetch prints `limit >> 20`, which gives 1 here but would give 0 for
// anything smaller.
constexpr std::size_t kAccessBodyLimit = 1u << 20;

// Adds a full stop only where the last character is not one: "bad value" becomes "bad value.",
// while "bad value." and an empty text stay as they are.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// One GET whose body is read whole, up to `limit` bytes; `what` names the
// request in sentences.
Result<std::string> fetch(const net::HttpClient& http, net::Request request, std::string_view what, std::size_t limit,
                          const qova::rt::CancelToken& cancel) {
  request.max_body_bytes = limit;
  auto response = http.send(std::move(request), cancel);
  if (!response) {
    // Time-outs and oversized answers get sentences that name the limit reached; other transfer
    // errors are quoted with their own message.
    if (response.error().kind == net::TransferError::Kind::Timeout)
      return fail(fmt::format("The {} timed out after {} seconds.", what, kRequestTimeout.count()));
    if (response.error().kind == net::TransferError::Kind::TooLarge)
      return fail(fmt::format("The answer to the {} is too large (more than {} MiB).", what, limit >> 20));
    return fail(fmt::format("The {} got no answer: {}", what, response.error().to_error().message));
  }
  // Only 400 to 599 count as failures. Any other status hands its body on, so an empty 204 answer
  // reaches the caller as an empty string and is left to the JSON reader.
  if (response->status >= 400 && response->status <= 599) {
    auto reason = qova::net::reason_phrase(response->status);
    return fail(reason.empty() ? fmt::format("The {} failed with status {}.", what, response->status)
                               : fmt::format("The {} failed with status {} {}.", what, response->status, reason));
  }
  return std::move(response->body);
}

// The three strings are required, while an absent `recovery` means false. Only the shape is
// checked here; whether the values fit together is decided later by manifest_url.
Result<Reference> read_reference(const ordered_json& v) {
  auto release_id = QOVA_TRY(qova::base::get_string(v, "releaseId"));
  auto version = QOVA_TRY(qova::base::get_string(v, "version"));
  auto url = QOVA_TRY(qova::base::get_string(v, "manifestUrl"));
  Reference r{std::move(release_id), std::move(version), std::move(url), false};
  if (auto it = v.find("recovery"); it != v.end()) {
    auto recovery = QOVA_TRY(qova::base::to_bool(*it, "field `recovery`"));
    r.recovery = recovery;
  }
  return r;
}

// An absent member and null both mean "none".
Result<std::optional<Reference>> opt_reference(const ordered_json& obj, std::string_view key) {
  auto v = QOVA_TRY(qova::base::get_opt_object(obj, key));
  if (!v) return std::optional<Reference>{};
  auto r = QOVA_TRY(read_reference(*v));
  return std::optional<Reference>(std::move(r));
}

// All three platforms are read, whichever one is used later, so a malformed entry for one platform
// makes the whole catalog fail.
Result<std::optional<PlatformOverrides>> opt_platform_overrides(const ordered_json& obj, std::string_view key) {
  auto v = QOVA_TRY(qova::base::get_opt_object(obj, key));
  if (!v) return std::optional<PlatformOverrides>{};
  PlatformOverrides p;
  auto arm = QOVA_TRY(opt_reference(*v, "darwin-aarch64"));
  auto x86 = QOVA_TRY(opt_reference(*v, "darwin-x86_64"));
  auto win = QOVA_TRY(opt_reference(*v, "windows-x86_64"));
  p.darwin_aarch64 = std::move(arm);
  p.darwin_x86_64 = std::move(x86);
  p.windows_x86_64 = std::move(win);
  return std::optional<PlatformOverrides>(std::move(p));
}

// Plain ASCII ranges, independent of the locale. "1.2.0-beta.1" passes, while "1.2.0+5" and "1/2"
// do not; the version becomes a segment of the manifest path, where a slash would change the
// structure.
bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

struct AccessReply {
  std::string mode;
  bool eligible = false;
};

// Access needs both parts of the reply: `eligible` true and a mode of "open" or "allowlist". With
// `eligible` true and mode "closed" the answer is kAlphaNotVerified, while a reply that cannot be
// read gets a sentence of its own.
Result<void> check_access(const Settings& settings, const std::string& id_token, bool dev,
                          const qova::rt::CancelToken& cancel) {
  auto http = QOVA_TRY(client(settings));
  auto request = net::Request::get(settings.api(dev) + "/admin/me/workspace-release-access").bearer(id_token);
  auto body = QOVA_TRY(fetch(http, std::move(request), "alpha access request", kAccessBodyLimit, cancel));
  auto doc = qova::base::read_json(body);
  if (!doc) return fail(sentence("The alpha access reply could not be read: " + doc.error().message));
  auto mode = qova::base::get_string(*doc, "mode");
  if (!mode) return fail(sentence("The alpha access reply could not be read: " + mode.error().message));
  auto eligible = qova::base::get_bool(*doc, "eligible");
  if (!eligible) return fail(sentence("The alpha access reply could not be read: " + eligible.error().message));
  if (*eligible && (*mode == "open" || *mode == "allowlist")) return {};
  return fail(kAlphaNotVerified);
}

// The uid is compared before anything is sent, so the token of a different account never reaches
// the access request. Session "u1" against expected "u2" fails for both channels; a matching uid
// is enough for stable, which needs no request at all.
Result<void> identity_steps(const Settings& settings, std::string_view session_uid, const std::string& id_token,
                            std::string_view expected_uid, Channel channel, bool dev,
                            const qova::rt::CancelToken& cancel) {
  if (session_uid != expected_uid) return fail(kOtherAccount);
  if (channel == Channel::Stable) return {};
  return check_access(settings, id_token, dev, cancel);
}

}  // namespace

std::string_view channel_name(Channel channel) { return channel == Channel::Stable ? "stable" : "alpha"; }

// Leaves `http` at its defaults; a caller that needs trust anchors or a host map sets them on the
// result.
Settings Settings::from(const net::Endpoints& endpoints, qova::shell::plugins::updater::Config updater) {
  Settings s;
  s.release_host = endpoints.release_host;
  s.api_base = endpoints.api_base;
  s.dev_api_base = endpoints.dev_api_base;
  s.updater = std::move(updater);
  return s;
}

// Changes a copy, so the shared settings stay as they were. Time-outs or a user agent placed in
// `settings.http` are overridden here.
Result<net::HttpClient> client(const Settings& settings) {
  net::ClientOptions options = settings.http;
  options.connect_timeout = std::chrono::milliseconds(0);
  options.timeout = kRequestTimeout;
  options.user_agent.clear();
  return net::HttpClient::create(std::move(options));
}

// The first failure ends the parse, so a caller never receives a half-filled catalog. The schema
// version must fit eight bits: 256 fails here, whereas 2 parses and is refused by catalog().
Result<Catalog> parse_catalog(std::string_view body) {
  auto doc = QOVA_TRY(qova::base::read_json(body));
  if (!doc.is_object()) return fail("expected a JSON object for the catalog");
  Catalog c;
  auto schema = QOVA_TRY(qova::base::get_u8(doc, "schemaVersion"));
  c.schema_version = schema;
  auto revision = QOVA_TRY(qova::base::get_u64(doc, "revision"));
  c.revision = revision;
  auto channels = QOVA_TRY(qova::base::get_object(doc, "channels"));
  auto stable = QOVA_TRY(opt_reference(*channels, "stable"));
  auto alpha = QOVA_TRY(opt_reference(*channels, "alpha"));
  // The order must follow the fields of ChannelRefs. Both have the same type, so a swap would
  // compile and exchange the channels.
  c.channels = {std::move(stable), std::move(alpha)};
  if (doc.contains("overrides")) {
    // Present means an object: null is not a way to say "none" here.
    auto overrides = QOVA_TRY(qova::base::get_object(doc, "overrides"));
    auto so = QOVA_TRY(opt_platform_overrides(*overrides, "stable"));
    auto ao = QOVA_TRY(opt_platform_overrides(*overrides, "alpha"));
    c.stable_overrides = std::move(so);
    c.alpha_overrides = std::move(ao);
  }
  return c;
}

Result<Catalog> catalog(const Settings& settings, bool dev, const qova::rt::CancelToken& cancel) {
  // Checked before a client is made, because the address built below would otherwise have no host.
  if (settings.release_host.empty())
    return fail("No release host is configured, so there is no release catalog to read.");
  auto http = QOVA_TRY(client(settings));
  std::string url = "https://" + settings.release_host +
                    (dev ? "/qova-desktop/staging/channels.json" : "/qova-desktop/channels.json");
  auto body =
      QOVA_TRY(fetch(http, net::Request::get(std::move(url)), "release catalog request", kCatalogBodyLimit, cancel));
  auto parsed = parse_catalog(body);
  if (!parsed) return fail(sentence("The release catalog could not be read: " + parsed.error().message));
  // Tested only after a full parse, so a body with another schema version that also lacks a
  // required member fails with the "could not be read" sentence instead.
  if (parsed->schema_version != 1) return fail(kUnsupportedSchema);
  return parsed;
}

// An override replaces the channel's entry as a whole; fields are not merged. With stable at
// "1.4.0" and its override at "1.4.1" the result is "1.4.1". Overrides of the other channel play
// no part, and an empty result means the channel offers nothing.
std::optional<Reference> reference_for(const Catalog& catalog, Channel channel) {
  const auto& overrides = channel == Channel::Stable ? catalog.stable_overrides : catalog.alpha_overrides;
  if (overrides && overrides->darwin_x86_64) return overrides->darwin_x86_64;
  return channel == Channel::Stable ? catalog.channels.stable : catalog.channels.alpha;
}

Result<net::Url> manifest_url(const Settings& settings, const Reference& reference) {
  const auto& version = reference.version;
  // The release id must equal the version, and both are checked before the version is placed in
  // the expected path. An empty version fails at once.
  bool valid = !version.empty() && reference.release_id == version;
  for (char c : version) valid = valid && version_char(c);
  if (!valid) return fail(kInvalidReference);
  auto url = QOVA_TRY(net::parse_url(reference.manifest_url));
  // The path is compared as a whole: version "1.4.0" accepts only
  // "/qova-desktop/releases/1.4.0/latest.json", so a manifest of another version on the same host
  // is refused.
  if (url.scheme != "https" || settings.release_host.empty() || url.host != settings.release_host ||
      url.path != "/qova-desktop/releases/" + version + "/latest.json" || url.query || url.fragment)
    return fail("Release manifest must be an immutable " + settings.release_host + " URL");
  return url;
}

// Uses the current session, so it fails with the session's own message when there is none to be
// had.
Result<void> verify_identity(const Settings& settings, std::string_view expected_uid, Channel channel, bool dev,
                             const qova::rt::CancelToken& cancel) {
  auto session = auth::current_session(cancel);
  if (!session) return fail(session.error().message);
  return identity_steps(settings, session->uid, session->id_token, expected_uid, channel, dev, cancel);
}

// Only the source of the identity differs from verify_identity. The alpha access request is still
// made, so installing an alpha offer made for an account needs the network.
Result<void> verify_install_identity(const Settings& settings, std::string_view expected_uid, Channel channel, bool dev,
                                     const qova::rt::CancelToken& cancel) {
  auto identity = QOVA_TRY(auth::stored_release_identity(cancel));
  return identity_steps(settings, identity.uid, identity.id_token, expected_uid, channel, dev, cancel);
}

}  // namespace qova_desktop_app_lib::release_channel
