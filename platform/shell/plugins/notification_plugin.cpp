// The notification's page commands: notify, is_permission_granted,
// request_permission and remove_active. They run on the blocking pool, as
// the notifier talks to the session bus.
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::Result;
using notifications::Notifier;

// The fields are read from "options" when that object has members, otherwise from the arguments
// themselves; an empty "options" counts as absent. Only the title is required, and the timeout is
// left to the daemon.
Result<notifications::Notification> notification_of(const PluginCall& call) {
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  const Json& src = options.empty() ? call.args : options;
  notifications::Notification note;
  auto title = text_in(src, "title");
  if (!title) return std::unexpected(call.invalid_arg("title", "the notification needs a title"));
  note.title = *title;
  note.body = text_in(src, "body").value_or("");
  note.icon = text_in(src, "icon").value_or("");
  return note;
}

Answer notify(PluginCall& call, Notifier& n) {
  auto note = QOVA_TRY(notification_of(call));
  auto id = QOVA_TRY(n.notify(note));
  return Json(id);
}

Answer is_permission_granted(PluginCall&, Notifier& n) { return Json(n.available()); }

// Asks the user nothing: the answer rests on whether a notification daemon replies at this moment.
Answer request_permission(PluginCall&, Notifier& n) { return Json(n.available() ? "granted" : "denied"); }

// The whole list is checked before an id is returned, so one malformed entry means that nothing is
// closed.
Result<std::vector<std::uint32_t>> notification_ids(const PluginCall& call) {
  std::vector<std::uint32_t> ids;
  auto it = call.args.find("notifications");
  if (it == call.args.end() || !it->is_array())
    return std::unexpected(call.invalid_arg("notifications", "expected a list of {id}"));
  for (const auto& entry : *it) {
    // For an entry that is no object, end() is just a placeholder; the test below looks at
    // is_object() first, so it is not dereferenced. Negative, fractional and text ids are refused.
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_number_unsigned())
      return std::unexpected(call.invalid_arg("notifications", "expected a list of {id}"));
    ids.push_back(id->get<std::uint32_t>());
  }
  return ids;
}

Answer remove_active(PluginCall& call, Notifier& n) {
  auto ids = QOVA_TRY(notification_ids(call));
  // Stops at the first failure; notifications closed before it stay closed.
  for (auto id : ids) QOVA_TRY(n.close(id));
  return Json(nullptr);
}

constexpr PluginRow<Notifier> kRows[] = {
    {.name = "notify", .lane = Lane::Blocking, .body = notify},
    {.name = "is_permission_granted", .lane = Lane::Blocking, .body = is_permission_granted},
    {.name = "request_permission", .lane = Lane::Blocking, .body = request_permission},
    {.name = "remove_active", .lane = Lane::Blocking, .body = remove_active},
};

}  // namespace

// A null notifier means the D-Bus one on the session bus, with the application's identifier as its
// desktop entry.
void install_notification_plugin(App& app, std::shared_ptr<notifications::Notifier> n) {
  if (!n) {
    notifications::DBusNotifierOptions o;
    o.desktop_entry = app.identifier();
    n = notifications::make_dbus_notifier(o);
  }
  // The page commands and the managed state share one notifier. This must come before the move
  // below, which leaves `n` empty.
  app.manage<notifications::Notifier>(n);
  register_rows(app, "notification", std::move(n), kRows);
}

}  // namespace qova::shell::plugins
