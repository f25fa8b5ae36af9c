/*
 * Sends desktop notifications as blocking D-Bus calls on one shared connection. notify(), close()
 * and available() all go through call(), which fetches the connection, builds the arguments, waits
 * up to ten seconds and turns a failure into one of two sentences. The connection is opened on
 * first use and kept; the mutex guards that step alone, so calls on several threads do not wait
 * for each other's replies.
 */
#include "platform/shell/plugins/notifications.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/shell/plugins/gio_util.h"

namespace qova::shell::plugins::notifications {
namespace {

using base::fail;
using base::Result;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr const char* kUnavailable = "Notifications are not available on this desktop.";

class DBusNotifier final : public Notifier {
 public:
  explicit DBusNotifier(DBusNotifierOptions o) : options_(std::move(o)) {}

  Result<std::uint32_t> notify(const Notification& n) override {
    // Run by call() once there is a connection, so without a bus no variant is created that nobody
    // would take over. g_variant_new() copies the strings and consumes both builders, so the
    // locals may go when the lambda returns.
    auto notify_args = [&] {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      if (!options_.desktop_entry.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.desktop_entry.c_str()));
      // D-Bus strings must be UTF-8.
      auto app = base::to_valid_utf8(options_.app_name);
      auto icon = base::to_valid_utf8(n.icon);
      auto title = base::to_valid_utf8(n.title);
      auto body = base::to_valid_utf8(n.body);
      // The 0 asks for a new notification instead of replacing an earlier one; a timeout of -1
      // leaves the duration to the daemon.
      return g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, icon.c_str(), title.c_str(), body.c_str(), &actions,
                           &hints, n.timeout_ms.value_or(-1));
    };
    auto reply = QOVA_TRY(call("Notify", notify_args));
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return id;
  }

  Result<void> close(std::uint32_t id) override {
    QOVA_TRY(call("CloseNotification", [&] { return g_variant_new("(u)", id); }));
    return {};
  }

  // Makes a harmless query that takes no arguments. Nothing is printed on failure, as a missing
  // daemon is an expected answer here.
  bool available() override {
    auto reply = call(
        "GetServerInformation", [] { return static_cast<GVariant*>(nullptr); }, false);
    return reply.has_value();
  }

 private:
  template <class MakeArgs>
  Result<gio::Variant> call(const char* method, MakeArgs make_args, bool report = true) {
    auto bus = connection();
    if (!bus) {
      if (report) std::fprintf(stderr, "[notifications] %s\n", bus.error().message.c_str());
      return fail(kUnavailable);
    }
    GError* raw = nullptr;
    gio::Variant reply(g_dbus_connection_call_sync(bus->get(), kName, kPath, kIface, method, make_args(), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &raw));
    gio::ErrorPtr error(raw);
    if (reply) return reply;
    if (report)
      std::fprintf(stderr, "[notifications] no notification daemon answered (%s): %s\n", kName,
                   error ? error->message : "unknown reason");
    // A missing service, or a failure without details, means there is no daemon. Other errors,
    // such as a timeout, come from one that exists and get the second sentence.
    if (!error || gio::is_service_missing(error.get())) return fail(kUnavailable);
    return fail("The notification could not be shown.");
  }

  // The lock is held while connecting, so that simultaneous first calls share one connection. A
  // failed attempt is not remembered: `bus_` stays empty and the next call tries again. The
  // returned pointer keeps the connection alive after the lock is released.
  Result<std::shared_ptr<GDBusConnection>> connection() {
    std::lock_guard g(mu_);
    if (bus_) return bus_;
    auto c = QOVA_TRY(gio::connect_bus(options_.bus_address));
    bus_ = std::shared_ptr<GDBusConnection>(c.release(), [](GDBusConnection* p) { g_object_unref(p); });
    return bus_;
  }

  DBusNotifierOptions options_;
  std::mutex mu_;
  std::shared_ptr<GDBusConnection> bus_;
};

}  // namespace

std::shared_ptr<Notifier> make_dbus_notifier(DBusNotifierOptions options) {
  return std::make_shared<DBusNotifier>(std::move(options));
}

}  // namespace qova::shell::plugins::notifications
