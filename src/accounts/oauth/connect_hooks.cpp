/*
 * Two process-wide slots, one for hooks and one for lent services, share one mutex. The setters
 * replace a slot whole; connect_hooks() copies both and fills each empty field from the lent
 * service, where there is one, and then from a built-in fallback. The caller gets its own
 * snapshot, which later set calls leave alone. connect_http_client() needs such a filled snapshot,
 * because it reads through the endpoints pointer.
 */
#include "src/accounts/oauth/connect_hooks.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/shell/plugins/opener.h"

namespace qova_desktop_app_lib::oauth {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ConnectHooks& installed() {
  static ConnectHooks h;
  return h;
}
ConnectServices& lent() {
  static ConnectServices s;
  return s;
}

}  // namespace

void set_connect_services(ConnectServices services) {
  std::lock_guard lock(hooks_mutex());
  lent() = std::move(services);
}

void set_connect_hooks(ConnectHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed() = std::move(hooks);
}

ConnectHooks connect_hooks() {
  ConnectHooks h;
  ConnectServices services;
  {
    // One lock covers both copies, so they belong to the same moment; the filling below touches
    // locals alone and needs no lock.
    std::lock_guard lock(hooks_mutex());
    h = installed();
    services = lent();
  }
  if (!h.open_url) h.open_url = [](std::string_view url) { return qova::shell::plugins::opener::open_url(url); };
  if (!h.focus_main_window) h.focus_main_window = std::move(services.focus_main_window);
  if (!h.focus_main_window) h.focus_main_window = [] {};
  if (!h.api_key) h.api_key = std::move(services.api_key);
  if (!h.api_key)
    h.api_key = []() -> qova::base::Result<std::string> { return qova::base::fail(std::string("No signed-in user.")); };
  // The empty deleter makes this a borrowed pointer: the process endpoints are not the hooks' to
  // free.
  if (!h.endpoints) h.endpoints = std::shared_ptr<const qova::net::Endpoints>(&qova::net::endpoints(), [](auto*) {});
  if (!h.print_line)
    h.print_line = [](std::string_view line) {
      // A string_view need not end in a null byte, so the length goes along as the precision.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  // Negative limits count as unset too: 0 ms or -1 ms becomes 300 s.
  if (h.callback_limit <= std::chrono::milliseconds::zero()) h.callback_limit = kConnectCallbackLimit;
  if (h.start_request_limit <= std::chrono::milliseconds::zero()) h.start_request_limit = kStartRequestLimit;
  return h;
}

qova::base::Result<qova::net::HttpClient> connect_http_client(const ConnectHooks& hooks) {
  qova::net::ClientOptions options;
  options.ca_file = hooks.endpoints->ca_file;
  options.host_map = hooks.endpoints->host_map;
  options.use_endpoint_network = false;  // the hooks' endpoints carry them
  options.max_body_bytes = kMaxConnectReplyBytes;
  auto client = qova::net::HttpClient::create(std::move(options));
  if (!client) return qova::base::fail(fmt::format("Couldn't set up a secure connection: {}", client.error().message));
  return client;
}

}  // namespace qova_desktop_app_lib::oauth
