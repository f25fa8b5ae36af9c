#pragma once
// How a plugin command is written: a row names the command and a body that
// returns a Result (its JSON value or bytes, or the failure sentence); the
// one adapter here answers the responder with it. A body runs on the main
// thread or on one of the pools, as its row says. A body whose answer comes
// later (a dialog's choice) takes an Answer, calls it once, and returns a
// failure only when it answers nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "platform/shell/app.h"

namespace qova::shell {

// What a plugin command answers: a JSON value, or bytes.
using PluginReply = std::variant<Json, std::vector<std::uint8_t>>;

// Answers the call: the value, the bytes, or the failure's sentence.
void answer(Responder& responder, Result<PluginReply> result);

// A copyable answer for callbacks; only the first call answers.
using Answer = std::function<void(Result<PluginReply>)>;
Answer answer_later(Responder responder);

enum class RunsOn { Main, BlockingPool, AsyncPool };

template <class S>
struct PluginRow {
  const char* name;
  Result<PluginReply> (*body)(PluginCall& call, S& service) = nullptr;
  RunsOn runs = RunsOn::Main;
  // Set instead of `body` for a command answered later.
  Result<void> (*later)(PluginCall& call, S& service, const Answer& done) = nullptr;
};

// Runs `body` where `runs` says and answers with its result.
PluginHandler row_handler(std::function<Result<PluginReply>(PluginCall&)> body, RunsOn runs = RunsOn::Main);
// Runs `body` on the main thread; a failure it returns answers at once.
PluginHandler later_handler(std::function<Result<void>(PluginCall&, const Answer&)> body);

template <class S, std::size_t N>
void register_rows(App& app, const char* plugin, std::shared_ptr<S> service, const PluginRow<S> (&rows)[N]) {
  for (const auto& row : rows) {
    if (row.later) {
      app.register_plugin_command(plugin, row.name,
                                  later_handler([service, later = row.later](PluginCall& call, const Answer& done) {
                                    return later(call, *service, done);
                                  }));
    } else {
      app.register_plugin_command(
          plugin, row.name,
          row_handler([service, body = row.body](PluginCall& call) { return body(call, *service); }, row.runs));
    }
  }
}

}  // namespace qova::shell
