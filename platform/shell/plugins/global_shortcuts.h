#pragma once
// System-wide keyboard shortcuts on X11: passive key grabs on the root
// window (the X GrabKey request) over a connection of our own, with an
// event thread that reports presses and releases.
//
// Each shortcut is grabbed four times, with and without NumLock and
// CapsLock, so it works whatever the lock keys' state. When another client
// already holds one of the grabs the X server answers BadAccess; the
// registration then undoes the grabs it made and fails with a sentence that
// says the shortcut is already registered ("... is already registered by
// another application."), which callers may match on.
//
// A release is reported for the shortcut whose press was reported, also
// when the modifiers were let go first; the release and press pairs of
// keyboard auto-repeat are not reported while the key is held.
//
// The handler runs on the event thread "qova-hotkeys"; callers that touch
// windows post to the main thread from it. Limits: the keyboard mapping is
// read when a shortcut is registered; a later change of the keyboard layout
// is not followed. Wayland sessions without XWayland have no display here:
// connect() fails with a sentence.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace qova::shell::plugins::shortcuts {

// Modifier bits as X defines them.
enum Modifier : std::uint16_t {
  kShift = 1 << 0,
  kControl = 1 << 2,
  kAlt = 1 << 3,    // Mod1
  kSuper = 1 << 6,  // Mod4
};

struct Hotkey {
  std::uint32_t keysym = 0;     // an X keysym: 0x20 space, 0x61 'a', 0xffbe F1, ...
  std::uint16_t modifiers = 0;  // Modifier bits
  bool operator==(const Hotkey&) const = default;
};

enum class KeyState { Pressed, Released };

using Handler = std::function<void(const Hotkey& hotkey, KeyState state)>;

class GlobalShortcuts {
 public:
  // Opens a connection to `display` (empty: $DISPLAY) and starts the event
  // thread.
  static base::Result<std::unique_ptr<GlobalShortcuts>> connect(const std::string& display = {});
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  void set_handler(Handler handler);
  // Ends and joins the event thread (the grabs stay until the connection
  // goes); nothing is reported from then on. Later calls do nothing.
  void stop();

  // Thread-safe. Registering a hotkey that is already ours succeeds again.
  base::Result<void> register_hotkey(const Hotkey& hotkey);
  base::Result<void> unregister_hotkey(const Hotkey& hotkey);
  void unregister_all();
  bool is_registered(const Hotkey& hotkey) const;

  struct Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qova::shell::plugins::shortcuts
