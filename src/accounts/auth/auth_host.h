#pragma once
// What every request to the product auth host shares: the origin chosen by
// the development switch, the client header of the session requests, and
// the reading of its replies.
//
// The auth host receives one-time codes and bearer tokens and answers with
// sign-in tokens, so it is only ever reached over HTTPS: an origin of any
// other scheme (or an unset one) is treated as a host that cannot be
// reached, and nothing is sent to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/net/http.h"

namespace qova_desktop_app_lib::auth {

using AuthJson = nlohmann::ordered_json;

// The header the desktop sends on the auth host's session requests
// (registration, logout, the single-sign-on hand-off).
inline constexpr std::string_view kQovaClientHeader = "X-Qova-Client";
inline constexpr std::string_view kAppVersion = "0.88.17";

// "desktop/0.88.17": the client kind, a slash and the application version.
std::string qova_client_header_value();

// The product (dev false) or development (dev true) auth host origin of the
// state in use.
qova::base::Result<std::string> auth_host(bool dev);

// True for an "https://host" origin (a port is allowed, a path is not
// needed); requests to anything else are never sent.
bool is_https_origin(std::string_view origin);

// A response status as the 16-bit value the sentence rules take; statuses
// outside that range become 0, which no rule matches.
std::uint16_t status_of(const qova::net::Response& response);

// A reply body read with the strict reader (duplicate keys refused; an
// integer too large for 64 bits is kept as a float so that only that value
// is unusable).
qova::base::Result<AuthJson> read_reply_json(std::string_view body);

// A member of an object that is a JSON string, else none (any other shape
// of `value` has no members).
std::optional<std::string> string_member(const AuthJson& value, std::string_view key);

}  // namespace qova_desktop_app_lib::auth
