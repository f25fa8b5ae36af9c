#include "platform/shell/bridge.h"

#include <exception>

#include "platform/base/json.h"

namespace qova::shell {

void CallRouter::add_plugin_command(std::string plugin, std::string command, PluginHandler handler) {
  plugins_[{std::move(plugin), std::move(command)}] = std::move(handler);
}

void CallRouter::route(App& app, Invocation call) {
  if (auto name = parse_plugin_command(call.command)) {
    if (!app.capabilities().allows(call.label, name->plugin, name->command)) {
      call.responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    auto it = plugins_.find(std::pair{name->plugin, name->command});
    if (it == plugins_.end()) {
      call.responder.reject("Command " + call.command + " not found");
      return;
    }
    PluginCall pc{app, name->plugin, name->command, call.label, Json(nullptr), std::nullopt, std::move(call.responder)};
    if (auto* json = std::get_if<Json>(&call.payload)) {
      pc.args = std::move(*json);
    } else {
      pc.raw = std::move(std::get<RawBody>(call.payload));
    }
    try {
      it->second(std::move(pc));
    } catch (...) {
      // The responder went with the call; its destructor has answered.
    }
    return;
  }
  bool handled = false;
  if (dispatcher_) {
    try {
      handled = dispatcher_(app, call);
    } catch (...) {
      // A dispatcher must not throw; if it does, the call is answered below
      // or by the responder's destructor.
      handled = call.responder.answered();
    }
  }
  if (!handled) call.responder.reject("Command " + call.command + " not found");
}

Result<Json> parse_args(std::string_view command, std::string&& text) {
  if (text.empty()) return Json::object();
  // The strict reader: a key written twice is refused rather than letting
  // one of the two values win unseen. Page numbers are doubles, so an
  // integer literal beyond 64 bits is kept as the nearest double.
  qova::base::JsonReadOptions options;
  options.big_integers = qova::base::BigIntegers::AsFloat;
  auto args = qova::base::read_json(std::move(text), options);
  if (!args)
    return qova::base::fail("The arguments of command " + std::string(command) +
                            " are not valid JSON: " + args.error().message + ".");
  return std::move(*args);
}

}  // namespace qova::shell
