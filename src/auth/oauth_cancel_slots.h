#pragma once
// The cancel signals of the browser sign-ins, by attempt id.
//
// The web client gives each browser sign-in a fresh attempt id and may end
// the attempt's wait with cancel_oauth_sign_in(id). One process-wide map
// (SLOTS, one mutex) holds the sending half of each attempt's one-shot
// signal; the attempt's wait holds the receiving half. The receiver
// completes when the signal is sent or when its sending half is discarded
// (a newer registration under the same id discards the older one), so the
// older attempt then ends as cancelled too.
//
// The receiver exposes a CancelToken that is cancelled on completion, so a
// poll() wait can include it (CancelToken::event_fd()).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rt/cancel.h"

namespace qova_desktop_app_lib::auth {

namespace oauth_cancel_slots {
struct Signal;  // shared by one sender and one receiver
}

// The receiving half. Dropping it tells a later cancel that nobody listens.
class OAuthCancelReceiver {
 public:
  OAuthCancelReceiver() = default;
  OAuthCancelReceiver(OAuthCancelReceiver&&) noexcept = default;
  OAuthCancelReceiver& operator=(OAuthCancelReceiver&& other) noexcept;
  OAuthCancelReceiver(const OAuthCancelReceiver&) = delete;
  OAuthCancelReceiver& operator=(const OAuthCancelReceiver&) = delete;
  ~OAuthCancelReceiver();

  // Cancelled once the signal was sent or its sender discarded.
  const qova::rt::CancelToken& token() const;
  bool completed() const { return token().cancelled(); }

 private:
  friend class OAuthCancelSlot;
  friend std::optional<std::pair<class OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
      const std::optional<std::string>& attempt_id);
  explicit OAuthCancelReceiver(std::shared_ptr<oauth_cancel_slots::Signal> s) : signal_(std::move(s)) {}
  void close();
  std::shared_ptr<oauth_cancel_slots::Signal> signal_;
};

// The registration of one attempt; releasing it (destruction) removes the
// attempt's entry from SLOTS, if it is still there and still its own.
class OAuthCancelSlot {
 public:
  OAuthCancelSlot(OAuthCancelSlot&&) noexcept = default;
  OAuthCancelSlot& operator=(OAuthCancelSlot&& other) noexcept;
  OAuthCancelSlot(const OAuthCancelSlot&) = delete;
  OAuthCancelSlot& operator=(const OAuthCancelSlot&) = delete;
  ~OAuthCancelSlot();

  const std::string& attempt_id() const { return id_; }

 private:
  friend std::optional<std::pair<OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
      const std::optional<std::string>& attempt_id);
  OAuthCancelSlot(std::string id, std::uint64_t serial) : id_(std::move(id)), serial_(serial) {}
  void release();
  std::string id_;
  std::uint64_t serial_ = 0;  // 0: moved from
};

// Nothing for an absent or empty id (the attempt cannot be cancelled).
// Otherwise registers a fresh signal under the id; an older registration
// under the same id is discarded, which cancels its wait.
std::optional<std::pair<OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
    const std::optional<std::string>& attempt_id);

// Removes the entry under `attempt_id` and sends its signal. True only when
// an attempt's wait was still listening; false when there was no entry or
// its wait had already ended (the flow then runs to its end).
bool cancel_oauth_sign_in(std::string_view attempt_id);

namespace oauth_cancel_slots {
// How many attempts are registered (for tests and diagnostics).
std::size_t registered_count();
}  // namespace oauth_cancel_slots

}  // namespace qova_desktop_app_lib::auth
