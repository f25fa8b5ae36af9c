#include "src/lib/dispatcher.h"

#include <exception>

#include "platform/base/log.h"
#include "platform/rt/pool.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib {
namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::dispatcher";

commands::Call make_call(qova::shell::Invocation& inv, const commands::StateRegistry* states) {
  if (auto* raw = std::get_if<qova::shell::RawBody>(&inv.payload)) {
    return commands::Call(inv.command, std::move(*raw), inv.label, states);
  }
  return commands::Call(inv.command, std::move(std::get<commands::Json>(inv.payload)), inv.label, states);
}
}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const commands::Table> table,
                                     std::shared_ptr<const commands::StateRegistry> states)
    : table_(std::move(table)), states_(std::move(states)) {}

namespace {
void answer_with(const commands::Command& command, commands::Answer answer, qova::shell::Responder& responder) {
  if (!answer && answer.error().message.empty()) {
    responder.reject("Command " + command.name + " failed.");
    return;
  }
  responder.answer(std::move(answer));
}

// Runs `f` for `command`; a throw is logged (`when` says at which step)
// and reported, and gives false.
template <class F>
bool ran_without_throw(const std::string& command, std::string_view when, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    qova::log::error(kLog, "command {} threw{}: {}", command, when, e.what());
    error_tracking::report_caught("dispatcher");  // describes the exception being handled
  } catch (...) {
    qova::log::error(kLog, "command {} threw{}", command, when);
    error_tracking::report_caught("dispatcher");
  }
  return false;
}

// Runs `f` (which answers through `responder`); a throw rejects the call.
template <class F>
void answering(const commands::Command& command, qova::shell::Responder& responder, F f) {
  if (!ran_without_throw(command.name, "", f)) responder.reject("Command " + command.name + " failed unexpectedly.");
}

// The row's quick body on the calling (main) thread: true when it answered.
// What it leaves for after its answer runs once the main thread is idle
// (the answer has then gone out), or at once when it gave no answer.
bool answered_quickly(qova::shell::App& app, const commands::Command& command, const commands::Call& call,
                      qova::shell::Responder& responder) {
  bool answered = true;
  answering(command, responder, [&] {
    auto answer = command.quick(call);
    if (!answer) {
      answered = false;
      return;
    }
    answer_with(command, std::move(*answer), responder);
  });
  for (auto& work : call.take_after_answer()) {
    // The call has its answer already: a throw here is only logged.
    auto run = [name = command.name, work = std::move(work)] { ran_without_throw(name, " after its answer", work); };
    if (!answered || !app.run_on_main_when_idle(run)) run();
  }
  return answered;
}
}  // namespace

void run_body(const commands::Command& command, const commands::Call& call, qova::shell::Responder& responder) {
  answering(command, responder, [&] { answer_with(command, command.body(call), responder); });
}

qova::rt::CancelToken CommandDispatcher::WebviewTokens::for_call(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(label);
  if (it == tokens_.end()) it = tokens_.emplace(std::string(label), qova::rt::CancelToken()).first;
  return it->second.child();
}

void CommandDispatcher::WebviewTokens::cancel(std::string_view label) {
  qova::rt::CancelToken gone;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(label);
    if (it == tokens_.end()) return;
    gone = std::move(it->second);
    tokens_.erase(it);
  }
  gone.cancel();  // outside the lock: cancelling runs the calls' callbacks
}

void install_dispatcher(qova::shell::Builder& builder, std::shared_ptr<const CommandDispatcher> dispatcher) {
  builder.page_load_hooks.push_back(
      [dispatcher](qova::shell::App&, const std::string& label, qova::shell::PageLoad event, const std::string&) {
        if (event == qova::shell::PageLoad::Started) dispatcher->webview_reloaded(label);
      });
  builder.window_event_hooks.push_back(
      [dispatcher](qova::shell::App&, const std::string& label, qova::shell::WindowEvent& event) {
        if (event.kind == qova::shell::WindowEventKind::Destroyed) dispatcher->webview_destroyed(label);
      });
  builder.dispatcher = [dispatcher](qova::shell::App& app, qova::shell::Invocation& call) {
    return dispatcher->dispatch(app, call);
  };
}

bool CommandDispatcher::dispatch(qova::shell::App& app, qova::shell::Invocation& inv) const {
  const commands::Command* command = table_->find(inv.command);
  if (!command) return false;
  auto call = make_call(inv, states_.get());
  if (command->lane == commands::Lane::Main) {
    run_body(*command, call, inv.responder);
    return true;
  }
  if (command->quick && answered_quickly(app, *command, call, inv.responder)) return true;
  // Decoding and the body run in the task. The table and the state outlive
  // every task: they are kept by shared pointers the task holds.
  struct Task {
    std::shared_ptr<const commands::Table> table;
    std::shared_ptr<const commands::StateRegistry> states;
    const commands::Command* command;
    commands::Call call;
    qova::shell::Responder responder;
  };
  auto task = std::make_shared<Task>(Task{table_, states_, command, std::move(call), std::move(inv.responder)});
  task->call.set_cancel_token(tokens_->for_call(inv.label));
  try {
    auto run = [task] { run_body(*task->command, task->call, task->responder); };
    if (command->lane == commands::Lane::Blocking)
      qova::rt::spawn_blocking(std::move(run));
    else
      qova::rt::spawn(std::move(run));
  } catch (...) {
    task->responder.reject("Command " + inv.command + " could not be started.");
  }
  return true;
}

}  // namespace qova_desktop_app_lib
