// A floating panel on a real X display (scripts/with-services gives one;
// skipped without DISPLAY): the EWMH state that the window manager reads.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "platform/shell/gtk/gtk_app.h"
#include "src/shell/macos_panel/macos_panel.h"

namespace qova_desktop_app_lib::macos_panel {
namespace {

// Runs the command through the shell and returns its standard output, gathered in pieces of up to
// 511 characters. A failed popen gives an empty string, and the exit status is dropped, so callers
// judge by the text alone.
std::string read_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(PanelOnX11, FloatsAboveOnEveryWorkspaceOutOfTheTaskbar) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/with-services)";
  if (std::system("command -v xprop >/dev/null 2>&1") != 0) GTEST_SKIP() << "xprop is missing";
  std::string props;
  qova::shell::Builder b;
  b.identifier = "com.tessiro.desktop.paneltest";
  // The setup callback holds a reference to props, which is valid because the local outlives the
  // run() call below.
  b.setup = [&props](qova::shell::App& app) -> qova::base::Result<void> {
    qova::shell::WindowConfig c;
    c.label = "launcher";
    c.url = "launcher.html";
    c.title = "panel-test";
    c.size = {320, 80};
    c.position = qova::shell::Position{20, 20};
    // The window starts hidden, and show() is posted only after apply() has been called.
    c.visible = false;
    auto w = app.create_window(c);
    if (!w) return std::unexpected(w.error());
    apply(app, *w, "launcher", "bar");
    auto window = *w;
    (void)app.run_on_main([&app, window, &props] {
      (void)window->show();
      // g_timeout_add passes a single pointer to a plain C callback, so the captures travel in
      // this heap object. Its shared_ptr keeps the window alive until the callback has read the X
      // id.
      struct Check {
        qova::shell::App* app;
        std::shared_ptr<qova::shell::Window> window;
        std::string* props;
      };
      // The delay leaves the window manager time to act on the shown window before xprop reads its
      // properties.
      g_timeout_add(
          500,
          [](gpointer data) -> gboolean {
            auto* c = static_cast<Check*>(data);
            auto* gtk = static_cast<GtkWidget*>(c->window->native_window());
            auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(gtk));
            *c->props = read_command("xprop -id " + std::to_string(xid) + " _NET_WM_STATE _NET_WM_WINDOW_TYPE");
            // Ending the loop lets run() return. G_SOURCE_REMOVE keeps the timer from firing
            // again, so the Check is deleted exactly once.
            c->app->exit(0);
            delete c;
            return G_SOURCE_REMOVE;
          },
          new Check{&app, window, &props});
    });
    return {};
  };
  // Blocks until the timer calls exit(), so props is filled by the time the expectations search
  // it.
  auto code = qova::shell::gtk::run(std::move(b), {});
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_STICKY"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
}

}  // namespace
}  // namespace qova_desktop_app_lib::macos_panel
