// The launcher in the GTK shell on a real X server: real key presses
// (xdotool) through the global-shortcut grabs, the window's place read back
// from the X server, a key held by another X client, and the frontmost
// application from _NET_ACTIVE_WINDOW.
//
// Runs on an Xvfb of its own (started here, stopped by pid), so that no
// other suite's grabs on the shared display collide with ours. Skipped
// when there is no display at all (outside scripts/with-services) or the
// X tools are missing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/plugins/plugins.h"
#include "src/shell/launcher/launcher.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::launcher {
namespace {

namespace fs = std::filesystem;
using qova::shell::App;
using Json = commands::Json;
using namespace std::chrono_literals;

// Returns just what the command writes to stdout; the exit status is dropped. A failed popen and a
// command that prints nothing both give an empty string, so callers must read empty as "no
// answer".
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell prints a path or name for a tool it can find and nothing otherwise, so non-empty
// output is the whole test.
bool have(const char* tool) { return run_out(std::string("command -v ") + tool + " 2>/dev/null").size() > 0; }

// A private X server.
struct PrivateXvfb {
  pid_t pid = -1;
  // Stays empty until the server's socket has been seen; the test takes an empty string as a
  // failed start.
  std::string display;
  PrivateXvfb() {
    int n = 0;
    for (int i = 180; i < 260; ++i) {
      // A display number counts as free only when both its socket and its lock file are absent. If
      // 180 to 259 are all taken, n stays 0 and no process is started.
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(i)) && !fs::exists("/tmp/.X" + std::to_string(i) + "-lock")) {
        n = i;
        break;
      }
    }
    if (!n) return;
    std::string d = ":" + std::to_string(n);
    pid = ::fork();
    // execlp returns only on failure, and _exit then ends the child without running the exit
    // handlers copied from the test process. The 1460x800 screen size is what the expected
    // launcher position is worked out from, so the two must change together.
    if (pid == 0) {
      ::execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1460x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The server accepts clients once its socket exists. The wait may also run out, so the path is
    // tested again before display is set.
    qova::testing::wait_until([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); });
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) display = d;
  }
  // waitpid follows the signal so that the server is gone, and no zombie is left, before the test
  // goes on.
  ~PrivateXvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forwards to the real application and records what the launcher emits.
class RecordingApp final : public App {
 public:
  // Keeps a reference only, so inner must outlive this object. One is built on the stack for each
  // hotkey call.
  explicit RecordingApp(App& inner) : inner_(inner) {}
  struct Event {
    std::string target, name;
    Json payload;
  };
  // Returns a copy taken under the lock, so the driver thread can inspect events while the main
  // thread goes on recording.
  static std::vector<Event> events() {
    std::lock_guard g(mu());
    return store();
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  // Static, so that the events outlive the short-lived recorders. Callers must hold mu() while
  // they use the reference.
  static std::vector<Event>& store() {
    static std::vector<Event> e;
    return e;
  }

  qova::base::Result<void> emit(std::string_view event, const Json& payload) override {
    // Recorded before forwarding, so the event is kept even if the real emit fails. "*" stands for
    // an emit without a target window.
    record("*", event, payload);
    return inner_.emit(event, payload);
  }
  qova::base::Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    record(label, event, payload);
    return inner_.emit_to(label, event, payload);
  }
  qova::base::Result<void> run_on_main(std::function<void()> task) override {
    return inner_.run_on_main(std::move(task));
  }
  bool on_main_thread() const override { return inner_.on_main_thread(); }
  std::shared_ptr<qova::shell::Window> window(std::string_view label) override { return inner_.window(label); }
  std::vector<std::string> window_labels() const override { return inner_.window_labels(); }
  qova::base::Result<std::shared_ptr<qova::shell::Window>> create_window(const qova::shell::WindowConfig& c) override {
    return inner_.create_window(c);
  }
  std::vector<qova::shell::Monitor> monitors() const override { return inner_.monitors(); }
  qova::base::Result<void> open_external(std::string_view url) override { return inner_.open_external(url); }
  void exit(int code) override { inner_.exit(code); }
  void reopen() override { inner_.reopen(); }
  void on_page_load(qova::shell::PageLoadHook hook) override { inner_.on_page_load(std::move(hook)); }
  void on_window_event(qova::shell::WindowEventHook hook) override { inner_.on_window_event(std::move(hook)); }
  void register_plugin_command(std::string plugin, std::string command, qova::shell::PluginHandler h) override {
    inner_.register_plugin_command(std::move(plugin), std::move(command), std::move(h));
  }
  const qova::shell::Capabilities& capabilities() const override { return inner_.capabilities(); }
  const std::string& identifier() const override { return inner_.identifier(); }
  const std::string& version() const override { return inner_.version(); }

 private:
  void record(std::string_view target, std::string_view name, const Json& payload) {
    std::lock_guard g(mu());
    store().push_back({std::string(target), std::string(name), payload});
  }
  App& inner_;
};

// A running total that is never reset: the steps wait for exactly 1 and later exactly 2, so an
// extra emit fails them too.
std::size_t shown_count() {
  std::size_t n = 0;
  for (const auto& e : RecordingApp::events())
    if (e.name == kShownEvent && e.target == "launcher") ++n;
  return n;
}

struct WinInfo {
  bool mapped = false;
  int x = -1, y = -1, w = -1, h = -1;
};
// With no window of that name xwininfo prints nothing on stdout, and the defaults remain: mapped
// is false and the numbers are -1. A missing window and a hidden one therefore look the same to
// the callers.
WinInfo xwininfo(const std::string& display) {
  WinInfo info;
  std::istringstream in(run_out("DISPLAY=" + display + " xwininfo -name Qova 2>/dev/null"));
  std::string line;
  // Reads the number after the first colon; atoi skips the blanks, so "Width: 640" gives 640.
  auto num = [](const std::string& l) { return std::atoi(l.substr(l.find(':') + 1).c_str()); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) info.x = num(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) info.y = num(line);
    if (line.find("  Width:") != std::string::npos) info.w = num(line);
    if (line.find("  Height:") != std::string::npos) info.h = num(line);
    if (line.find("Map State: IsViewable") != std::string::npos) info.mapped = true;
  }
  return info;
}

// An X window standing for another application, made the active one.
struct ForeignWindow {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0, win = 0;
  explicit ForeignWindow(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    win = xcb_generate_id(c);
    // The window is created unmapped. It can be named as the active window through the root
    // property without being visible or taking the focus.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  ~ForeignWindow() { xcb_disconnect(c); }
  // The 0 asks the server to create the atom if it does not exist yet, which matters on a fresh
  // server.
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  // WM_CLASS is two NUL-terminated strings, instance then class. The length comes from size(), so
  // the embedded NULs are sent as well.
  void set_class(const std::string& instance_and_class) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(instance_and_class.size()), instance_and_class.data());
  }
  void set_pid(std::uint32_t pid) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // The test starts no window manager, which would normally maintain this property, so the root
  // window is written directly. The sync makes sure the value is in place before the next key
  // press.
  void activate() {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &win);
    sync();
  }
  // X refuses to focus a window that is not viewable, so the mapping has to come first.
  void map_and_focus() {
    xcb_map_window(c, win);
    sync();
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    sync();
  }
  // The server handles a connection's requests in order, so once this reply arrives everything
  // sent before it has been processed. The reply itself is not used.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

// What the thread that drives the display works with; failures are
// collected and reported by the test once the loop has ended.
struct Driver {
  std::string display;
  fs::path data;
  // Refers to the test's own atomic, which setup fills before it starts the driver thread.
  std::atomic<App*>& real;
  std::mutex failures_mu;
  std::vector<std::string> failures;

  // Records and carries on, so one failed check does not stop the steps after it.
  void check(bool ok, const std::string& what) {
    if (ok) return;
    std::lock_guard g(failures_mu);
    failures.push_back(what);
  }
  bool press(const char* keys) const {
    return std::system(("DISPLAY=" + display + " xdotool key " + keys).c_str()) == 0;
  }
  // Runs fn on the main thread and blocks until its result is back, which is why callers may
  // capture locals by reference. It is meant for the driver thread while the loop runs, and fn
  // must return a value.
  template <class F>
  auto on_main(F fn) {
    using R = decltype(fn());
    // Shared because run_on_main takes a std::function, which must be copyable, and a promise can
    // only be moved.
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    (void)real.load()->run_on_main([p, fn] { p->set_value(fn()); });
    return f.get();
  }
};

// The first press shows the launcher, placed and sized, with the active
// window's application as its context; the second hides it.
void press_shows_then_hides(Driver& d) {
  // Press: the launcher at (1460 - 640) * 0.5 = 410, (800 - 96) * 0.32 = 225.28.
  d.check(d.press("ctrl+shift+space"), "xdotool failed");
  d.check(qova::testing::wait_until([&] { return xwininfo(d.display).mapped; }), "the launcher did not appear");
  auto info = xwininfo(d.display);
  // X positions are whole pixels, so the computed 225.28 is expected as 225.
  d.check(info.x == 410 && info.y == 225, "placed at " + std::to_string(info.x) + "," + std::to_string(info.y));
  d.check(info.w == 640 && info.h == 96, "sized " + std::to_string(info.w) + "x" + std::to_string(info.h));
  // The window can be seen as mapped before the event has been recorded, so the event gets a wait
  // of its own.
  d.check(qova::testing::wait_until([] { return shown_count() == 1; }), "no launcher-shown");
  auto evs = RecordingApp::events();
  // The expected text comes from the class half of WM_CLASS set in the test: the tab, and the
  // U+0085 with the two spaces after it, each come out as one space.
  d.check(!evs.empty() && evs.back().payload == Json{{"context", "Test App Name"}},
          "context: " + (evs.empty() ? std::string("none") : evs.back().payload.dump()));

  // Press again: hidden.
  d.check(d.press("ctrl+shift+space"), "xdotool failed");
  d.check(qova::testing::wait_until([&] { return !xwininfo(d.display).mapped; }), "the second press did not hide it");
}

// Another X client holds Alt+K: the change fails and the old key works.
void a_held_key_is_refused(Driver& d) {
  // X lets only one client grab a given key combination. This second connection keeps its grab
  // until foreign goes out of scope at the end of the function.
  auto foreign = qova::shell::plugins::shortcuts::GlobalShortcuts::connect(d.display);
  d.check(foreign.has_value(), "second X client");
  if (foreign)
    d.check((*foreign)->register_hotkey({'k', qova::shell::plugins::shortcuts::kAlt}).has_value(), "foreign grab");
  auto refused = d.on_main([&] { return set_launcher_shortcut(*d.real.load(), "Alt+K"); });
  d.check(!refused && refused.error().message == "\"Alt+K\" is already in use by another app.",
          "refusal: " + (refused ? std::string("succeeded") : refused.error().message));
  // The refused change must leave the earlier accelerator active. That its grab still works as
  // well is shown by the key press in the next step.
  d.check(d.on_main([] { return current_accel(); }) == "CmdOrCtrl+Shift+Space", "active changed");
}

// The frontmost application by process name when it has no class.
void context_by_process_name(Driver& d) {
  ForeignWindow by_pid(d.display);
  // No class is set on this window, so the name has to come from the pid. Using the test's own pid
  // makes the expected name readable from /proc/self/comm.
  by_pid.set_pid(static_cast<std::uint32_t>(::getpid()));
  by_pid.activate();
  d.check(d.press("ctrl+shift+space"), "xdotool failed");
  d.check(qova::testing::wait_until([&] { return xwininfo(d.display).mapped; }), "the old key no longer works");
  // The total is 2 because the hiding press emitted no launcher-shown event. The launcher is left
  // open here, and the next step relies on that.
  d.check(qova::testing::wait_until([] { return shown_count() == 2; }), "no second launcher-shown");
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  auto evs = RecordingApp::events();
  d.check(!evs.empty() && evs.back().payload == Json{{"context", comm}},
          "pid context: " + (evs.empty() ? std::string("none") : evs.back().payload.dump()));
}

// A free key: grabbed, written, and it toggles; the old one is released.
void a_free_key_replaces_the_old(Driver& d) {
  // The blanks around the key are deliberate: the file checked below must hold "Alt+J" without
  // them.
  auto changed = d.on_main([&] { return set_launcher_shortcut(*d.real.load(), " Alt+J "); });
  d.check(changed.has_value(), "change to Alt+J: " + (changed ? std::string() : changed.error().message));
  std::ifstream in(d.data / "launcher-settings.json", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares exact bytes, including the two-space indent and the absence of a final newline.
  d.check(bytes == "{\n  \"shortcut\": \"Alt+J\"\n}", "file bytes: " + bytes);
  d.check(d.press("alt+j"), "xdotool failed");
  // The launcher is still open from the previous step, so the first Alt+J has to hide it.
  d.check(qova::testing::wait_until([&] { return !xwininfo(d.display).mapped; }), "Alt+J did not toggle");
  d.check(d.press("ctrl+shift+space"), "xdotool failed");
  std::this_thread::sleep_for(300ms);  // a while in which nothing may happen
  d.check(!xwininfo(d.display).mapped, "the old key still toggles");
}

// Open again, then the user moves to another window: it hides.
void losing_the_focus_hides_it(Driver& d, ForeignWindow& other) {
  d.check(d.press("alt+j"), "xdotool failed");
  d.check(qova::testing::wait_until([&] { return xwininfo(d.display).mapped; }), "Alt+J did not open it");
  std::this_thread::sleep_for(200ms);  // a while in which nothing may happen
  d.check(xwininfo(d.display).mapped, "it hid by itself");
  other.map_and_focus();
  d.check(qova::testing::wait_until([&] { return !xwininfo(d.display).mapped; }), "losing the focus did not hide it");
}

TEST(LauncherX11, TheRealShortcutShowsAndHidesTheLauncher) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/with-services)";
  if (!have("Xvfb") || !have("xdotool") || !have("xwininfo")) GTEST_SKIP() << "Xvfb, xdotool or xwininfo is missing";
  // Declared first so that it is destroyed last, after the objects that use its display.
  PrivateXvfb x;
  ASSERT_FALSE(x.display.empty()) << "the private Xvfb did not start";
  ::setenv("DISPLAY", x.display.c_str(), 1);  // before GTK starts; no other thread reads it yet

  qova::testing::TempDir tmp("qova-launcher-x11");
  const fs::path data = tmp.path() / "com.tessiro.desktop";
  Environment env;
  env.data_dir = [data]() -> qova::base::Result<fs::path> { return data; };
  // Set before the application runs, so that the launcher's settings go to the temporary directory
  // and not to the user's own.
  set_environment(std::move(env));

  std::atomic<App*> real{nullptr};
  Driver d{x.display, data, real, {}, {}};

  std::thread driver;
  qova::shell::Builder b;
  b.identifier = "com.tessiro.desktop";
  b.version = "0.88.17";
  b.plugins.push_back([](App& app) {
    qova::shell::plugins::install_global_shortcut_plugin(
        app, [](App& a, const Hotkey& h, qova::shell::plugins::shortcuts::KeyState s) {
          // This recorder lives for one call only; what it records stays in the static store for
          // the driver to read.
          RecordingApp recording(a);
          handle_launcher_hotkey(recording, h, s);
        });
  });
  b.setup = [&](App& app) -> qova::base::Result<void> {
    real = &app;
    // The shortcut is registered before the driver starts, so the first key press finds the grab
    // in place.
    register_startup_shortcut(app);
    // The steps need a thread of their own: they block on results from the main loop, which starts
    // running only after setup returns.
    driver = std::thread([&] {
      // Lives as long as the driver does, since the last step gives the focus to this same window.
      ForeignWindow other(d.display);
      static constexpr char kClass[] = "term\0Test\tApp\xC2\x85  Name";
      other.set_class(std::string(kClass, sizeof kClass));  // with the final NUL
      other.activate();
      // The order matters, as each step starts from the state the last one left: hidden after the
      // first two, open after the third, hidden after the fourth, then opened and hidden again by
      // the fifth.
      press_shows_then_hides(d);
      a_held_key_is_refused(d);
      context_by_process_name(d);
      a_free_key_replaces_the_old(d);
      losing_the_focus_hides_it(d, other);
      (void)real.load()->run_on_main([&] { real.load()->exit(0); });
    });
    return {};
  };

  auto code = qova::shell::gtk::run(std::move(b), {});
  // Joined before the assertion below, which may leave the test early; destroying a joinable
  // thread would end the process. After the join the failures can be read without the lock.
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error().message;
  for (const auto& f : d.failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace qova_desktop_app_lib::launcher
