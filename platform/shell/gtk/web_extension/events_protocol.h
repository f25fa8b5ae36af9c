#pragma once
// What the application and its web-process extension (events_extension.cpp)
// say to each other about a page's event stream. The page's bridge calls
// the extension's open function with the per-launch key and the names it
// listens to (a JSON array of strings); the extension sends the view the
// message kOpenEventsMessage with the parameters (key, names). The
// application answers the same name, with the stream's reading end as the
// one descriptor of the answer's list, or without descriptors and with the
// sentence that refused it as the parameter (s).
//
// The extension watches the descriptor on the web process's main loop and
// hands the page whole lines as they arrive; it ends the streams of a page
// whose document is replaced. Header only: the extension links nothing of
// the application.

#include <string_view>

namespace qova::shell::gtk {

// Whether `uri` is of `origin` (scheme://host): the origin, then the end,
// "/", "?" or "#"; no port, no user info.
inline bool of_origin(std::string_view origin, std::string_view uri) {
  if (!uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

inline constexpr const char* kOpenEventsMessage = "qova-events-open";
// The property of the main frame's window that holds the open and close
// functions until the bridge script takes them.
inline constexpr const char* kEventsGlobal = "__qovaEvents";
// The extension's initialization data is the application's origin (s):
// only main frames of that origin get the functions.
// The folder, next to the executable, that holds the extension.
inline constexpr const char* kWebExtensionsFolder = "web-extensions";

}  // namespace qova::shell::gtk
