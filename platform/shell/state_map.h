#pragma once
// Managed state looked up by type: the one registry of the program. The
// App owns it (App::manage / App::state); command bodies reach the same
// map through their call (commands::StateRegistry is a view of it).
// Registered once (the setup hook) and kept until exit. Thread-safe.
//
// The values go in the reverse order of their registration when the map
// goes, so that a state never outlives one registered after it that may
// use it (a module's state goes before the states it was set up over).
// What a state's threads still reach is ended before that, by the modules'
// quit steps (commands::Module::stop).
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qova::shell {

class StateMap {
 public:
  StateMap() = default;
  StateMap(const StateMap&) = delete;
  StateMap& operator=(const StateMap&) = delete;
  ~StateMap() {
    // Each value goes outside the lock, already out of the map: a
    // destructor that looks another state up finds it or nothing.
    for (;;) {
      std::shared_ptr<void> last;  // goes after the lock is let go
      std::lock_guard g(mu_);
      if (order_.empty()) break;
      last = std::move(order_.back().second);
      items_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  // A second registration of a type replaces the first value (which goes
  // at once) and takes its place in the order at the end.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::shared_ptr<void> replaced;
    {
      std::lock_guard g(mu_);
      const std::type_index key(typeid(T));
      auto it = items_.find(key);
      if (it != items_.end()) {
        replaced = std::move(order_[it->second].second);
        order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(it->second));
        reindex();
      }
      items_[key] = order_.size();
      order_.emplace_back(key, std::move(value));
    }
  }
  template <class T>
  T* get() const {
    std::lock_guard g(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(order_[it->second].second.get());
  }
  // The same, sharing its ownership: for a holder that may outlive the map.
  template <class T>
  std::shared_ptr<T> shared() const {
    std::lock_guard g(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(order_[it->second].second);
  }

 private:
  void reindex() {
    items_.clear();
    for (std::size_t i = 0; i < order_.size(); ++i) items_[order_[i].first] = i;
  }

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::size_t> items_;  // index into order_
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> order_;
};

}  // namespace qova::shell
