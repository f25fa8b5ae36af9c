/*
 * Gives callers exclusive use of sets of paths by comparing normalized strings under one mutex.
 * lock() queues a ticket, sleeps until free_for() finds no overlap with held names or earlier
 * waiters, then adds its names to the held list. Destroying the returned Held takes them out and
 * wakes the waiters, so the PathLocks must outlive it.
 */
#include "src/files/path_locks.h"

#include <algorithm>

namespace qova_desktop_app_lib::files {
namespace {

// `a` is `b` or a component-wise ancestor of it ("/" of everything).
bool covers(const std::string& a, const std::string& b) {
  if (!b.starts_with(a)) return false;
  // /q/E covers /q/E/f, where '/' follows the prefix, but not /q/Ex.
  return b.size() == a.size() || a.ends_with('/') || b[a.size()] == '/';
}

bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (covers(x, y) || covers(y, x)) return true;
  return false;
}

}  // namespace

bool PathLocks::free_for(const std::vector<std::string>& names, std::uint64_t ticket) const {
  if (overlap(held_, names)) return false;
  // With /q/E/f held and ticket 0 waiting for /q/E, ticket 1 for /q/E/g waits too.
  for (const auto& w : waiting_)
    if (w.ticket < ticket && overlap(*w.names, names)) return false;
  return true;
}

PathLocks::Held PathLocks::lock(const std::vector<Path>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) {
    const auto parts = components(p.native());
    names.push_back(join_components(parts, parts.size()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back({ticket, &names});
    released_.wait(lock, [&] { return free_for(names, ticket); });
    // The entry points at this call's local names, so it must go before they are moved into Held.
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
    held_.insert(held_.end(), names.begin(), names.end());
  }
  // A later waiter that only this one kept back may go now.
  released_.notify_all();
  return Held(this, std::move(names));
}

PathLocks::Held::~Held() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    for (const auto& n : paths_)
      if (auto it = std::find(owner_->held_.begin(), owner_->held_.end(), n); it != owner_->held_.end())
        owner_->held_.erase(it);
  }
  owner_->released_.notify_all();
}

}  // namespace qova_desktop_app_lib::files
