#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::oauth {

namespace cancel_registry {
struct Signal {
  std::mutex mutex;
  bool receiver_alive = true;
  qova::rt::CancelToken token;
};
}  // namespace cancel_registry

using cancel_registry::Signal;

// The sending half: completes the receiver when sent or discarded (its
// destruction discards it).
struct CancelRegistry::Entry {
  std::uint64_t serial;
  std::shared_ptr<Signal> signal;

  ~Entry() { discard(); }
  // True when a receiver was listening.
  bool send() {
    if (!signal) return false;
    auto s = std::move(signal);
    bool listening;
    {
      std::lock_guard lock(s->mutex);
      listening = s->receiver_alive;
    }
    s->token.cancel();
    return listening;
  }
  void discard() {
    if (!signal) return;
    auto s = std::move(signal);
    s->token.cancel();
  }
};

// ---- receiver

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    close();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

CancelReceiver::~CancelReceiver() { close(); }

const qova::rt::CancelToken& CancelReceiver::token() const {
  static const qova::rt::CancelToken never = qova::rt::CancelToken::never();
  return signal_ ? signal_->token : never;
}

void CancelReceiver::close() {
  if (!signal_) return;
  auto s = std::move(signal_);
  std::lock_guard lock(s->mutex);
  s->receiver_alive = false;
}

// ---- slot

CancelSlot& CancelSlot::operator=(CancelSlot&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::move(other.id_);
    serial_ = other.serial_;
  }
  return *this;
}

CancelSlot::~CancelSlot() { release(); }

void CancelSlot::release() {
  if (!registry_) return;
  auto* registry = std::exchange(registry_, nullptr);
  registry->release(id_, serial_);
}

// ---- registry

void CancelRegistry::release(const std::string& id, std::uint64_t serial) {
  std::shared_ptr<Entry> removed;  // discarded outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (policy_.release_only_own && it->second->serial != serial) return;
  removed = std::move(it->second);
  entries_.erase(it);
}

std::optional<std::pair<CancelSlot, CancelReceiver>> CancelRegistry::register_attempt(
    const std::optional<std::string>& attempt_id) {
  if (!attempt_id || (attempt_id->empty() && !policy_.register_empty_id)) return std::nullopt;
  auto signal = std::make_shared<Signal>();
  std::shared_ptr<Entry> older;  // discarded outside the lock: ends the older wait
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    serial = next_serial_++;
    auto entry = std::make_shared<Entry>();
    entry->serial = serial;
    entry->signal = signal;
    auto it = entries_.find(*attempt_id);
    if (it != entries_.end()) {
      older = std::exchange(it->second, std::move(entry));
    } else {
      entries_.emplace(*attempt_id, std::move(entry));
    }
  }
  older.reset();
  return std::make_pair(CancelSlot(this, *attempt_id, serial), CancelReceiver(std::move(signal)));
}

bool CancelRegistry::cancel(std::string_view attempt_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(attempt_id);
    if (it == entries_.end()) return false;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  return entry->send();
}

std::size_t CancelRegistry::registered_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- the process-wide registries

CancelRegistry& sign_in_cancels() {
  static auto* r = new CancelRegistry(CancelPolicy{.register_empty_id = false, .release_only_own = true});
  return *r;
}

CancelRegistry& connect_cancels() {
  static auto* r = new CancelRegistry(CancelPolicy{.register_empty_id = true, .release_only_own = false});
  return *r;
}

}  // namespace qova_desktop_app_lib::oauth
