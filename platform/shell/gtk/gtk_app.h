#pragma once
// The GTK3 + WebKitGTK backend. One WebKitWebContext for all webviews; the
// embedded web client is served on the custom scheme "qova-app" (origin
// "qova-app://localhost"), and page calls reach the native side as POST
// requests to "qova-app://localhost/__qova__/ipc/<command>" made by the
// page API that a document-start script defines as `window.__QOVA__` in
// top frames of the app origin only.
#include <array>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/builder.h"
#include "platform/shell/gtk/web_extension/events_protocol.h"

namespace qova::shell::gtk {

struct RunOptions {
  // Started by WebKitWebDriver (--automation): allow one automation session
  // and hand it the main webview.
  bool automation = false;
};

// The code of run's failure when no display could be opened; its sentence
// names the display variables it found.
inline constexpr std::string_view kNoDisplayCode = "NO_DISPLAY";

// Builds the application on the calling thread, which becomes the main
// thread, runs the setup hook once the loop is ready and returns the exit
// code when the loop ends. Fails with kNoDisplayCode when GTK cannot open
// a display.
qova::base::Result<int> run(Builder builder, const RunOptions& options);

// The page API script, for the given origin and per-launch key.
// Call bodies above this many bytes are sent by the page in parts of this size.
inline constexpr std::size_t kBodyPartBytes = std::size_t{8} << 20;
// The request headers by which the page API tells the scheme how to take a
// call. The API sets each itself or leaves it out: a header of that name
// (in any case) that a page gives a raw-body call is dropped, and the
// commands never see them.
inline constexpr std::array<std::string_view, 6> kBridgeHeaders = {"x-qova-key",  "x-qova-payload",   "x-qova-length",
                                                                   "x-qova-part", kHoldAnswersHeader, "x-qova-events"};
std::string bridge_script(std::string_view origin_scheme, std::string_view origin_host, std::string_view key);

}  // namespace qova::shell::gtk
