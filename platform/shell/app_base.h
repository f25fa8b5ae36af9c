#pragma once
// What every backend's App shares: the builder it was made from, the main
// thread, the call router, the window map and the page-load and
// window-event hooks. A backend adds its run loop, its windows and how
// events and tasks reach the main thread.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/bridge.h"
#include "platform/shell/builder.h"

namespace qova::shell {

// W is the backend's window type, kept in the window map as itself so the
// backend reaches its own members without a cast.
template <class W>
class AppBase : public App {
 public:
  explicit AppBase(Builder builder) : builder_(std::move(builder)), main_thread_(std::this_thread::get_id()) {
    use_states(builder_.states);
    router_.set_dispatcher(builder_.dispatcher);
    page_hooks_ = builder_.page_load_hooks;
    window_hooks_ = builder_.window_event_hooks;
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // A live window by label (a destroyed one is no longer there).
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->alive()) return nullptr;
    return it->second;
  }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [k, w] : windows_)
      if (w->alive()) out.push_back(k);
    return out;
  }

  void on_page_load(PageLoadHook hook) override { page_hooks_.push_back(std::move(hook)); }
  void on_window_event(WindowEventHook hook) override { window_hooks_.push_back(std::move(hook)); }
  void register_plugin_command(std::string plugin, std::string command, PluginHandler handler) override {
    router_.add_plugin_command(std::move(plugin), std::move(command), std::move(handler));
  }
  const Capabilities& capabilities() const override { return builder_.capabilities; }
  const std::string& identifier() const override { return builder_.identifier; }
  const std::string& version() const override { return builder_.version; }

  const Builder& builder() const { return builder_; }

  // The hooks run on a copy of their list, so that a hook may add another.
  void fire_page_load(const std::string& label, PageLoad event, const std::string& url) {
    auto hooks = page_hooks_;
    for (auto& h : hooks) h(*this, label, event, url);
  }
  void fire_window_event(const std::string& label, WindowEvent& ev) {
    auto hooks = window_hooks_;
    for (auto& h : hooks) h(*this, label, ev);
  }

 protected:
  Builder builder_;
  std::thread::id main_thread_;
  CallRouter router_;
  std::map<std::string, std::shared_ptr<W>, std::less<>> windows_;
  std::vector<PageLoadHook> page_hooks_;
  std::vector<WindowEventHook> window_hooks_;
};

}  // namespace qova::shell
