/*
 * Registers the basic window commands a page can call: showing, moving, sizing and closing a
 * window, and reading its state. Each call first finds its target window, by the "label" argument
 * or else the caller's own, and then runs one small function on it. Functions that change the
 * window take the arguments and answer null, while those that read it take none and answer a
 * value. Two tables pair the command names with these functions, and an adapter for each kind
 * wraps them as handlers.
 */
#include "platform/shell/window_plugin.h"

#include "platform/shell/plugin_rows.h"

namespace qova::shell {
namespace {

// The target window of a call, or the rejection sentence.
Result<std::shared_ptr<Window>> target(PluginCall& call) {
  std::string label = call.label;
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    if (it != call.args.end() && !it->is_null()) {
      if (!it->is_string()) return qova::base::fail("The window label must be a string.");
      label = it->get<std::string>();
    }
  }
  auto w = call.app.window(label);
  if (!w) return qova::base::fail("There is no window labelled " + label + ".");
  return w;
}

// Reads a required whole number. 800 passes, while 800.0, "800" and a missing key fail with a
// sentence that names the key. Negative numbers pass, as set_position needs for places left of or
// above the origin.
Result<int> int_field(const Json& args, const char* key) {
  if (!args.is_object()) return qova::base::fail(std::string("The value ") + key + " is missing.");
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer())
    return qova::base::fail(std::string("The value ") + key + " must be a whole number.");
  return it->get<int>();
}

// Commands that change the target window and answer null.
using Action = Result<void> (*)(Window& w, const Json& args);
// Commands that read a value of the target window.
using Query = Result<Json> (*)(Window& w);

Result<void> show(Window& w, const Json&) { return w.show(); }
Result<void> hide(Window& w, const Json&) { return w.hide(); }
Result<void> set_focus(Window& w, const Json&) { return w.set_focus(); }
Result<void> unminimize(Window& w, const Json&) { return w.unminimize(); }
Result<void> close_window(Window& w, const Json&) { return w.close(); }

Result<void> set_always_on_top(Window& w, const Json& a) {
  // The type is tested first because get<bool> throws on a number or a text; 1 is refused, not
  // read as true.
  if (!a.is_object() || !a.contains("value") || !a["value"].is_boolean())
    return qova::base::fail("The value must be true or false.");
  return w.set_always_on_top(a["value"].get<bool>());
}

// Both numbers are read before the window is touched, so {"width": 800} fails on the height and
// leaves the size as it was.
Result<void> set_size(Window& w, const Json& a) {
  auto width = QOVA_TRY(int_field(a, "width"));
  auto height = QOVA_TRY(int_field(a, "height"));
  return w.set_size({width, height});
}

Result<void> set_position(Window& w, const Json& a) {
  auto x = QOVA_TRY(int_field(a, "x"));
  auto y = QOVA_TRY(int_field(a, "y"));
  return w.set_position({x, y});
}

// The member function is a template argument, not a captured value, so each use is a plain
// function that fits the Query pointer in the table.
template <Result<bool> (Window::*Read)() const>
Result<Json> flag(Window& w) {
  auto v = QOVA_TRY((w.*Read)());
  return Json(v);
}

Result<Json> inner_size(Window& w) {
  auto s = QOVA_TRY(w.inner_size());
  return Json{{"width", s.width}, {"height", s.height}};
}

Result<Json> outer_position(Window& w) {
  auto p = QOVA_TRY(w.outer_position());
  return Json{{"x", p.x}, {"y", p.y}};
}

struct ActionRow {
  const char* name;
  Action run;
};
struct QueryRow {
  const char* name;
  Query run;
};

constexpr ActionRow kActions[] = {
    {"show", show},           {"hide", hide},
    {"set_focus", set_focus}, {"unminimize", unminimize},
    {"close", close_window},  {"set_always_on_top", set_always_on_top},
    {"set_size", set_size},   {"set_position", set_position},
};

constexpr QueryRow kQueries[] = {
    {"is_visible", flag<&Window::is_visible>}, {"is_minimized", flag<&Window::is_minimized>},
    {"is_focused", flag<&Window::is_focused>}, {"inner_size", inner_size},
    {"outer_position", outer_position},
};

// Adapts an Action: the first failure, from the target lookup or the action itself, becomes the
// answer, and success answers null.
PluginHandler action(Action f) {
  return row_handler([f](PluginCall& call) -> Answer {
    auto w = QOVA_TRY(target(call));
    QOVA_TRY(f(*w, call.args));
    return Json(nullptr);
  });
}

PluginHandler query(Query f) {
  return row_handler([f](PluginCall& call) -> Answer {
    auto w = QOVA_TRY(target(call));
    return f(*w);
  });
}

}  // namespace

// A new command needs only its function and a table row; the loops register whatever the tables
// hold.
void install_window_plugin(App& app) {
  for (const ActionRow& row : kActions) app.register_plugin_command("window", row.name, action(row.run));
  for (const QueryRow& row : kQueries) app.register_plugin_command("window", row.name, query(row.run));
}

}  // namespace qova::shell
