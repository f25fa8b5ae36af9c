#pragma once
// The command dispatcher: matches a page call's name against the command
// table, runs synchronous bodies on the main thread, asynchronous ones on
// the worker pool and blocking ones on the blocking pool, and answers each
// call exactly once. A body that throws, or a task that never runs, still
// answers with a sentence.
//
// Every call off the main thread carries a cancellation token that is
// cancelled when its webview starts loading a page or is destroyed; the
// shell's page-load and window hooks report those through
// webview_reloaded() and webview_destroyed().
//
// The quick lane: a row with a quick body (commands::QuickBody; only
// append_file_export_chunk and memory_spill_append have one) runs it on the
// main thread first, and the call goes to its pool only when the quick body
// gives no answer. Chunks of an export or a spill arrive back to back, and
// a hop to the blocking pool and back for each would cost more than the
// work, which is usually ready at once. What the quick body leaves for
// after its answer runs once the main thread is idle (the answer has gone
// out), or at once when it gave no answer. A quick body never waits; one
// that throws rejects the call, and a throw in the work left for after the
// answer is only logged. The lane is for those two appends, not a general
// way to skip the pools.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/app.h"
#include "platform/shell/builder.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib {

class CommandDispatcher {
 public:
  // `states` is filled by the setup hook before any call can arrive and is
  // not changed afterwards, so worker threads read it without a lock.
  CommandDispatcher(std::shared_ptr<const commands::Table> table,
                    std::shared_ptr<const commands::StateRegistry> states);

  // Returns false (and leaves the responder alone) for an unknown name.
  bool dispatch(qova::shell::App& app, qova::shell::Invocation& call) const;

  // Cancels the calls made from the webview `label` so far (any thread).
  void webview_reloaded(std::string_view label) const { tokens_->cancel(label); }
  void webview_destroyed(std::string_view label) const { tokens_->cancel(label); }

 private:
  // One token per webview; each call gets a child of its webview's token.
  class WebviewTokens {
   public:
    qova::rt::CancelToken for_call(std::string_view label);
    void cancel(std::string_view label);

   private:
    std::mutex mutex_;
    std::map<std::string, qova::rt::CancelToken, std::less<>> tokens_;
  };

  std::shared_ptr<const commands::Table> table_;
  std::shared_ptr<const commands::StateRegistry> states_;
  std::shared_ptr<WebviewTokens> tokens_ = std::make_shared<WebviewTokens>();
};

// Makes `dispatcher` the builder's dispatcher and adds the page-load and
// window hooks that cancel a webview's calls.
void install_dispatcher(qova::shell::Builder& builder, std::shared_ptr<const CommandDispatcher> dispatcher);

// Runs one body for a call and sends its answer.
void run_body(const commands::Command& command, const commands::Call& call, qova::shell::Responder& responder);

}  // namespace qova_desktop_app_lib
