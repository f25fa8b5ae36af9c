#pragma once
// Cancel signals of browser rounds (sign-ins, connects), by attempt id.
//
// The web client gives each attempt an id and may end the attempt's wait by
// that id. A registry (one map, one mutex) holds the sending half of each
// attempt's one-shot signal; the attempt's wait holds the receiving half.
// The receiver completes when the signal is sent or when its sending half
// is discarded: a newer registration under the same id discards the older
// one, so the older attempt then ends as cancelled too.
//
// Two policies tell the registries apart:
//  - register_empty_id: whether an empty id registers (an absent id never
//    does, and such an attempt cannot be cancelled);
//  - release_only_own: whether a slot's release removes only its own entry
//    (a newer attempt under the same id keeps its own), or whatever entry
//    is stored under its id at that moment (which ends that attempt too).
//
// The receiver's token is cancelled on completion, so a poll() wait can
// include it (CancelToken::event_fd()).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rt/cancel.h"

namespace qova_desktop_app_lib::oauth {

namespace cancel_registry {
struct Signal;  // shared by one sender and one receiver
struct Book;    // a registry's entries, shared with its slots
}  // namespace cancel_registry

// The receiving half. Dropping it tells a later cancel that nobody listens.
class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  CancelReceiver(const CancelReceiver&) = delete;
  CancelReceiver& operator=(const CancelReceiver&) = delete;
  ~CancelReceiver();

  // Cancelled once the signal was sent or its sender discarded.
  const qova::rt::CancelToken& token() const;
  bool completed() const { return token().cancelled(); }

 private:
  friend class CancelRegistry;
  explicit CancelReceiver(std::shared_ptr<cancel_registry::Signal> s) : signal_(std::move(s)) {}
  void close();
  std::shared_ptr<cancel_registry::Signal> signal_;
};

class CancelRegistry;

// The registration of one attempt; releasing it (destruction) removes its
// entry as the registry's policy says.
class CancelSlot {
 public:
  CancelSlot(CancelSlot&& other) noexcept
      : book_(std::exchange(other.book_, {})), id_(std::move(other.id_)), serial_(other.serial_) {}
  CancelSlot& operator=(CancelSlot&& other) noexcept;
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;
  ~CancelSlot();

  const std::string& attempt_id() const { return id_; }

 private:
  friend class CancelRegistry;
  CancelSlot(std::weak_ptr<cancel_registry::Book> book, std::string id, std::uint64_t serial)
      : book_(std::move(book)), id_(std::move(id)), serial_(serial) {}
  void release();
  // Empty: moved from or released. Weak: a slot released after its
  // registry is gone (a flow still waiting while the process exits) finds
  // nothing to remove.
  std::weak_ptr<cancel_registry::Book> book_;
  std::string id_;
  std::uint64_t serial_ = 0;
};

struct CancelPolicy {
  bool register_empty_id = false;
  bool release_only_own = true;
};

class CancelRegistry {
 public:
  explicit CancelRegistry(CancelPolicy policy);
  ~CancelRegistry();
  CancelRegistry(const CancelRegistry&) = delete;
  CancelRegistry& operator=(const CancelRegistry&) = delete;

  // Nothing for an id the policy does not register. Otherwise a fresh
  // signal under the id; an older registration under it is discarded,
  // which cancels its wait.
  std::optional<std::pair<CancelSlot, CancelReceiver>> register_attempt(const std::optional<std::string>& attempt_id);

  // Removes the entry under `attempt_id` and sends its signal. True only
  // when the attempt's wait was still listening.
  bool cancel(std::string_view attempt_id);

  std::size_t registered_count() const;

 private:
  std::shared_ptr<cancel_registry::Book> book_;
};

// The process-wide registries, made on first use and destroyed with the
// process's statics. They are process-wide by nature: the web client's
// cancel arrives on a command row while the attempt's wait runs on a pool
// thread of its own, and the connects of two modules share one id space.
//
// The browser sign-ins': an absent or empty id registers nothing, and a
// slot's release removes only its own entry.
CancelRegistry& sign_in_cancels();
// The connects' (tool connects and custom MCP server connects share its id
// space): any present id registers, the empty one included, and a slot's
// release removes whatever entry is stored under its id at that moment.
CancelRegistry& connect_cancels();

}  // namespace qova_desktop_app_lib::oauth
