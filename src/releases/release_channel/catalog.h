#pragma once
// Release channels: the channel catalog on the release download host, the
// one release a channel offers this platform, its immutable manifest
// address, and the identity checks that tie a release operation to the
// signed-in account (and, for alpha, to its alpha access).
//
// Nothing here keeps state: every request builds its own HTTP client with a
// total time-out of 20 s. All calls block; run them on a worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/endpoints.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/rt/cancel.h"
#include "platform/shell/plugins/updater.h"

namespace qova_desktop_app_lib::release_channel {

using qova::base::Result;

enum class Channel { Stable, Alpha };
std::string_view channel_name(Channel channel);  // "stable", "alpha"

inline constexpr std::string_view kUnsupportedSchema = "Unsupported release catalog schema";
inline constexpr std::string_view kInvalidReference = "Invalid release reference";
inline constexpr std::string_view kOtherAccount = "Release operation belongs to another account";
inline constexpr std::string_view kAlphaNotVerified = "Alpha access was not verified";

struct Reference {
  std::string release_id;
  std::string version;
  std::string manifest_url;
  bool recovery = false;
};

struct ChannelRefs {
  std::optional<Reference> stable;
  std::optional<Reference> alpha;
};

struct PlatformOverrides {
  std::optional<Reference> darwin_aarch64;
  std::optional<Reference> darwin_x86_64;
  std::optional<Reference> windows_x86_64;
};

struct Catalog {
  std::uint8_t schema_version = 0;
  std::uint64_t revision = 0;
  ChannelRefs channels;
  std::optional<PlatformOverrides> stable_overrides;
  std::optional<PlatformOverrides> alpha_overrides;
};

// Where release operations go and what the updater is made with.
struct Settings {
  std::string release_host;  // release download host name, no scheme
  std::string api_base;      // product API origin
  std::string dev_api_base;  // development API origin
  // Network settings of the catalog and access requests (trust anchors,
  // host map); the time-outs are set by client().
  qova::net::ClientOptions http;
  // The updater's configuration: public key, running version, platform
  // target, installed tree and its own HTTP options. Endpoint, comparator
  // and time-out are set per check.
  qova::shell::plugins::updater::Config updater;

  const std::string& api(bool dev) const { return dev ? dev_api_base : api_base; }
  // From the process endpoints and the updater plugin's configuration.
  static Settings from(const qova::net::Endpoints& endpoints, qova::shell::plugins::updater::Config updater);
};

// The HTTP client of release requests: 20 s for the whole request, no user
// agent, no connect time-out of its own.
Result<qova::net::HttpClient> client(const Settings& settings);

// Reads a catalog body strictly (duplicate keys, required keys, exact
// integer ranges, nothing after the value). Does not check the schema
// version; catalog() does.
Result<Catalog> parse_catalog(std::string_view body);

// GET the catalog ("/qova-desktop/channels.json", or the staging one when
// `dev`) and read it; only schema version 1 is accepted.
Result<Catalog> catalog(const Settings& settings, bool dev,
                        const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// The release the catalog names for `channel` on this platform: the
// channel's "darwin-x86_64" override when it is a reference, else the
// channel's own entry.
std::optional<Reference> reference_for(const Catalog& catalog, Channel channel);

// The reference's manifest address, checked to be the immutable one:
// https://<release host>/qova-desktop/releases/<version>/latest.json,
// with no query and no fragment.
Result<qova::net::Url> manifest_url(const Settings& settings, const Reference& reference);

// The session of `expected_uid`, and for alpha the account's alpha access.
Result<void> verify_identity(const Settings& settings, std::string_view expected_uid, Channel channel, bool dev,
                             const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
// The same with the identity of auth::stored_release_identity (install).
Result<void> verify_install_identity(const Settings& settings, std::string_view expected_uid, Channel channel, bool dev,
                                     const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

}  // namespace qova_desktop_app_lib::release_channel
