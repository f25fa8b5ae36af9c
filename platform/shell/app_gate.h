#pragma once
// The way a late caller reaches the App: a callback that a pool, timer or
// service thread may run after the App is gone holds the gate (shared),
// never the App. The gate is open while the run lasts and is closed at the
// Exit run event, after the modules' quit steps and before the App goes;
// a closed gate runs nothing. Closing waits for a caller inside it.
#include <memory>
#include <shared_mutex>
#include <utility>

namespace qova::shell {

class App;

class AppGate {
 public:
  explicit AppGate(App& app) : app_(&app) {}
  AppGate(const AppGate&) = delete;
  AppGate& operator=(const AppGate&) = delete;

  // Runs `fn(app)` while the gate is open and tells whether it ran. `fn`
  // must not wait on the main thread (close() may be waiting on it there).
  template <class F>
  bool with(F&& fn) {
    std::shared_lock lock(mutex_);
    if (!app_) return false;
    std::forward<F>(fn)(*app_);
    return true;
  }
  bool open() const {
    std::shared_lock lock(mutex_);
    return app_ != nullptr;
  }
  // Once closed, with() runs nothing. Idempotent.
  void close() {
    std::unique_lock lock(mutex_);
    app_ = nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  App* app_;
};

}  // namespace qova::shell
