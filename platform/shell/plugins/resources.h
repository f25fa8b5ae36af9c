#pragma once
// Resources that pages hold by id ("rid"): open files of the file-system
// plugin, updates of the updater. A resource belongs to the webview that
// made it: other webviews cannot use or close it, and it is dropped when
// that webview starts loading a page again or is destroyed.
// Thread-safe; registered as managed state by install_resources().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "platform/shell/app.h"

namespace qova::shell::plugins {

class Resources {
 public:
  template <class T>
  std::uint64_t add(const std::string& owner, std::shared_ptr<T> item) {
    std::lock_guard g(mu_);
    auto rid = next_++;
    items_[rid] = Entry{owner, std::type_index(typeid(T)), std::move(item)};
    return rid;
  }
  // Null when there is no such resource of that type for `owner`.
  template <class T>
  std::shared_ptr<T> get(std::uint64_t rid, const std::string& owner) const {
    std::lock_guard g(mu_);
    auto it = items_.find(rid);
    if (it == items_.end() || it->second.owner != owner || it->second.type != std::type_index(typeid(T)))
      return nullptr;
    return std::static_pointer_cast<T>(it->second.item);
  }
  bool close(std::uint64_t rid, const std::string& owner);
  void drop_owner(const std::string& owner);
  std::size_t size() const;

 private:
  struct Entry {
    std::string owner;
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> item;
  };
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> items_;
};

// Registers the shared table (once), the page command
// "plugin:resources|close" {rid} and the clean-up hooks. Returns the table.
Resources& install_resources(App& app);

}  // namespace qova::shell::plugins
