#pragma once
// Routing of page calls, shared by the backends: plugin commands are
// checked against the capabilities and handed to their handler; every other
// name goes to the program's dispatcher; what nobody handles is rejected
// with "Command {} not found". Main thread only.
#include <map>
#include <string>
#include <utility>

#include "platform/shell/app.h"

namespace qova::shell {

class CallRouter {
 public:
  void set_dispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
  void add_plugin_command(std::string plugin, std::string command, PluginHandler handler);
  void route(App& app, Invocation call);

 private:
  Dispatcher dispatcher_;
  std::map<std::pair<std::string, std::string>, PluginHandler, std::less<>> plugins_;
};

// The page's JSON text of a call's arguments, decoded: an empty body is {}.
// Fails with a sentence when the body is not JSON. A large string argument
// takes the text's storage.
Result<Json> parse_args(std::string_view command, std::string&& text);

}  // namespace qova::shell
