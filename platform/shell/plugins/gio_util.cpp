/*
 * Opens D-Bus connections and sorts D-Bus errors for callers that need to know whether a service
 * is there. Raw GLib results go straight into owning pointers, so error and connection are
 * released on every return.
 */
#include "platform/shell/plugins/gio_util.h"

#include <fmt/format.h>

namespace qova::shell::plugins::gio {

base::Result<Object<GDBusConnection>> connect_bus(const std::string& address) {
  GError* raw = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
  }
  ErrorPtr error(raw);
  if (!c) return base::fail(fmt::format("There is no session bus: {}.", error ? error->message : "unknown reason"));
  // g_bus_get_sync returns a reference to a shared connection; the owner drops only that
  // reference.
  return Object<GDBusConnection>(c);
}

// An unknown method, object or interface counts as missing too; a null error does not.
bool is_service_missing(const GError* error) {
  if (!error) return false;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    return true;
  return false;
}

}  // namespace qova::shell::plugins::gio
