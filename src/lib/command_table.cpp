#include "src/lib/command_table.h"

#include "src/shell/app_link/app_link.h"
#include "src/stores/artefacts/artefacts.h"
#include "src/accounts/auth/stored_identity_commands.h"
#include "src/browser_bridge/browser/commands.h"
#include "src/accounts/custom_mcp/commands.h"
#include "src/diagnostics/error_tracking/telemetry.h"
#include "src/files/commands.h"
#include "src/shell/install_location/install_location.h"
#include "src/accounts/integrations/commands.h"
#include "src/shell/launcher/launcher.h"
#include "src/lib/e2e_commands.h"
#include "src/meetings/meeting/meeting.h"
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "src/stores/memory_spill/commands.h"
#include "src/shell/os_perms/os_perms.h"
#include "src/shell/power/power.h"
#include "src/meetings/recorder/recorder.h"
#include "src/releases/release_channel/commands.h"
#include "src/meetings/reminders/reminders.h"
#include "src/scheduler/commands.h"
#include "src/shell/tray/tray.h"
#include "src/stores/view_snapshot/view_snapshot.h"

namespace qova_desktop_app_lib {

void register_shell_commands(commands::Table& table) {
  table.add({"greet", commands::Runs::Sync, [](const commands::Call& call) -> commands::Answer {
               auto name = QOVA_TRY(call.arg<std::string>("name"));
               return commands::Json("Hello, " + name + "! Qova says hi.");
             }});
  // The web client chooses its behaviour by this name; the product's
  // behaviour on every platform is the one it has on macOS.
  table.add({"get_platform", commands::Runs::Sync,
             [](const commands::Call&) -> commands::Answer { return commands::Json("macos"); }});
}

std::shared_ptr<commands::Table> build_command_table() {
  auto table = std::make_shared<commands::Table>();
  auto add = [&](void (*reg)(commands::Table&)) { reg(*table); };
  // In the order of the command table.
  add(register_shell_commands);
  add(app_link::register_commands);
  add(os_perms::register_commands);
  add(launcher::register_commands);
  add(install_location::register_commands);
  add(tray::register_commands);
  add(power::register_commands);
  add(error_tracking::register_commands);
  add(custom_mcp::register_commands);
  add(integrations::register_commands);
  add(auth::register_commands);  // with the browser sign-ins as they land
  add(files::register_commands);
  add(scheduler::register_commands);
  add(meeting::register_commands);
  add(recorder::register_commands);
  add(reminders::register_commands);
  add(meeting_capture::register_commands);
  add(meeting_audio_upload::register_commands);
  add(browser::register_commands);
  add(memory_spill::register_commands);
  add(artefacts::register_commands);
  add(view_snapshot::register_commands);
  add(release_channel::register_commands);
  register_e2e_commands(*table);
  return table;
}

}  // namespace qova_desktop_app_lib
