#pragma once
// Floating windows on a real X display (scripts/with-services gives one,
// without a window manager, so windows stand exactly where they are put):
// runs a GTK app with the web client whose setup opens windows, waits, and
// reads each window's geometry and map state with xwininfo.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/assets.h"
#include "platform/shell/gtk/gtk_app.h"

namespace qova_desktop_app_lib::x11_test {

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

inline std::string read_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

inline int field(const std::string& text, const std::string& name) {
  auto at = text.find(name);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + name.size());
}

inline Geometry geometry_of(qova::shell::Window& w) {
  auto* gtk = static_cast<GtkWidget*>(w.native_window());
  GdkWindow* gdk = gtk ? gtk_widget_get_window(gtk) : nullptr;
  if (!gdk) return {};
  auto info = read_command("xwininfo -id " + std::to_string(gdk_x11_window_get_xid(gdk)));
  return {field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"), field(info, "Width:"),
          field(info, "Height:"), info.find("IsViewable") != std::string::npos};
}

inline bool have_display() { return std::getenv("DISPLAY") && std::system("command -v xwininfo >/dev/null 2>&1") == 0; }

// Runs `open` in the setup hook, then after `wait_ms` reads the windows
// named in `labels`.
inline std::map<std::string, Geometry> run_and_measure(const std::string& identifier,
                                                       std::function<void(qova::shell::App&)> open,
                                                       std::vector<std::string> labels, int wait_ms) {
  std::map<std::string, Geometry> out;
  struct Check {
    qova::shell::App* app;
    std::vector<std::string> labels;
    std::map<std::string, Geometry>* out;
  };
  // The real web client's pages: a page that lays out larger than its
  // window must not change the window's size.
  static const qova::shell::AssetTable assets(qova::web_assets::entries(), qova::web_assets::script_hashes());
  qova::shell::Builder b;
  b.identifier = identifier;
  b.assets = &assets;
  b.setup = [&](qova::shell::App& app) -> qova::base::Result<void> {
    open(app);
    g_timeout_add(
        static_cast<guint>(wait_ms),
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Check*>(data);
          for (const auto& l : c->labels)
            if (auto w = c->app->window(l)) (*c->out)[l] = geometry_of(*w);
          c->app->exit(0);
          delete c;
          return G_SOURCE_REMOVE;
        },
        new Check{&app, labels, &out});
    return {};
  };
  auto code = qova::shell::gtk::run(std::move(b), {});
  EXPECT_TRUE(code) << (code ? "" : code.error().message);
  return out;
}

}  // namespace qova_desktop_app_lib::x11_test
