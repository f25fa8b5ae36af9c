#include "src/lib/modules.h"

#include <vector>

#include "src/accounts/auth/auth.h"
#include "src/accounts/custom_mcp/commands.h"
#include "src/accounts/integrations/commands.h"
#include "src/browser_bridge/browser/commands.h"
#include "src/diagnostics/error_tracking/telemetry.h"
#include "src/files/commands.h"
#include "src/meetings/meeting/meeting.h"
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "src/meetings/recorder/recorder.h"
#include "src/meetings/reminders/reminders.h"
#include "src/releases/release_channel/commands.h"
#include "src/scheduler/commands.h"
#include "src/shell/app_link/app_link.h"
#include "src/shell/history_nav/history_nav.h"
#include "src/shell/install_location/install_location.h"
#include "src/shell/launcher/launcher.h"
#include "src/shell/os_perms/os_perms.h"
#include "src/shell/power/power.h"
#include "src/shell/sleep_watch/sleep_watch.h"
#include "src/shell/tray/tray.h"
#include "src/stores/artefacts/artefacts.h"
#include "src/stores/memory_spill/commands.h"
#include "src/stores/view_snapshot/view_snapshot.h"

namespace qova_desktop_app_lib {

std::span<const commands::Module> modules() {
  // A module plugs in with one line, where its start-up step belongs.
  static const std::vector<commands::Module> list = {
      history_nav::descriptor(),           // history navigation
      auth::descriptor(),                  // sign-ins bring the main window forward
      power::descriptor(),                 // empty state
      release_channel::descriptor(),       // empty state
      meeting_capture::descriptor(),       // empty state
      meeting_audio_upload::descriptor(),  // waits for the capture
      files::descriptor(),                 // the data folder, or start-up stops
      memory_spill::descriptor(),          // the local data folder, or start-up stops
      scheduler::descriptor(),             // store, settings, launch at login, engine
      launcher::descriptor(),              // the start-up shortcut
      tray::descriptor(),                  // a failing tray is reported; start-up goes on
      browser::descriptor(),               // the bridge's host, the sweep of leftovers
      meeting::descriptor(),               // the meeting watcher
      sleep_watch::descriptor(),           // the sleep watcher, after the meeting watcher
      app_link::descriptor(),              // the link slots, launch links, then later ones
      // Commands only.
      os_perms::descriptor(),
      install_location::descriptor(),
      error_tracking::descriptor(),
      custom_mcp::descriptor(),
      integrations::descriptor(),
      recorder::descriptor(),
      reminders::descriptor(),
      artefacts::descriptor(),
      view_snapshot::descriptor(),
  };
  return list;
}

}  // namespace qova_desktop_app_lib
