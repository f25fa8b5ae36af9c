#pragma once
// The cancel signals of tool connects and custom MCP server connects, by
// attempt id.
//
// The web client gives each connect an attempt id and may end it with
// unifiedto_cancel_connect(id). One process-wide map (one mutex) holds the
// sending half of each attempt's one-shot signal; the connect's wait holds
// the receiving half. Both kinds of connect register in this one map, so
// their ids share one space.
//
// The receiver completes when the signal is sent or when its sending half
// is dropped. A sender is dropped when a newer registration under the same
// id replaces it, and when a CancelSlot for that id goes: a slot removes
// whatever entry is stored under its id at that moment, so when two
// connects share an id, the first one's end cancels the second one too.
// The web client uses a fresh id per attempt, so this only matters for a
// misbehaving caller, where ending both attempts is the safe outcome.
//
// Any present id, the empty one included, is registered; an absent id
// registers nothing and the connect cannot be cancelled.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rt/cancel.h"

namespace qova_desktop_app_lib::integrations {

namespace cancel_slots {
struct Signal;  // shared by one sender and one receiver
}

// The receiving half. Dropping it tells a later cancel that nobody listens.
class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;
  ~CancelReceiver();

  // Cancelled once the signal was sent or its sender dropped; usable in a
  // poll() wait through its event_fd().
  const qova::rt::CancelToken& token() const;
  bool completed() const { return token().cancelled(); }

 private:
  friend std::optional<std::pair<class CancelSlot, CancelReceiver>> register_cancel(
      const std::optional<std::string>& attempt_id);
  explicit CancelReceiver(std::shared_ptr<cancel_slots::Signal> s) : signal_(std::move(s)) {}
  void close();
  std::shared_ptr<cancel_slots::Signal> signal_;
};

// The registration of one attempt. Dropping it removes the entry stored
// under its id, whichever registration made it, and drops that sender.
class CancelSlot {
 public:
  CancelSlot(CancelSlot&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  CancelSlot& operator=(CancelSlot&& other) noexcept;
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;
  ~CancelSlot();

  const std::optional<std::string>& attempt_id() const { return id_; }

 private:
  friend std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(
      const std::optional<std::string>& attempt_id);
  explicit CancelSlot(std::string id) : id_(std::move(id)) {}
  void release();
  std::optional<std::string> id_;
};

// Nothing for an absent id. Otherwise stores a fresh signal under the id
// (an older sender under the same id is dropped, which cancels that
// attempt) and returns the slot with the receiver.
std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(const std::optional<std::string>& attempt_id);

// unifiedto_cancel_connect: removes the entry under `attempt_id` and fires
// it. True when the attempt's wait still listened; false for an unknown id
// or when the receiver was already gone.
bool cancel_connect(std::string_view attempt_id);

namespace cancel_slots {
// How many attempts are registered (tests and diagnostics).
std::size_t registered_count();
}  // namespace cancel_slots

}  // namespace qova_desktop_app_lib::integrations
