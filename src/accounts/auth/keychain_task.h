#pragma once
// Keychain work of the auth module runs on the blocking pool; these helpers
// send it there and wait for it on the calling worker.
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "src/accounts/auth/session_error.h"

namespace qova_desktop_app_lib::auth {

// Runs `f` on the blocking pool and waits for it. A task that fails to run
// or throws gives the Other error "Keychain task failed: ...". With a token,
// the wait ends when it is cancelled ("The session request was cancelled.");
// only for reads, which may be abandoned: the task itself runs on.
template <class F>
auto keychain_task(F&& f, const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never())
    -> qova::base::Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return qova::rt::on_blocking_pool(
      [f = std::forward<F>(f)]() mutable -> qova::base::Result<R> {
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            return {};
          } else {
            return f();
          }
        } catch (const std::exception& e) {
          return std::unexpected(session_other(fmt::format("Keychain task failed: {}", e.what())));
        }
      },
      session_other("Keychain task failed: the task ended without a result."), cancel,
      session_other(std::string(kSessionWaitCancelled)));
}

}  // namespace qova_desktop_app_lib::auth
