#include "src/files/path_locks.h"

#include <algorithm>

namespace qova_desktop_app_lib::files {

PathLocks::Held PathLocks::lock(const std::vector<Path>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& p : paths) names.push_back(p.lexically_normal().native());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] {
    return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return held_.contains(n); });
  });
  held_.insert(names.begin(), names.end());
  return Held(this, std::move(names));
}

PathLocks::Held::~Held() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    for (const auto& n : paths_) owner_->held_.erase(n);
  }
  owner_->released_.notify_all();
}

}  // namespace qova_desktop_app_lib::files
