#include "src/lib/dispatcher.h"

#include <exception>

#include "platform/base/log.h"
#include "platform/rt/pool.h"
#include "src/error_tracking/client.h"

namespace qova_desktop_app_lib {
namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::dispatcher";

commands::Call make_call(qova::shell::Invocation& inv, const commands::StateRegistry* states) {
  if (auto* raw = std::get_if<qova::shell::RawBody>(&inv.payload)) {
    commands::RawRequest req{std::move(raw->body), std::move(raw->headers)};
    return commands::Call(inv.command, std::move(req), inv.label, states);
  }
  return commands::Call(inv.command, std::move(std::get<commands::Json>(inv.payload)), inv.label, states);
}
}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const commands::Table> table,
                                     std::shared_ptr<const commands::StateRegistry> states)
    : table_(std::move(table)), states_(std::move(states)) {}

void run_body(const commands::Command& command, const commands::Call& call, qova::shell::Responder& responder) {
  try {
    commands::Answer answer = command.body(call);
    if (!answer) {
      responder.reject(answer.error().message.empty() ? "Command " + command.name + " failed." : answer.error().message);
      return;
    }
    if (auto* bytes = std::get_if<commands::Bytes>(&answer->value)) {
      responder.resolve_bytes(std::move(bytes->data));
    } else {
      responder.resolve(std::move(std::get<commands::Json>(answer->value)));
    }
  } catch (const std::exception& e) {
    qova::log::error(kLog, "command {} threw: {}", command.name, e.what());
    error_tracking::report_caught("dispatcher");
    responder.reject("Command " + command.name + " failed unexpectedly.");
  } catch (...) {
    qova::log::error(kLog, "command {} threw", command.name);
    error_tracking::report_caught("dispatcher");
    responder.reject("Command " + command.name + " failed unexpectedly.");
  }
}

bool CommandDispatcher::dispatch(qova::shell::App& app, qova::shell::Invocation& inv) const {
  (void)app;
  const commands::Command* command = table_->find(inv.command);
  if (!command) return false;
  if (command->runs == commands::Runs::Sync) {
    auto call = make_call(inv, states_.get());
    run_body(*command, call, inv.responder);
    return true;
  }
  // Decoding and the body run in the task. The table and the state outlive
  // every task: they are kept by shared pointers the task holds.
  struct Task {
    std::shared_ptr<const commands::Table> table;
    std::shared_ptr<const commands::StateRegistry> states;
    const commands::Command* command;
    commands::Call call;
    qova::shell::Responder responder;
  };
  auto task = std::make_shared<Task>(Task{table_, states_, command, make_call(inv, states_.get()), std::move(inv.responder)});
  try {
    qova::rt::spawn([task] { run_body(*task->command, task->call, task->responder); });
  } catch (...) {
    task->responder.reject("Command " + inv.command + " could not be started.");
  }
  return true;
}

}  // namespace qova_desktop_app_lib
