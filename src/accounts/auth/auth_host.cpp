/*
 * Holds the small helpers around auth host requests: they pick the origin from the current
 * context, judge whether it may be contacted, and turn replies into values that callers can test
 * without exceptions.
 */
#include "src/accounts/auth/auth_host.h"

#include <fmt/format.h>

#include "platform/base/json.h"
#include "platform/net/url.h"
#include "src/accounts/auth/context.h"

namespace qova_desktop_app_lib::auth {

std::string qova_client_header_value() { return fmt::format("desktop/{}", kAppVersion); }

qova::base::Result<std::string> auth_host(bool dev) { return QOVA_TRY(context()).endpoints->auth(dev); }

bool is_https_origin(std::string_view origin) {
  auto url = qova::net::parse_url(origin);
  return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && url->password.empty();
}

std::uint16_t status_of(const qova::net::Response& response) {
  // Without this check the cast would wrap: 70000 would turn into 4464.
  if (response.status < 0 || response.status > 65535) return 0;
  return static_cast<std::uint16_t>(response.status);
}

qova::base::Result<AuthJson> read_reply_json(std::string_view body) {
  qova::base::JsonReadOptions options;
  options.big_integers = qova::base::BigIntegers::AsFloat;
  return qova::base::read_json(body, options);
}

std::optional<std::string> string_member(const AuthJson& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qova_desktop_app_lib::auth
