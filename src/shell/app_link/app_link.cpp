/*
 * Turns parsed links into a sign-in token or an in-app route and keeps the latest of each in its
 * slot until the page takes it. Cold and warm links both go through store_link(), which applies
 * the two link tests and fills the slots. Warm links are then also sent as events and the main
 * window is brought forward. Sending an event does not empty a slot; a take command does.
 */
#include "src/shell/app_link/app_link.h"

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/net/url.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::app_link {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::app_link";

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The dots-only test refuses "." and "..", which would otherwise let a link walk up out of
// "/apps"; "..a" and "v1.2" pass. A piece that still holds "%" or "/" fails the character test.
bool segment_ok(const std::string& piece) {
  if (piece.empty()) return false;
  if (piece.find_first_not_of('.') == std::string::npos) return false;
  for (char c : piece)
    if (!segment_char(c)) return false;
  return true;
}

template <class Slot>
Slot* slot_of(qova::shell::App& app) {
  return app.state<Slot>();
}

// The storage rules shared by cold and warm links. Returns what was stored.
struct Stored {
  std::optional<std::string> token;
  std::optional<std::string> route;
};
// One link fills at most one field, since a token needs the host "auth" and a route the host
// "app". A slot missing from the app state does not stop the value from being returned, so a warm
// link still sends its event.
Stored store_link(qova::shell::App& app, const LinkUrl& url) {
  Stored out;
  if (auto token = magic_link_token(url)) {
    if (auto* slot = slot_of<PendingMagicLink>(app)) slot->store(*token);
    out.token = std::move(token);
  }
  if (auto r = route(url)) {
    if (auto* slot = slot_of<PendingAppLink>(app)) slot->store(*r);
    out.route = std::move(r);
  }
  return out;
}

}  // namespace

void PendingSlot::store(std::string value) {
  // A poisoned slot is never taken again, so there is nothing to store.
  auto g = value_.lock_or("The pending link is unavailable.");
  if (g) **g = std::move(value);
}

std::optional<std::string> PendingSlot::take() {
  auto g = value_.lock_or("The pending link is unavailable.");
  if (!g) return std::nullopt;
  // The exchange leaves an empty optional behind. A plain move would leave one that still counts
  // as holding a value, and the next take would answer with it.
  return std::exchange(**g, std::nullopt);
}

std::optional<std::string> route(const LinkUrl& url) {
  if (url.scheme != "qova") return std::nullopt;
  if (!url.host || *url.host != "app") return std::nullopt;
  if (url.fragment) return std::nullopt;
  // The path must start with "/": an opaque path or no path fails.
  if (url.opaque || url.segments.empty()) return std::nullopt;
  if (url.segments.size() > kMaxRouteSegments) return std::nullopt;
  std::string out = "/apps";
  for (const auto& piece : url.segments) {
    if (!segment_ok(piece)) return std::nullopt;
    out += '/';
    out += piece;
  }
  if (url.query) {
    // A bare "?" refuses the link. The size is counted on the query as written, which is also how
    // it is copied into the route.
    if (url.query->empty() || url.query->size() > kMaxRouteQueryBytes) return std::nullopt;
    out += '?';
    out += *url.query;
  }
  return out;
}

std::optional<std::string> magic_link_token(const LinkUrl& url) {
  if (!url.host || *url.host != "auth" || !url.query) return std::nullopt;
  // The pairs as decoded, not repaired: a token whose escapes are not UTF-8
  // is not sent on as a different token.
  for (auto& [name, value] : qova::net::parse_form(*url.query)) {
    // The first pair named "token" decides: when its value is dropped, a later "token" pair is not
    // tried instead.
    if (name != "token") continue;
    if (qova::base::is_valid_utf8(value)) return std::move(value);
    qova::log::warn(kLog, "a magic-link token that is not valid UTF-8 was dropped");
    return std::nullopt;
  }
  return std::nullopt;
}

void store_launch_links(qova::shell::App& app, const std::vector<std::string>& links) {
  for (const auto& text : links) {
    auto url = parse_link(text);
    // A text that does not parse is skipped on its own here, while for warm links it stops the
    // whole batch. When several links carry a token, the last one stays in the slot.
    if (!url) continue;
    (void)store_link(app, *url);
  }
}

void handle_new_urls(qova::shell::App& app, const qova::shell::Json& payload) {
  if (!payload.is_array()) return;
  // All elements are parsed before any is stored, so a number in second place leaves the slots as
  // they were, though the first link was good. An empty array passes and just brings the window
  // forward.
  std::vector<LinkUrl> urls;
  urls.reserve(payload.size());
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto url = parse_link(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    // Stored before the event goes out, so a page that is not listening yet can still take the
    // value later.
    auto stored = store_link(app, url);
    // Event failures are ignored: the value is stored either way. The
    // token itself is never logged.
    if (stored.token && !app.emit(kMagicLinkTokenEvent, qova::shell::Json(*stored.token)))
      qova::log::debug(kLog, "the magic-link event could not be sent");
    if (stored.route && !app.emit_to("main", kOpenAppEvent, qova::shell::Json(*stored.route)))
      qova::log::debug(kLog, "the open-app event could not be sent");
  }
  main_window::focus_main_window(app);
}

std::optional<std::string> take_pending_magic_link(PendingMagicLink& slot) { return slot.take(); }
std::optional<std::string> take_pending_app_link(PendingAppLink& slot) { return slot.take(); }

namespace {
commands::Json optional_text(const std::optional<std::string>& v) {
  return v ? commands::Json(*v) : commands::Json(nullptr);
}
}  // namespace

void register_commands(commands::Table& table) {
  table.add({.name = "take_pending_magic_link",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               // When the slot cannot be had, the command ends with that error here and nothing is
               // taken.
               auto slot = QOVA_TRY(call.state<PendingMagicLink>("pending"));
               return optional_text(take_pending_magic_link(*slot));
             }});
  table.add({.name = "take_pending_app_link",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto slot = QOVA_TRY(call.state<PendingAppLink>("pending"));
               return optional_text(take_pending_app_link(*slot));
             }});
}

}  // namespace qova_desktop_app_lib::app_link
