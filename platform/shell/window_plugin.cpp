#include "platform/shell/window_plugin.h"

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

void answer(PluginCall& call, const Result<void>& r) {
  if (r) {
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject(r.error().message);
  }
}

template <class F>
PluginHandler action(F f) {
  return [f](PluginCall call) {
    auto w = target(call);
    if (!w) return call.responder.reject(w.error().message);
    answer(call, f(**w, call.args));
  };
}

template <class F>
PluginHandler query(F f) {
  return [f](PluginCall call) {
    auto w = target(call);
    if (!w) return call.responder.reject(w.error().message);
    auto r = f(**w);
    if (!r) return call.responder.reject(r.error().message);
    call.responder.resolve(Json(*r));
  };
}

Result<int> int_field(const Json& args, const char* key) {
  if (!args.is_object()) return qova::base::fail(std::string("The value ") + key + " is missing.");
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return qova::base::fail(std::string("The value ") + key + " must be a whole number.");
  return it->get<int>();
}

}  // namespace

void install_window_plugin(App& app) {
  app.register_plugin_command("window", "show", action([](Window& w, const Json&) { return w.show(); }));
  app.register_plugin_command("window", "hide", action([](Window& w, const Json&) { return w.hide(); }));
  app.register_plugin_command("window", "set_focus", action([](Window& w, const Json&) { return w.set_focus(); }));
  app.register_plugin_command("window", "unminimize", action([](Window& w, const Json&) { return w.unminimize(); }));
  app.register_plugin_command("window", "close", action([](Window& w, const Json&) { return w.close(); }));
  app.register_plugin_command("window", "set_always_on_top", action([](Window& w, const Json& a) -> Result<void> {
    if (!a.is_object() || !a.contains("value") || !a["value"].is_boolean())
      return qova::base::fail("The value must be true or false.");
    return w.set_always_on_top(a["value"].get<bool>());
  }));
  app.register_plugin_command("window", "set_size", action([](Window& w, const Json& a) -> Result<void> {
    auto width = QOVA_TRY(int_field(a, "width"));
    auto height = QOVA_TRY(int_field(a, "height"));
    return w.set_size({width, height});
  }));
  app.register_plugin_command("window", "set_position", action([](Window& w, const Json& a) -> Result<void> {
    auto x = QOVA_TRY(int_field(a, "x"));
    auto y = QOVA_TRY(int_field(a, "y"));
    return w.set_position({x, y});
  }));
  app.register_plugin_command("window", "is_visible", query([](Window& w) { return w.is_visible(); }));
  app.register_plugin_command("window", "is_minimized", query([](Window& w) { return w.is_minimized(); }));
  app.register_plugin_command("window", "is_focused", query([](Window& w) { return w.is_focused(); }));
  app.register_plugin_command("window", "inner_size", query([](Window& w) -> Result<Json> {
    auto s = QOVA_TRY(w.inner_size());
    return Json{{"width", s.width}, {"height", s.height}};
  }));
  app.register_plugin_command("window", "outer_position", query([](Window& w) -> Result<Json> {
    auto p = QOVA_TRY(w.outer_position());
    return Json{{"x", p.x}, {"y", p.y}};
  }));
}

}  // namespace qova::shell
