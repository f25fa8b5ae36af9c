#pragma once
// Managed state looked up by type: the one registry of the program. The
// App owns it (App::manage / App::state); command bodies reach the same
// map through their call (commands::StateRegistry is a view of it).
// Registered once (the setup hook) and kept until exit. Thread-safe.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qova::shell {

class StateMap {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard g(mu_);
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  T* get() const {
    std::lock_guard g(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The same, sharing its ownership: for a holder that may outlive the map.
  template <class T>
  std::shared_ptr<T> shared() const {
    std::lock_guard g(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace qova::shell
