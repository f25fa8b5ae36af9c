#pragma once
// What the program hands a backend to build the application: identity,
// capabilities, the embedded web client, plugins and hooks. A backend
// builds the App from it and runs the loop (gtk/run.h), or keeps it for a
// test to drive (headless/headless_app.h).
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/capabilities.h"

namespace qova::shell {

// The origin of the embedded web client; only its pages get the bridge.
inline constexpr std::string_view kAppScheme = "qova-app";
inline constexpr std::string_view kAppOrigin = "qova-app://localhost";

struct Builder {
  std::string product_name;
  std::string version;
  std::string identifier;
  Capabilities capabilities;
  const AssetTable* assets = nullptr;  // must outlive the App

  // Run once, in order, when the App is built (before the setup hook).
  std::vector<std::function<void(App&)>> plugins;
  std::vector<PageLoadHook> page_load_hooks;
  std::vector<WindowEventHook> window_event_hooks;
  SetupHook setup;
  Dispatcher dispatcher;
  RunEventHook run_event;
  // New-window requests of a webview whose window names no handler of its
  // own (WindowConfig::on_new_window).
  std::function<void(App& app, const std::string& url)> new_window;
  // The managed-state map the App is to keep, when the command dispatcher
  // was given it before the App existed; null: the App makes its own.
  std::shared_ptr<StateMap> states;
};

}  // namespace qova::shell
