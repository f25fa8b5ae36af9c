/*
 * Removes entries from the resource table by id or by owner and ties both to the shell: a page
 * command closes one id, while a new page load or a destroyed window drops what its label owns.
 * Items are moved out under the mutex and released after it is unlocked.
 */
#include "platform/shell/plugins/resources.h"

#include <vector>

#include "platform/shell/plugin_rows.h"

namespace qova::shell::plugins {

bool Resources::close(std::uint64_t rid, const std::string& owner) {
  std::shared_ptr<void> dropped;  // released outside the lock
  std::lock_guard g(mu_);
  auto it = items_.find(rid);
  if (it == items_.end() || it->second.owner != owner) return false;
  dropped = std::move(it->second.item);
  items_.erase(it);
  return true;
}

void Resources::drop_owner(const std::string& owner) {
  // Declared before the guard and so destroyed after the unlock: an item's destructor may be slow
  // or come back to this table, whose mutex is not recursive.
  std::vector<std::shared_ptr<void>> dropped;
  std::lock_guard g(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.owner == owner) {
      dropped.push_back(std::move(it->second.item));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Resources::size() const {
  std::lock_guard g(mu_);
  return items_.size();
}

Resources& install_resources(App& app) {
  if (auto* existing = app.state<Resources>()) return *existing;
  auto table = std::make_shared<Resources>();
  app.manage<Resources>(table);
  Resources* r = table.get();
  app.register_plugin_command("resources", "close", row_handler([r](PluginCall& call) -> Answer {
                                auto rid = QOVA_TRY(call.arg<std::int64_t>("rid"));
                                // The sign is checked before the cast, which would turn -1 into
                                // the largest id. An unknown id and another webview's id get the
                                // same answer.
                                if (rid <= 0 || !r->close(static_cast<std::uint64_t>(rid), call.label))
                                  return base::fail("The resource id is invalid.");
                                return Json(nullptr);
                              }));
  app.on_page_load([r](App&, const std::string& label, PageLoad event, const std::string&) {
    if (event == PageLoad::Started) r->drop_owner(label);
  });
  app.on_window_event([r](App&, const std::string& label, WindowEvent& ev) {
    if (ev.kind == WindowEventKind::Destroyed) r->drop_owner(label);
  });
  return *r;
}

}  // namespace qova::shell::plugins
