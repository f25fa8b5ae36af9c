/*
 * Plugs the file commands into the application: descriptor() hands over the hooks, setup puts the
 * grant state and two pickers under the context's management, and both webview hooks end in the
 * same cancellation by label.
 */
#include "src/files/commands.h"
#include "src/files/dialog_pickers.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib::files {
namespace {

// The grant store, and the dialogs the grant and export commands show.
qova::base::Result<void> setup(commands::SetupContext& context) {
  // A failure here returns before anything is managed.
  auto data = QOVA_TRY(context.data_dir());
  context.manage(AppFilesState::load(data));
  context.manage(dialog_folder_picker(context.app()));
  context.manage(dialog_save_picker(context.app()));
  return {};
}

void on_page_load(qova::shell::App&, const commands::StateRegistry& states, std::string_view label,
                  qova::shell::PageLoad event) {
  // Other load events leave the label's file work running.
  if (event == qova::shell::PageLoad::Started) cancel_file_work_for_webview(states, label);
}

void on_webview_gone(qova::shell::App&, const commands::StateRegistry& states, std::string_view label) {
  cancel_file_work_for_webview(states, label);
}

}  // namespace

commands::Module descriptor() {
  return {.name = "files",
          .setup = setup,
          .register_commands = register_commands,
          .on_page_load = on_page_load,
          .on_webview_gone = on_webview_gone};
}

}  // namespace qova_desktop_app_lib::files
