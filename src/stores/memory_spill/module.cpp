/*
 * Plugs the spill store into the application: setup builds the shared state on the local data
 * folder, and both window hooks lead to clear_owner(), which ends the main page's sessions.
 */
#include "src/stores/memory_spill/commands.h"
#include "src/stores/memory_spill/store.h"

namespace qova_desktop_app_lib::memory_spill {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  auto local = QOVA_TRY(context.local_data_dir());
  context.manage(std::make_shared<MemorySpillState>(local));
  return {};
}

// The main page's sessions end when it loads another page or goes.
void on_webview_gone(qova::shell::App&, const commands::StateRegistry& states, std::string_view label) {
  if (auto* spill = states.get<MemorySpillState>()) spill->clear_owner(label);
}

// Acts on the start of a load, not its end: sessions that the new page opens afterwards carry the
// newer generation and are kept.
void on_page_load(qova::shell::App& app, const commands::StateRegistry& states, std::string_view label,
                  qova::shell::PageLoad event) {
  if (event == qova::shell::PageLoad::Started) on_webview_gone(app, states, label);
}

}  // namespace

commands::Module descriptor() {
  return {.name = "memory_spill",
          .setup = setup,
          .register_commands = register_commands,
          .on_page_load = on_page_load,
          .on_webview_gone = on_webview_gone};
}

}  // namespace qova_desktop_app_lib::memory_spill
