#pragma once
// Deep links: magic-link sign-in tokens (qova://auth?token=...) and in-app
// routes (qova://app/<segments>[?query] -> "/apps/<segments>[?query]").
//
// A link either arrives while the application runs (warm: forwarded by a
// second launch, see deep_links.h) and is delivered as events, or is the
// reason the application was launched (cold) and is only stored. The latest
// token and the latest route not yet taken wait in two one-value slots,
// which the web client empties with `take_pending_magic_link` and
// `take_pending_app_link`.
//
// Threading: the handlers and the take commands run on the main thread;
// the slots are mutex-guarded because the state registry shares them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/poisonable_mutex.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/shell/app_link/url.h"

namespace qova_desktop_app_lib::app_link {

inline constexpr std::size_t kMaxRouteSegments = 8;
inline constexpr std::size_t kMaxRouteQueryBytes = 2048;
// Emitted for a later launch's links: a sign-in token to every window, an
// in-app route to `main`.
inline constexpr std::string_view kMagicLinkTokenEvent = "magic-link-token";
inline constexpr std::string_view kOpenAppEvent = "open-app";

// One value not yet taken; a newer value replaces an older one.
class PendingSlot {
 public:
  void store(std::string value);
  // Moves the value out. A poisoned lock gives nothing and leaves the value
  // in place.
  std::optional<std::string> take();
  // For tests of the poisoned case.
  qova::rt::PoisonableMutex<std::optional<std::string>>& mutex() { return value_; }

 private:
  qova::rt::PoisonableMutex<std::optional<std::string>> value_;
};

// The latest magic-link token not yet taken.
struct PendingMagicLink : PendingSlot {};
// The latest in-app route not yet taken.
struct PendingAppLink : PendingSlot {};

// The in-app route of a link, or nothing when any of its tests fails:
// scheme "qova", host "app", no fragment, 1 to 8 path segments each of
// ASCII letters, digits, "-", ".", "_" or "~" (not dots only), and a query
// of 1 to 2048 bytes when there is one.
std::optional<std::string> route(const LinkUrl& url);

// The value of the first query pair named "token" of a link whose host is
// "auth", form-decoded; nothing for other links, and nothing (logged) when
// that value is not valid UTF-8.
std::optional<std::string> magic_link_token(const LinkUrl& url);

// Cold links (the setup hook): stores the token of each auth link in
// PendingMagicLink and the route of each in-app link in PendingAppLink, in
// order, without events and without bringing the window forward.
void store_launch_links(qova::shell::App& app, const std::vector<std::string>& links);

// Warm links: `payload` is a JSON array of URL texts. Anything else (or an
// element that is not a URL) does nothing at all. Each auth link stores its
// token and emits "magic-link-token" to every window; each in-app link
// stores its route and emits "open-app" to `main`; then the main window is
// brought forward. Main thread.
void handle_new_urls(qova::shell::App& app, const qova::shell::Json& payload);

// Take commands: the stored value (emptying the slot) or null.
std::optional<std::string> take_pending_magic_link(PendingMagicLink& slot);
std::optional<std::string> take_pending_app_link(PendingAppLink& slot);

// Rows `take_pending_magic_link` and `take_pending_app_link` (synchronous).
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::app_link
