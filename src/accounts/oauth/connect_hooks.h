#pragma once
// What the tool connects and the custom MCP server connects reach outside
// their modules: the system opener, the main window, the bearer key, the
// endpoints, the console, and their time limits. The application uses the
// defaults; tests install their own.
//
// Two defaults belong to other modules (the main window's focus, and the
// signed-in user's key from the sign-in module); the application lends them
// at setup (set_connect_services), so this module needs neither.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/endpoints.h"
#include "platform/net/http.h"

namespace qova_desktop_app_lib::oauth {

// How long a connect waits for the browser to come back.
inline constexpr std::chrono::seconds kConnectCallbackLimit{300};
// The custom MCP start request: a silent API must not hold the attempt and
// its port for the whole callback limit.
inline constexpr std::chrono::seconds kStartRequestLimit{30};
// The background failure report of a tool connect.
inline constexpr std::chrono::seconds kReportLimit{10};
// The most a connect reads of a reply of the API: its start replies are a
// few hundred bytes; a longer one fails as an unanswered request does.
inline constexpr std::size_t kMaxConnectReplyBytes = 1 << 20;

// The defaults the application lends the connects.
struct ConnectServices {
  // Brings the main window forward; null: nothing happens.
  std::function<void()> focus_main_window;
  // The signed-in user's bearer key; null: a failure, as when nobody is
  // signed in (the connect then asks the user to sign in).
  std::function<qova::base::Result<std::string>()> api_key;
};

// Replaces the lent defaults. Thread-safe; takes effect for later calls.
void set_connect_services(ConnectServices services);

struct ConnectHooks {
  // Opens a URL in the default browser; null: the shell's system opener
  // (GIO's default handler, never a shell).
  std::function<qova::base::Result<void>(std::string_view url)> open_url;
  // Brings the main window forward; null: the services' focus (the one the
  // application installed for the browser sign-ins).
  std::function<void()> focus_main_window;
  // The signed-in user's bearer key; null: the services' key (the stored
  // one of the signed-in user).
  std::function<qova::base::Result<std::string>()> api_key;
  // The API bases a connect may use and the network settings of its HTTP
  // client (trust anchors, host mapping); null: the process endpoints.
  std::shared_ptr<const qova::net::Endpoints> endpoints;
  // One diagnostic line on the console (the text given ends without a
  // newline); null: standard error.
  std::function<void(std::string_view line)> print_line;
  // Zero: the constants above.
  std::chrono::milliseconds callback_limit{0};
  std::chrono::milliseconds start_request_limit{0};
};

// Replaces the hooks (fields left empty take their default). Thread-safe;
// takes effect for later calls.
void set_connect_hooks(ConnectHooks hooks);

// The hooks in use, with every default filled in.
ConnectHooks connect_hooks();

// A client with default time-outs (connect 30 s, no overall limit) and the
// hooks' network settings. Failure: "Couldn't set up a secure connection: {}".
qova::base::Result<qova::net::HttpClient> connect_http_client(const ConnectHooks& hooks);

}  // namespace qova_desktop_app_lib::oauth
