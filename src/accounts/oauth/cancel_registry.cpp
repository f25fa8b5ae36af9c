/*
 * Ends the wait of a running attempt by its id. The registry's map holds an Entry, the attempt's
 * wait holds a CancelReceiver, and both share one Signal, whose token is cancelled to end the
 * wait. An Entry leaves the map through a cancel, a newer registration under its id or a slot's
 * release, and its signal is completed in each case. Entries are taken out under the book's mutex
 * but completed after it is freed, so a signal's mutex is never locked while the book's is held.
 */
#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::oauth {

namespace cancel_registry {
struct Signal {
  std::mutex mutex;
  bool receiver_alive = true;
  qova::rt::CancelToken token;
};

// The sending half: completes the receiver when sent or discarded (its
// destruction discards it).
struct Entry {
  std::uint64_t serial;
  std::shared_ptr<Signal> signal;

  ~Entry() { discard(); }
  // True when a receiver was listening.
  bool send() {
    if (!signal) return false;
    auto s = std::move(signal);
    bool listening;
    {
      // Read before the token is cancelled: a woken receiver may close at once, and the result
      // would then say that nobody had listened.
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

struct Book {
  explicit Book(CancelPolicy p) : policy(p) {}
  // Removes the entry of a slot's release as the policy says.
  void release(const std::string& id, std::uint64_t serial) {
    // Declared before `lock`, so it is destroyed after it: locals go in reverse order of
    // declaration.
    std::shared_ptr<Entry> removed;  // discarded outside the lock
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    // With an id registered twice, as serials 1 and 2, the slot with serial 1 finds serial 2 here.
    // Under release_only_own it leaves that entry alone; otherwise it removes it and so ends the
    // newer wait.
    if (policy.release_only_own && it->second->serial != serial) return;
    removed = std::move(it->second);
    entries.erase(it);
  }

  const CancelPolicy policy;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  std::uint64_t next_serial = 1;
};

}  // namespace cancel_registry

using cancel_registry::Book;
using cancel_registry::Entry;
using cancel_registry::Signal;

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
  // The local keeps the signal alive until the lock is released; otherwise the mutex could be
  // destroyed while still locked.
  auto s = std::move(signal_);
  std::lock_guard lock(s->mutex);
  s->receiver_alive = false;
}

// ---- slot

CancelSlot& CancelSlot::operator=(CancelSlot&& other) noexcept {
  if (this != &other) {
    release();
    // Emptying other.book_ keeps the moved-from slot from releasing the same entry when it is
    // destroyed.
    book_ = std::exchange(other.book_, {});
    id_ = std::move(other.id_);
    serial_ = other.serial_;
  }
  return *this;
}

CancelSlot::~CancelSlot() { release(); }

void CancelSlot::release() {
  if (auto book = std::exchange(book_, {}).lock()) book->release(id_, serial_);
}

// ---- registry

CancelRegistry::CancelRegistry(CancelPolicy policy) : book_(std::make_shared<Book>(policy)) {}

// Drops the book; entries still in it are destroyed with it, which cancels their waits.
CancelRegistry::~CancelRegistry() = default;

std::optional<std::pair<CancelSlot, CancelReceiver>> CancelRegistry::register_attempt(
    const std::optional<std::string>& attempt_id) {
  if (!attempt_id || (attempt_id->empty() && !book_->policy.register_empty_id)) return std::nullopt;
  auto signal = std::make_shared<Signal>();
  std::shared_ptr<Entry> older;  // discarded outside the lock: ends the older wait
  std::uint64_t serial;
  {
    std::lock_guard lock(book_->mutex);
    serial = book_->next_serial++;
    auto entry = std::make_shared<Entry>();
    entry->serial = serial;
    entry->signal = signal;
    auto it = book_->entries.find(*attempt_id);
    if (it != book_->entries.end()) {
      older = std::exchange(it->second, std::move(entry));
    } else {
      book_->entries.emplace(*attempt_id, std::move(entry));
    }
  }
  // The new entry is already stored, so when the older attempt wakes and releases its slot, the
  // serials differ and a release_only_own registry keeps the new entry.
  older.reset();
  return std::make_pair(CancelSlot(book_, *attempt_id, serial), CancelReceiver(std::move(signal)));
}

bool CancelRegistry::cancel(std::string_view attempt_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(book_->mutex);
    auto it = book_->entries.find(attempt_id);
    if (it == book_->entries.end()) return false;
    // Taken out of the map, so a second cancel under the same id returns false unless the id has
    // been registered again.
    entry = std::move(it->second);
    book_->entries.erase(it);
  }
  return entry->send();
}

std::size_t CancelRegistry::registered_count() const {
  std::lock_guard lock(book_->mutex);
  return book_->entries.size();
}

// ---- the process-wide registries

CancelRegistry& sign_in_cancels() {
  static CancelRegistry r(CancelPolicy{.register_empty_id = false, .release_only_own = true});
  return r;
}

CancelRegistry& connect_cancels() {
  static CancelRegistry r(CancelPolicy{.register_empty_id = true, .release_only_own = false});
  return r;
}

}  // namespace qova_desktop_app_lib::oauth
