#include "platform/shell/plugin_rows.h"

#include "platform/rt/pool.h"

namespace qova::shell {

void answer(Responder& responder, Result<PluginReply> result) {
  if (!result) return responder.reject(std::move(result.error().message));
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*result)) return responder.resolve_bytes(std::move(*bytes));
  responder.resolve(std::move(std::get<Json>(*result)));
}

Answer answer_later(Responder responder) {
  return [shared = std::move(responder).share()](Result<PluginReply> result) { answer(*shared, std::move(result)); };
}

PluginHandler row_handler(std::function<Result<PluginReply>(PluginCall&)> body, RunsOn runs) {
  return [body = std::move(body), runs](PluginCall call) {
    if (runs == RunsOn::Main) {
      auto r = body(call);
      return answer(call.responder, std::move(r));
    }
    auto shared = std::make_shared<PluginCall>(std::move(call));
    auto work = [body, shared] {
      auto r = body(*shared);
      answer(shared->responder, std::move(r));
    };
    if (runs == RunsOn::BlockingPool)
      rt::spawn_blocking(std::move(work));
    else
      rt::spawn(std::move(work));
  };
}

PluginHandler later_handler(std::function<Result<void>(PluginCall&, const Answer&)> body) {
  return [body = std::move(body)](PluginCall call) {
    Responder& responder = call.responder;
    auto done = answer_later(std::move(responder));
    auto r = body(call, done);
    if (!r) done(std::unexpected(std::move(r.error())));
  };
}

}  // namespace qova::shell
