#include "src/integrations/cancel_slots.h"

#include <map>
#include <mutex>

namespace qova_desktop_app_lib::integrations {

namespace cancel_slots {

struct Signal {
  std::mutex mutex;
  bool receiver_alive = true;
  qova::rt::CancelToken token;
};

namespace {

// The sending half: completes the receiver when fired or dropped.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Signal> s) : signal_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender() { drop(); }

  // True when a receiver was listening.
  bool fire() {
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
  void drop() {
    if (!signal_) return;
    auto s = std::move(signal_);
    s->token.cancel();
  }

 private:
  std::shared_ptr<Signal> signal_;
};

struct Slots {
  std::mutex mutex;
  std::map<std::string, Sender, std::less<>> entries;
};

// SLOTS: created on first use, kept for the whole process.
Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

std::size_t registered_count() {
  auto& s = slots();
  std::lock_guard lock(s.mutex);
  return s.entries.size();
}

}  // namespace cancel_slots

using cancel_slots::Sender;
using cancel_slots::Signal;
using cancel_slots::slots;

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
    id_ = std::exchange(other.id_, std::nullopt);
  }
  return *this;
}

CancelSlot::~CancelSlot() { release(); }

void CancelSlot::release() {
  if (!id_) return;
  const std::string id = std::move(*id_);
  id_.reset();
  std::optional<Sender> removed;  // dropped outside the lock
  auto& s = slots();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(id);
    if (it != s.entries.end()) {
      removed.emplace(std::move(it->second));
      s.entries.erase(it);
    }
  }
}

// ---- registry

std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(const std::optional<std::string>& attempt_id) {
  if (!attempt_id) return std::nullopt;
  auto signal = std::make_shared<Signal>();
  std::optional<Sender> older;  // dropped outside the lock: ends the older wait
  auto& s = slots();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(*attempt_id);
    if (it != s.entries.end()) {
      older.emplace(std::move(it->second));
      it->second = Sender(signal);
    } else {
      s.entries.emplace(*attempt_id, Sender(signal));
    }
  }
  older.reset();
  return std::make_pair(CancelSlot(*attempt_id), CancelReceiver(std::move(signal)));
}

bool cancel_connect(std::string_view attempt_id) {
  std::optional<Sender> entry;
  auto& s = slots();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(attempt_id);
    if (it == s.entries.end()) return false;
    entry.emplace(std::move(it->second));
    s.entries.erase(it);
  }
  return entry->fire();
}

}  // namespace qova_desktop_app_lib::integrations
