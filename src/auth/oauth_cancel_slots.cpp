/*
 * Keeps one cancel signal per browser sign-in attempt and ends the attempt's wait when someone
 * cancels it. Registering puts the sending half in a process-wide map and hands the caller a slot
 * and a receiver; cancelling takes the entry out and fires it. However an entry leaves the map,
 * its token ends up cancelled, so the slot has to outlive the wait it belongs to. Entries are
 * moved out under the map's mutex and fired after its release, so that mutex and a signal's are
 * never held together.
 */
#include "src/auth/oauth_cancel_slots.h"

#include <map>
#include <mutex>

namespace qova_desktop_app_lib::auth {

namespace oauth_cancel_slots {

struct Signal {
  std::mutex mutex;
  // Guarded by the mutex; the token is cancelled without it.
  bool receiver_alive = true;
  qova::rt::CancelToken token;
};

namespace {

// The sending half: completes the receiver when sent or discarded.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Signal> s) : signal_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() { discard(); }

  // True when a receiver was listening.
  bool send() {
    // Sending empties signal_, so a second send returns false and the destructor has nothing left
    // to discard.
    if (!signal_) return false;
    auto s = std::move(signal_);
    bool listening;
    {
      std::lock_guard lock(s->mutex);
      listening = s->receiver_alive;
    }
    s->token.cancel();
    return listening;
  }
  void discard() {
    if (!signal_) return;
    auto s = std::move(signal_);
    s->token.cancel();
  }

 private:
  std::shared_ptr<Signal> signal_;
};

struct Entry {
  std::uint64_t serial;
  Sender sender;
};

struct Slots {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
  // Starts at 1 because 0 marks a slot that holds no registration.
  std::uint64_t next_serial = 1;
};

// SLOTS: created on first use, lives for the process.
Slots& slots() {
  // Never deleted, so a slot released during static destruction still finds the map.
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

std::size_t registered_count() {
  auto& s = slots();
  std::lock_guard lock(s.mutex);
  return s.entries.size();
}

}  // namespace oauth_cancel_slots

using oauth_cancel_slots::Signal;
using oauth_cancel_slots::slots;

// ---- receiver

OAuthCancelReceiver& OAuthCancelReceiver::operator=(OAuthCancelReceiver&& other) noexcept {
  // Self-assignment would otherwise close the very signal being moved in.
  if (this != &other) {
    close();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

OAuthCancelReceiver::~OAuthCancelReceiver() { close(); }

const qova::rt::CancelToken& OAuthCancelReceiver::token() const {
  static const qova::rt::CancelToken never = qova::rt::CancelToken::never();
  return signal_ ? signal_->token : never;
}

void OAuthCancelReceiver::close() {
  if (!signal_) return;
  auto s = std::move(signal_);
  std::lock_guard lock(s->mutex);
  s->receiver_alive = false;
}

// ---- slot

OAuthCancelSlot& OAuthCancelSlot::operator=(OAuthCancelSlot&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

OAuthCancelSlot::~OAuthCancelSlot() { release(); }

void OAuthCancelSlot::release() {
  if (serial_ == 0) return;
  const auto serial = std::exchange(serial_, 0);
  std::optional<oauth_cancel_slots::Entry> removed;  // discarded outside the lock
  auto& s = slots();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(id_);
    // A newer attempt under the same id keeps its own entry.
    if (it != s.entries.end() && it->second.serial == serial) {
      // Once moved out, the sender left in the map is empty, so the erase cancels nothing under
      // the lock.
      removed.emplace(std::move(it->second));
      s.entries.erase(it);
    }
  }
}

// ---- registry

std::optional<std::pair<OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
    const std::optional<std::string>& attempt_id) {
  if (!attempt_id || attempt_id->empty()) return std::nullopt;
  auto signal = std::make_shared<Signal>();
  auto& s = slots();
  std::optional<oauth_cancel_slots::Entry> older;
  std::uint64_t serial;
  {
    std::lock_guard lock(s.mutex);
    // Registering "a" twice gives serials 1 and 2; when the first slot is released, its 1 does not
    // match the stored 2 and the newer entry stays.
    serial = s.next_serial++;
    auto it = s.entries.find(*attempt_id);
    if (it != s.entries.end()) {
      older.emplace(std::move(it->second));
      s.entries.erase(it);
    }
    s.entries.emplace(*attempt_id, oauth_cancel_slots::Entry{serial, oauth_cancel_slots::Sender(signal)});
  }
  if (older) older->sender.discard();  // the older attempt's wait ends as cancelled
  return std::make_pair(OAuthCancelSlot(*attempt_id, serial), OAuthCancelReceiver(std::move(signal)));
}

bool cancel_oauth_sign_in(std::string_view attempt_id) {
  auto& s = slots();
  std::optional<oauth_cancel_slots::Entry> entry;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(attempt_id);
    if (it == s.entries.end()) return false;
    entry.emplace(std::move(it->second));
    s.entries.erase(it);
  }
  // The entry is already out of the map, so a second cancel for this id returns false.
  return entry->sender.send();
}

}  // namespace qova_desktop_app_lib::auth
