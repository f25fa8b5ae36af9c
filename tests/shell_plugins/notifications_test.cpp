// Notifications over org.freedesktop.Notifications, against python3-dbusmock's
// notification daemon on a private bus.
#include <gtest/gtest.h>

#include "platform/shell/plugins/notifications.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

namespace notifications = qova::shell::plugins::notifications;

// Sends a notification the whole way from a page command to a mock daemon, then reads the mock's
// own call log to see what arrived.
TEST(Notifications, NotifyReachesTheDaemonAndTheCommandsAnswer) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // The daemon must be on the bus before the notifier is made, since the notifier is expected to
  // report itself available straight away.
  ASSERT_TRUE(bus.start_mock({"--template", "notification_daemon"}, "org.freedesktop.Notifications"));
  auto notifier = notifications::make_dbus_notifier({"Qova", "com.tessiro.desktop", bus.address()});
  EXPECT_TRUE(notifier->available());
  PluginHarness h(
      [notifier](qova::shell::App& app) { qova::shell::plugins::install_notification_plugin(app, notifier); });

  auto r = h.call("main", "plugin:notification|notify",
                  {{"options", {{"title", "Qova is still running"}, {"body", "Find it in the tray."}}}});
  ASSERT_TRUE(r->ok) << r->error;
  // This number is the notification's id; remove_active is given it below.
  EXPECT_TRUE(r->value.is_number_unsigned());
  auto [rc, calls] = bus.gdbus({"call", "--dest", "org.freedesktop.Notifications", "--object-path",
                                "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.GetCalls"});
  ASSERT_EQ(rc, 0);
  // The log comes back as printed text, where strings stand in single quotes, so a match covers
  // the complete title and not a part of a longer one.
  EXPECT_NE(calls.find("'Qova is still running'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Find it in the tray.'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("com.tessiro.desktop"), std::string::npos) << calls;

  EXPECT_EQ(h.call("main", "plugin:notification|is_permission_granted")->value, true);
  EXPECT_EQ(h.call("main", "plugin:notification|request_permission")->value, "granted");
  // The nested braces build a list that holds one object, {"id": r->value}.
  auto removed = h.call("main", "plugin:notification|remove_active", {{"notifications", {{{"id", r->value}}}}});
  EXPECT_TRUE(removed->ok) << removed->error;
  EXPECT_EQ(h.call("launcher", "plugin:notification|notify", {{"options", {{"title", "x"}}}})->error,
            "Command plugin:notification|notify not allowed by ACL");
  // The main window may call notify, so this refusal comes from the arguments: the error has to
  // name the missing title.
  EXPECT_NE(h.call("main", "plugin:notification|notify", {{"options", {{"body", "no title"}}}})->error.find("title"),
            std::string::npos);
}

// Covers two causes with one outcome: a bus that runs without a daemon, and an address where no
// bus can be reached.
TEST(Notifications, MissingDaemonPrintsOneLineAndRefuses) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  auto notifier = notifications::make_dbus_notifier({"Qova", "", bus.address()});
  EXPECT_FALSE(notifier->available());
  ::testing::internal::CaptureStderr();
  auto r = notifier->notify({"Title", "Body", "", std::nullopt});
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Notifications are not available on this desktop.");
  EXPECT_TRUE(err.starts_with("[notifications] ")) << err;
  // One newline in the captured text means that exactly one line was printed.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  auto unreachable = notifications::make_dbus_notifier({"Qova", "", "unix:path=/nonexistent/bus"});
  ::testing::internal::CaptureStderr();
  auto r2 = unreachable->notify({"Title", "", "", std::nullopt});
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "Notifications are not available on this desktop.");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace qova_plugin_tests
