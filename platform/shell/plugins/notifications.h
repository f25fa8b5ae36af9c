#pragma once
// Desktop notifications over org.freedesktop.Notifications (GDBus).
//
// A missing notification daemon is no failure of the application: the call
// prints one "[notifications] " line on standard error and returns the
// sentence "Notifications are not available on this desktop.".
// Thread-safe (GDBus calls may be made from any thread).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace qova::shell::plugins::notifications {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;                        // an icon name or file path; empty: none
  std::optional<std::int32_t> timeout_ms;  // none: the daemon's default
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a notification; returns the daemon's id for it.
  virtual base::Result<std::uint32_t> notify(const Notification& n) = 0;
  // Withdraws a notification shown earlier.
  virtual base::Result<void> close(std::uint32_t id) = 0;
  // Whether a notification daemon answers.
  virtual bool available() = 0;
};

struct DBusNotifierOptions {
  std::string app_name = "Qova";
  std::string desktop_entry;  // the desktop file's id without ".desktop"; empty: no hint
  std::string bus_address;    // empty: the session bus
};

std::shared_ptr<Notifier> make_dbus_notifier(DBusNotifierOptions options = {});

}  // namespace qova::shell::plugins::notifications
