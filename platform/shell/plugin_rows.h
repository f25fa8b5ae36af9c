#pragma once
// How a plugin command is written: rows of the row kit (reply.h), as the
// app's command table is. A row names the command, its lane and a body
// returning an Answer; the adapter here hands it to the call's responder.
// A body whose answer comes later (a dialog's choice) is set as `later`: it
// takes a Completion, calls it once, and returns a failure only when it
// answers nothing.
#include <functional>
#include <memory>

#include "platform/shell/app.h"
#include "platform/shell/reply.h"

namespace qova::shell {

// A completion for callbacks; only the first call answers.
Completion answer_later(Responder responder);

template <class S>
struct PluginRow {
  const char* name;
  Lane lane = Lane::Main;
  Answer (*body)(PluginCall& call, S& service) = nullptr;
  // Set instead of `body` for a command answered later (on the main thread).
  Result<void> (*later)(PluginCall& call, S& service, const Completion& done) = nullptr;
};

// Runs `body` on `lane` and answers with its result.
PluginHandler row_handler(std::function<Answer(PluginCall&)> body, Lane lane = Lane::Main);
// Runs `body` on the main thread; a failure it returns answers at once.
PluginHandler later_handler(std::function<Result<void>(PluginCall&, const Completion&)> body);

template <class S, std::size_t N>
void register_rows(App& app, const char* plugin, std::shared_ptr<S> service, const PluginRow<S> (&rows)[N]) {
  for (const auto& row : rows) {
    if (row.later) {
      app.register_plugin_command(plugin, row.name,
                                  later_handler([service, later = row.later](PluginCall& call, const Completion& done) {
                                    return later(call, *service, done);
                                  }));
    } else {
      app.register_plugin_command(
          plugin, row.name,
          row_handler([service, body = row.body](PluginCall& call) { return body(call, *service); }, row.lane));
    }
  }
}

}  // namespace qova::shell
