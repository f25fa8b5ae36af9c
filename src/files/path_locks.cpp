#include "src/files/path_locks.h"

#include <algorithm>

namespace qova_desktop_app_lib::files {
namespace {

// `a` is `b` or a component-wise ancestor of it ("/" of everything).
bool covers(const std::string& a, const std::string& b) {
  if (!b.starts_with(a)) return false;
  return b.size() == a.size() || a.ends_with('/') || b[a.size()] == '/';
}

}  // namespace

bool PathLocks::overlaps_held(const std::vector<std::string>& names) const {
  for (const auto& h : held_)
    for (const auto& n : names)
      if (covers(h, n) || covers(n, h)) return true;
  return false;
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
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !overlaps_held(names); });
  held_.insert(held_.end(), names.begin(), names.end());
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
