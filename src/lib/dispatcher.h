#pragma once
// The command dispatcher: matches a page call's name against the command
// table, runs synchronous bodies on the main thread and asynchronous ones
// on the worker pool, and answers each call exactly once. A body that
// throws, or a task that never runs, still answers with a sentence.
#include <memory>

#include "platform/shell/app.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib {

class CommandDispatcher {
 public:
  // `states` is filled by the setup hook before any call can arrive and is
  // not changed afterwards, so worker threads read it without a lock.
  CommandDispatcher(std::shared_ptr<const commands::Table> table, std::shared_ptr<const commands::StateRegistry> states);

  // Returns false (and leaves the responder alone) for an unknown name.
  bool dispatch(qova::shell::App& app, qova::shell::Invocation& call) const;

 private:
  std::shared_ptr<const commands::Table> table_;
  std::shared_ptr<const commands::StateRegistry> states_;
};

// Runs one body for a call and sends its answer.
void run_body(const commands::Command& command, const commands::Call& call, qova::shell::Responder& responder);

}  // namespace qova_desktop_app_lib
