/*
 * Registers system-wide key combinations as passive grabs on an X server and reports their presses
 * and releases to one handler. Callers' threads send the grab requests, while an event thread
 * reads key events from the same connection and matches them against the list of grabs. One mutex
 * puts registrations in order and is taken before the second, which guards the list and the
 * handler and is not held during X requests. Waiting for a reply can move key events into xcb's
 * queue without the socket becoming readable again, so an eventfd wakes the event thread after a
 * registration's checks.
 */
#include "platform/shell/plugins/global_shortcuts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/rt/fd_wait.h"
#include "platform/rt/service_thread.h"

namespace qova::shell::plugins::shortcuts {
namespace {

using base::fail;
using base::Result;

constexpr std::uint32_t kNumLockKeysym = 0xff7f;
// The X error code for a grab that another client already holds.
constexpr std::uint8_t kBadAccess = 10;
// The state bits compared when a press is matched. Caps Lock is not listed, and pressed mouse
// buttons, which X reports in the same field, drop out too.
constexpr std::uint16_t kModifierBits =
    kShift | kControl | kAlt | kSuper | (1 << 4) /*Mod2*/ | (1 << 5) /*Mod3*/ | (1 << 7) /*Mod5*/;

struct Grab {
  Hotkey hotkey;
  xcb_keycode_t code = 0;
  std::vector<std::uint16_t> variants;  // the modifier sets actually grabbed
};

std::string describe(const Hotkey& h) {
  std::string out;
  if (h.modifiers & kControl) out += "Ctrl+";
  if (h.modifiers & kAlt) out += "Alt+";
  if (h.modifiers & kShift) out += "Shift+";
  if (h.modifiers & kSuper) out += "Super+";
  out += fmt::format("keysym 0x{:x}", h.keysym);
  return out;
}

}  // namespace

struct GlobalShortcuts::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  int wake_fd = -1;  // nudges the event thread to look at events already queued
  rt::ServiceThread thread;

  std::mutex register_mu;  // serialises (un)registrations; taken before mu
  mutable std::mutex mu;   // guards grabs and handler
  std::vector<Grab> grabs;
  std::optional<std::pair<xcb_keycode_t, Hotkey>> held;  // the reported press not yet released
  Handler handler;

  ~Impl() {
    // The thread uses the connection and wake_fd, so it has to end before either is released.
    thread.stop_and_join();
    if (conn) {
      for (const auto& g : grabs)
        for (auto v : g.variants) xcb_ungrab_key(conn, g.code, root, v);
      xcb_flush(conn);
      xcb_disconnect(conn);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The eventfd adds up writes until it is read, so several nudges before the thread wakes cost
  // one pass of its loop.
  void wake() const {
    if (wake_fd < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  // The first keycode that produces `keysym` without or with Shift.
  Result<xcb_keycode_t> keycode_for(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    auto min = setup->min_keycode, max = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, min, static_cast<std::uint8_t>(max - min + 1));
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(conn, cookie, nullptr), &std::free);
    if (!reply) return fail("The keyboard mapping could not be read from the X server.");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    int per = reply->keysyms_per_keycode;
    // A letter is looked for in both cases, so the case of the caller's keysym does not matter:
    // for 'A' (0x41) the second value is 0x61, 'a'.
    std::uint32_t wanted[2] = {keysym, keysym};
    if (keysym >= 'A' && keysym <= 'Z') wanted[1] = keysym + ('a' - 'A');
    if (keysym >= 'a' && keysym <= 'z') wanted[1] = keysym - ('a' - 'A');
    // The unshifted column is searched over all keys before the shifted one, so a key that gives
    // the symbol directly wins. The table has `per` entries for each keycode: with min 8 and per
    // 7, keycode 38 in column 0 is entry (38 - 8) * 7 = 210.
    for (int column = 0; column < std::min(per, 2); ++column)
      for (int code = min; code <= max; ++code)
        for (auto w : wanted)
          if (syms[(code - min) * per + column] == w) return static_cast<xcb_keycode_t>(code);
    return fail(fmt::format("No key of this keyboard produces the shortcut's key (keysym 0x{:x}).", keysym));
  }

  // Which modifier Num Lock sits on depends on the keyboard setup. The mapping lists `per`
  // keycodes for each of the eight modifiers, so a hit in row 4 gives 1 << 4, Mod2. The result is
  // 0 when it cannot be found, and register_hotkey then leaves out the Num Lock variants.
  std::uint16_t numlock_mask() {
    auto code = keycode_for(kNumLockKeysym);
    if (!code) return 0;
    auto cookie = xcb_get_modifier_mapping(conn);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_modifier_mapping_reply(conn, cookie, nullptr), &std::free);
    if (!reply) return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    int per = reply->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod)
      for (int i = 0; i < per; ++i)
        if (codes[mod * per + i] == *code) return static_cast<std::uint16_t>(1u << mod);
    return 0;
  }

  void run(const rt::CancelToken& stop) {
    int xfd = xcb_get_file_descriptor(conn);
    while (!stop.cancelled()) {
      // The queue is emptied before waiting, because events already queued do not make the socket
      // readable.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "[global-shortcut] the connection to the X server was lost; shortcuts stop working\n");
        return;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (rt::wait_any(fds, stop) == rt::WaitStatus::cancelled) return;
      if (fds[1].revents & POLLIN) {
        // Reading sets the eventfd back to zero; otherwise the next wait would return at once.
        std::uint64_t n;
        ssize_t r = ::read(wake_fd, &n, sizeof n);
        (void)r;
      }
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit only marks events sent by another client with SendEvent.
    auto type = ev->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    KeyState state = type == XCB_KEY_PRESS ? KeyState::Pressed : KeyState::Released;
    if (state == KeyState::Released) {
      // Auto-repeat sends a release and a press with the same time stamp:
      // the key is still held, so neither is reported.
      if (xcb_generic_event_t* next = xcb_poll_for_event(conn)) {
        auto next_type = next->response_type & 0x7f;
        auto* nk = reinterpret_cast<xcb_key_press_event_t*>(next);
        if (next_type == XCB_KEY_PRESS && nk->detail == key->detail && nk->time == key->time) {
          std::free(next);
          return;
        }
        // The release comes first, then the event taken after it, to keep the order in which they
        // arrived.
        deliver(key->detail, key->state, state);
        handle(next);
        std::free(next);
        return;
      }
    }
    deliver(key->detail, key->state, state);
  }

  // Finds the shortcut under the lock but calls a copy of the handler after letting go of it, so
  // the handler may use set_handler or is_registered, which take the same lock. A call under way
  // can therefore still run the previous handler just after it was replaced.
  void deliver(xcb_keycode_t code, std::uint16_t raw_state, KeyState state) {
    Handler h;
    Hotkey hit;
    bool found = false;
    {
      std::lock_guard g(mu);
      if (state == KeyState::Released) {
        // The modifiers may be let go first: a release belongs to the
        // shortcut whose press was reported, whatever the state says.
        if (held && held->first == code) {
          hit = held->second;
          found = true;
          held.reset();
        }
      } else {
        for (const auto& grab : grabs) {
          if (grab.code != code) continue;
          for (auto v : grab.variants) {
            // Ctrl with Num Lock on Mod2 is 0x04 | 0x10 = 0x14 and equals the variant grabbed for
            // it. With Caps Lock on as well the state is 0x16, and the mask brings it back to
            // 0x14.
            if ((raw_state & kModifierBits) == (v & kModifierBits)) {
              hit = grab.hotkey;
              found = true;
              break;
            }
          }
          if (found) break;
        }
        if (found) held = std::make_pair(code, hit);
      }
      h = handler;
    }
    if (found && h) h(hit, state);
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() = default;

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::connect(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  int screen = 0;
  impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (xcb_connection_has_error(impl->conn)) {
    // xcb wants even a failed connection released; the null afterwards keeps ~Impl from doing it a
    // second time.
    xcb_disconnect(impl->conn);
    impl->conn = nullptr;
    return fail("No X display is available, so global shortcuts cannot be registered.");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("The X display has no screen for global shortcuts.");
  impl->root = it.data->root;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail("The global-shortcut event thread could not be prepared.");
  // The pointer stays valid when `impl` is moved below, as only its owner changes. The thread
  // starts last because run needs the connection and wake_fd.
  Impl* raw = impl.get();
  auto thread = rt::ServiceThread::start("qova-hotkeys", [raw](const rt::CancelToken& stop) { raw->run(stop); });
  if (!thread) return fail("The global-shortcut event thread could not be started.");
  impl->thread = std::move(*thread);
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

// No handler call is made after this returns. The grabs stay with the X server until they are
// unregistered or the object is destroyed.
void GlobalShortcuts::stop() { impl_->thread.stop_and_join(); }

void GlobalShortcuts::set_handler(Handler handler) {
  std::lock_guard g(impl_->mu);
  impl_->handler = std::move(handler);
}

bool GlobalShortcuts::is_registered(const Hotkey& hotkey) const {
  std::lock_guard g(impl_->mu);
  for (const auto& grab : impl_->grabs)
    if (grab.hotkey == hotkey) return true;
  return false;
}

Result<void> GlobalShortcuts::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard serial(impl_->register_mu);
  // Registering the same shortcut again succeeds without a second grab. is_registered takes mu
  // itself, so mu must not be held here.
  if (is_registered(hotkey)) return {};
  if (hotkey.modifiers & ~(kShift | kControl | kAlt | kSuper))
    return fail("The shortcut uses a modifier that global shortcuts do not support.");
  auto* conn = impl_->conn;
  auto code = QOVA_TRY(impl_->keycode_for(hotkey.keysym));
  std::uint16_t num = impl_->numlock_mask();
  // X matches a grab's modifiers exactly, so the shortcut has to be grabbed once for each state of
  // Caps Lock and Num Lock. For Ctrl (0x04) and Num Lock on 0x10 the four sets are 0x04, 0x06,
  // 0x14 and 0x16.
  std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
  if (num) {
    variants.push_back(num);
    variants.push_back(static_cast<std::uint16_t>(num | XCB_MOD_MASK_LOCK));
  }
  // The requests are all sent before the first answer is awaited, which saves a round trip for
  // each variant.
  std::vector<std::pair<std::uint16_t, xcb_void_cookie_t>> cookies;
  for (auto v : variants) {
    auto mods = static_cast<std::uint16_t>(hotkey.modifiers | v);
    cookies.emplace_back(
        mods, xcb_grab_key_checked(conn, 1, impl_->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  Grab grab{hotkey, code, {}};
  bool taken = false;
  bool other = false;
  for (auto& [mods, cookie] : cookies) {
    xcb_generic_error_t* err = xcb_request_check(conn, cookie);
    if (!err) {
      grab.variants.push_back(mods);
      continue;
    }
    if (err->error_code == kBadAccess)
      taken = true;
    else
      other = true;
    std::free(err);
  }
  // The checks may have queued key events: let the event thread look.
  impl_->wake();
  // All variants or none: if one was refused, those that succeeded are given back, so the shortcut
  // never works only in some lock states.
  if (taken || other) {
    for (auto v : grab.variants) xcb_ungrab_key(conn, grab.code, impl_->root, v);
    xcb_flush(conn);
    if (taken)
      return fail(fmt::format("The shortcut {} is already registered by another application.", describe(hotkey)));
    return fail(fmt::format("The X server refused the shortcut {}.", describe(hotkey)));
  }
  std::lock_guard g(impl_->mu);
  impl_->grabs.push_back(std::move(grab));
  return {};
}

Result<void> GlobalShortcuts::unregister_hotkey(const Hotkey& hotkey) {
  std::lock_guard serial(impl_->register_mu);
  Grab grab;
  {
    std::lock_guard g(impl_->mu);
    auto it = std::find_if(impl_->grabs.begin(), impl_->grabs.end(), [&](const Grab& x) { return x.hotkey == hotkey; });
    if (it == impl_->grabs.end()) return fail(fmt::format("The shortcut {} is not registered.", describe(hotkey)));
    // The entry leaves the list before the ungrab is sent, so from here on a press still on its
    // way finds no match.
    grab = *it;
    impl_->grabs.erase(it);
  }
  for (auto v : grab.variants) xcb_ungrab_key(impl_->conn, grab.code, impl_->root, v);
  // Nothing waits for an answer here, so without the flush the requests could stay in xcb's
  // buffer.
  xcb_flush(impl_->conn);
  return {};
}

void GlobalShortcuts::unregister_all() {
  std::lock_guard serial(impl_->register_mu);
  std::vector<Grab> all;
  {
    std::lock_guard g(impl_->mu);
    // Taking the whole list at once keeps mu held only briefly; the ungrab requests then go out
    // without it.
    all.swap(impl_->grabs);
  }
  for (const auto& grab : all)
    for (auto v : grab.variants) xcb_ungrab_key(impl_->conn, grab.code, impl_->root, v);
  xcb_flush(impl_->conn);
}

}  // namespace qova::shell::plugins::shortcuts
