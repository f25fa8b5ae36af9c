#include "src/meetings/recorder/recorder.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/rt/timer.h"
#include "platform/shell/plugins/desktop.h"
#include "src/shell/macos_panel/floating.h"
#include "src/shell/macos_panel/macos_panel.h"

namespace qova_desktop_app_lib::recorder {
namespace {

using qova::base::fail;
using qova::shell::App;
using qova::shell::Window;

// Where the pill was last put, in points: its left edge and its bottom
// edge. A resize and the move that goes with it reach the X server later
// than they are asked for, so in a quick run of warning changes the
// window reads back a mix of an older place and an older height.
struct Anchor {
  int x = 0;
  int bottom = 0;
  // Whether `p` is a place this anchor puts the pill at, that is one of
  // our own moves that may not have landed yet.
  bool placed(qova::shell::Position p) const {
    return p.x == x && (p.y == bottom - kHeight || p.y == bottom - kWarningHeight);
  }
};

// Whether the pill exists, kept in the App's state so that other threads
// can ask; a window-event hook clears it when the pill is destroyed. The
// anchor belongs to the main thread.
struct PillTracker {
  std::atomic<bool> open{false};
  std::optional<Anchor> anchor;
};

struct TrackerHolder {
  std::shared_ptr<PillTracker> tracker;
};

// Main thread: the first call installs the hook.
std::shared_ptr<PillTracker> tracker(App& app) {
  using Holder = TrackerHolder;
  if (auto* h = app.state<Holder>()) return h->tracker;
  auto h = std::make_shared<Holder>(Holder{std::make_shared<PillTracker>()});
  app.manage(h);
  std::weak_ptr<PillTracker> weak = h->tracker;
  app.on_window_event([weak](App&, const std::string& label, qova::shell::WindowEvent& ev) {
    if (label != kLabel || ev.kind != qova::shell::WindowEventKind::Destroyed) return;
    if (auto t = weak.lock()) {
      t->open = false;
      t->anchor.reset();
    }
  });
  return h->tracker;
}

std::unexpected<qova::base::Error> failed(const qova::base::Error& e) { return std::unexpected(e); }

bool is_fullscreen(Window& w) {
  auto* native = static_cast<GtkWidget*>(w.native_window());
  if (!native) return false;
  GdkWindow* g = gtk_widget_get_window(native);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void leave_fullscreen(Window& w) {
  if (auto* native = static_cast<GtkWindow*>(w.native_window())) gtk_window_unfullscreen(native);
}

}  // namespace

std::string page_address(const PillArgs& args) {
  using macos_panel::encode_value;
  return "/recorder-pill?agentId=" + encode_value(args.agent_id) + "&orgId=" + encode_value(args.org_id) +
         "&userId=" + encode_value(args.user_id);
}

qova::shell::Position placement(const std::optional<qova::shell::Monitor>& primary) {
  auto d = macos_panel::display_points(primary);
  int ox = primary ? primary->position.x : 0;
  int oy = primary ? primary->position.y : 0;
  return {ox + static_cast<int>(std::max(d.width - kWidth - 24, 0.0)),
          oy + static_cast<int>(std::max(d.height - kHeight - 48, 0.0))};
}

bool pill_open(App& app) {
  auto* h = app.state<TrackerHolder>();
  return h && h->tracker->open.load();
}

Result<void> open_recorder_pill(App& app, const PillArgs& args) {
  const auto address = page_address(args);
  if (auto w = app.window(kLabel)) {
    macos_panel::bring_back(*w, address);
    return {};
  }
  const auto at = placement(qova::shell::plugins::desktop::primary_monitor(app));
  auto t = tracker(app);
  auto created = macos_panel::create_floating(
      app, macos_panel::floating_window(std::string(kLabel), address, {kWidth, kHeight}, true), at, "recorder", "pill");
  if (!created) return failed(created.error());
  auto pill = *created;
  t->open = true;
  t->anchor = Anchor{at.x, at.y + kHeight};

  // The fallback show for a page that never reveals itself. It reaches the
  // App through its gate, closed at quit, so a timer that fires later does
  // nothing.
  std::weak_ptr<PillTracker> alive = t;
  qova::rt::timer_queue()
      .schedule_after(kFallbackShow,
                      [gate = app.gate(), alive, pill] {
                        if (!alive.lock()) return;
                        gate->with([&](App& live) {
                          (void)live.run_on_main([pill] {
                            auto visible = pill->is_visible();
                            if (visible && *visible) return;
                            (void)pill->show();
                            (void)pill->set_focus();
                          });
                        });
                      })
      .detach();
  return {};
}

Result<void> reveal_recorder_pill(App& app) {
  auto w = app.window(kLabel);
  if (!w) return {};
  auto visible = w->is_visible();
  if (visible && *visible) return {};
  if (auto shown = w->show(); !shown) return failed(shown.error());
  (void)w->set_focus();
  return {};
}

Result<void> close_recorder_pill(App& app) { return macos_panel::post_close(app, kLabel); }

Result<void> expand_recorder(App& app) {
  auto main = app.window("main");
  if (!main) return {};
  (void)main->unminimize();
  if (auto shown = main->show(); !shown) return failed(shown.error());
  (void)main->set_focus();
  return {};
}

Result<void> collapse_recorder(App& app) {
  auto pill = app.window(kLabel);
  if (!pill) return fail("recorder pill window is not open");
  if (auto shown = pill->show(); !shown) return fail("pill.show: " + shown.error().message);
  (void)pill->set_focus();
  macos_panel::apply(app, pill, "recorder", "pill");
  auto main = app.window("main");
  if (!main) return {};
  if (is_fullscreen(*main)) leave_fullscreen(*main);
  if (auto hidden = main->hide(); !hidden) return fail("main.hide: " + hidden.error().message);
  return {};
}

Result<void> set_recorder_pill_warning(App& app, bool showing) {
  auto pill = app.window(kLabel);
  if (!pill) return {};
  const int h = showing ? kWarningHeight : kHeight;
  // The window layer works in logical points, so the bottom edge is kept
  // in points too. While the window stands where we last put it (or where
  // a move of ours still on its way leaves it) the bottom edge is the one
  // we asked for; a pill moved by anything else keeps the edge it has.
  auto t = tracker(app);
  auto position = pill->outer_position();
  auto outer = pill->outer_size();
  if (!t->anchor || !position || !t->anchor->placed(*position)) {
    t->anchor.reset();
    if (position && outer) t->anchor = Anchor{position->x, position->y + outer->height};
  }
  if (auto r = pill->set_min_size(qova::shell::Size{kWidth, h}); !r) return failed(r.error());
  if (auto r = pill->set_size({kWidth, h}); !r) return failed(r.error());
  if (t->anchor) (void)pill->set_position({t->anchor->x, t->anchor->bottom - h});
  return {};
}

void register_commands(commands::Table& table) {
  using commands::Answer;
  using commands::Call;
  using commands::Json;
  using commands::Lane;
  auto unit = [](const Result<void>& r) -> Answer {
    QOVA_TRY(r);
    return Json(nullptr);
  };
  table.add({.name = "open_recorder_pill", .lane = Lane::Main, .body = [unit](const Call& call) -> Answer {
               PillArgs args;
               auto agent = QOVA_TRY(call.opt_arg<std::string>("agentId"));
               auto org = QOVA_TRY(call.opt_arg<std::string>("orgId"));
               auto user = QOVA_TRY(call.opt_arg<std::string>("userId"));
               auto app = QOVA_TRY(call.state<App>("app"));
               return unit(open_recorder_pill(*app, PillArgs{agent, org, user}));
             }});
  auto plain = [unit](const char* name, Result<void> (*fn)(App&)) {
    return commands::Command{.name = name, .lane = Lane::Main, .body = [unit, fn](const Call& call) -> Answer {
                               auto app = QOVA_TRY(call.state<App>("app"));
                               return unit(fn(*app));
                             }};
  };
  table.add(plain("reveal_recorder_pill", reveal_recorder_pill));
  table.add(plain("close_recorder_pill", close_recorder_pill));
  table.add(plain("expand_recorder", expand_recorder));
  table.add(plain("collapse_recorder", collapse_recorder));
  table.add({.name = "set_recorder_pill_warning", .lane = Lane::Main, .body = [unit](const Call& call) -> Answer {
               auto showing = QOVA_TRY(call.arg<bool>("showing"));
               auto app = QOVA_TRY(call.state<App>("app"));
               return unit(set_recorder_pill_warning(*app, showing));
             }});
}

}  // namespace qova_desktop_app_lib::recorder
