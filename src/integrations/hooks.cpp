/*
 * Keeps one process-wide set of replaceable functions and limits for connects, and builds their
 * HTTP client from such a set. An installed set may have gaps; each reader gets its own copy with
 * the gaps filled by defaults. The client builder dereferences the endpoints, so it needs a set
 * that already has them.
 */
#include "src/integrations/hooks.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/shell/plugins/opener.h"
#include "src/auth/auth.h"
#include "src/auth/browser_hooks.h"

namespace qova_desktop_app_lib::integrations {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ConnectHooks& installed() {
  static ConnectHooks h;
  return h;
}

}  // namespace

void set_connect_hooks(ConnectHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed() = std::move(hooks);
}

ConnectHooks connect_hooks() {
  ConnectHooks h;
  {
    // The lock covers only the copying. Defaults then go into the copy, so the installed set keeps
    // its gaps.
    std::lock_guard lock(hooks_mutex());
    h = installed();
  }
  if (!h.open_url) h.open_url = [](std::string_view url) { return qova::shell::plugins::opener::open_url(url); };
  if (!h.focus_main_window) h.focus_main_window = [] { auth::browser_sign_in_hooks().focus_main_window(); };
  if (!h.api_key) h.api_key = [] { return auth::stored_api_key(); };
  // The deleter does nothing because the endpoints object is not owned here: dropping the last
  // pointer must not free it.
  if (!h.endpoints) h.endpoints = std::shared_ptr<const qova::net::Endpoints>(&qova::net::endpoints(), [](auto*) {});
  if (!h.print_line)
    h.print_line = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  // Zero or less counts as unset: 0 ms becomes the default, 1 ms is kept.
  if (h.callback_limit <= std::chrono::milliseconds::zero()) h.callback_limit = kCallbackLimit;
  if (h.start_request_limit <= std::chrono::milliseconds::zero()) h.start_request_limit = kStartRequestLimit;
  return h;
}

qova::base::Result<qova::net::HttpClient> connect_http_client(const ConnectHooks& hooks) {
  qova::net::ClientOptions options;
  options.ca_file = hooks.endpoints->ca_file;
  options.host_map = hooks.endpoints->host_map;
  options.use_endpoint_network = false;  // the hooks' endpoints carry them
  auto client = qova::net::HttpClient::create(std::move(options));
  if (!client) return qova::base::fail(fmt::format("Couldn't set up a secure connection: {}", client.error().message));
  return client;
}

}  // namespace qova_desktop_app_lib::integrations
