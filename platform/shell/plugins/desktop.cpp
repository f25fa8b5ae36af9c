/*
 * Answers questions about the desktop by asking the X server or GDK at the moment of the call. The
 * X11 queries each open a short-lived connection of their own, read properties or walk the window
 * tree through it, and close it on return. Failures along the way become an empty optional, so
 * callers can tell "unknown" from a real answer.
 */
#include "platform/shell/plugins/desktop.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/shell/gtk/gdk_monitor.h"

namespace qova::shell::plugins::desktop {
namespace {

// xcb allocates replies with malloc, so they must be released with free, not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Owns one X connection and the root window of its default screen. Check ok() before using the
// other members.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  Connection() {
    int screen = 0;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // xcb_connect reports the default screen as an index, while setup data offers only an
    // iterator: index 2 means stepping twice.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root = it.data->root;
  }
  ~Connection() {
    // xcb_connect returns an object even when it fails, and that too has to be released.
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c) && root != 0; }

  xcb_atom_t atom(const char* name) const {
    // The 1 means "only if it exists": an atom no client has created comes back as XCB_ATOM_NONE,
    // which property() turns into an empty result.
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The property's bytes; empty when it is missing or of another type.
  std::string property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format) const {
    if (prop == XCB_ATOM_NONE) return {};
    // The length is counted in 4-byte units, so at most 16384 bytes are read; a longer value is
    // cut there.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 4096), nullptr));
    if (!r || r->type != type || r->format != format) return {};
    auto len = xcb_get_property_value_length(r.get());
    if (len <= 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
  }
};

// Format-32 values arrive in host byte order, so a plain copy is enough. Fewer than 4 bytes give
// 0, which the callers treat as "no window" or "no process".
std::uint32_t first_u32(const std::string& bytes) {
  if (bytes.size() < 4) return 0;
  std::uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

}  // namespace

std::optional<std::string> frontmost_app_name_x11() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  auto active = first_u32(x.property(x.root, x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32));
  if (active == 0) return std::nullopt;

  // WM_CLASS is "instance\0class\0": the class names the application.
  auto wm_class = x.property(active, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8);
  if (auto nul = wm_class.find('\0'); nul != std::string::npos) {
    // For "term\0Terminal\0" the first NUL is at 4, the rest is "Terminal\0", and cutting at its
    // NUL leaves "Terminal".
    std::string cls = wm_class.substr(nul + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    if (!cls.empty()) return cls;
  }

  auto pid = first_u32(x.property(active, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32));
  if (pid == 0) return std::nullopt;
  // The kernel keeps this name short, at most 15 characters, so a long program name arrives cut.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<Monitor> primary_monitor(App& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    auto all = app.monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::nullopt;
  return gtk::monitor_of(m);
}

std::optional<bool> holds_input_focus(Window& window) {
  auto* gtk_window = static_cast<GtkWidget*>(window.native_window());
  if (!gtk_window) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(gtk_window);
  // A widget has no GdkWindow until it is realized, and on Wayland the window has no X id to
  // compare.
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
  auto ours = static_cast<xcb_window_t>(gdk_x11_window_get_xid(gdk_window));
  // Window ids are valid across the whole X server, so an id from GDK's connection can be compared
  // with ones read here.
  Connection x;
  if (!x.ok()) return std::nullopt;
  Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  if (!f) return std::nullopt;
  // Walk up from the focus window; None (0) and PointerRoot (1) are no windows.
  xcb_window_t w = f->focus;
  // The depth limit bounds the number of round trips to the server.
  for (int depth = 0; w > 1 && depth < 64; ++depth) {
    if (w == ours) return true;
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr));
    // A parent equal to the root means `w` is a top-level window, already compared above, so the
    // walk can end.
    if (!t || t->parent == 0 || t->parent == t->root) break;
    w = t->parent;
  }
  // Matters when the depth limit ends the loop: the last parent stored in `w` has not been
  // compared yet.
  return w == ours;
}

}  // namespace qova::shell::plugins::desktop
