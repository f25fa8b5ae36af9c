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
