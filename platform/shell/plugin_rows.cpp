/*
 * Wraps command bodies as plugin handlers: one kind answers with the body's return value, the
 * other gives the body a completion to call later.
 */
#include "platform/shell/plugin_rows.h"

#include "platform/rt/pool.h"

namespace qova::shell {

Completion answer_later(Responder responder) {
  return [shared = std::move(responder).share()](Answer result) { shared->answer(std::move(result)); };
}

PluginHandler row_handler(std::function<Answer(PluginCall&)> body, Lane lane) {
  return [body = std::move(body), lane](PluginCall call) {
    if (lane == Lane::Main) {
      auto r = body(call);
      return call.responder.answer(std::move(r));
    }
    // The task may run after this handler has returned, so it shares ownership of the call, whose
    // responder it needs at the end.
    auto shared = std::make_shared<PluginCall>(std::move(call));
    auto work = [body, shared] {
      auto r = body(*shared);
      shared->responder.answer(std::move(r));
    };
    if (lane == Lane::Blocking)
      rt::spawn_blocking(std::move(work));
    else
      rt::spawn(std::move(work));
  };
}

PluginHandler later_handler(std::function<Result<void>(PluginCall&, const Completion&)> body) {
  return [body = std::move(body)](PluginCall call) {
    Responder& responder = call.responder;
    // The responder moves out of the call here, so the body has to answer through done.
    auto done = answer_later(std::move(responder));
    auto r = body(call, done);
    if (!r) done(std::unexpected(std::move(r.error())));
  };
}

}  // namespace qova::shell
