/*
 * Opens a page through the installed hook and finds the product token in a reply, with top-level
 * members tried before the nested one.
 */
#include "src/auth/browser_flow.h"

#include <fmt/format.h>

#include "src/auth/auth_host.h"
#include "src/auth/browser_hooks.h"

namespace qova_desktop_app_lib::auth {

qova::base::Result<void> open_in_browser(std::string_view url) {
  auto opened = browser_sign_in_hooks().open_url(url);
  if (!opened) return qova::base::fail(fmt::format("Couldn't open the browser: {}", opened.error().message));
  return {};
}

std::optional<std::string> product_sign_in_token(const nlohmann::ordered_json& reply) {
  if (auto t = string_member(reply, "signInToken")) return t;
  if (auto t = string_member(reply, "token")) return t;
  // A reply that is an array or a plain value has no members to search and ends as nullopt.
  if (reply.is_object()) {
    auto data = reply.find("data");
    // Inside "data" only "signInToken" counts; a nested "token" is passed over.
    if (data != reply.end()) return string_member(*data, "signInToken");
  }
  return std::nullopt;
}

}  // namespace qova_desktop_app_lib::auth
