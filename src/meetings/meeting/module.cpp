#include "src/meetings/meeting/meeting.h"

namespace qova_desktop_app_lib::meeting {
namespace {

// The running watcher, kept as managed state until the quit step.
struct RunningWatcher {
  std::unique_ptr<Watcher> watcher;
};

// The detection switch is managed whether or not the watcher runs.
qova::base::Result<void> setup(commands::SetupContext& context) {
  auto detection = std::make_shared<DetectionSwitch>();
  context.manage(detection);
  if (auto stand_in = context.stand_in<WatcherStart>()) {
    if (stand_in->start) stand_in->start(context.app());
  } else if (auto watcher = start_watcher(context.app(), std::move(detection))) {
    context.manage(std::make_shared<RunningWatcher>(RunningWatcher{std::move(watcher)}));
  }
  return {};
}

// The watcher's thread polls and emits through the App: it is joined
// before the App goes.
void stop(qova::shell::App&, const commands::StateRegistry& states) {
  if (auto* running = states.get<RunningWatcher>()) running->watcher.reset();
}

}  // namespace

commands::Module descriptor() {
  return {.name = "meeting", .setup = setup, .register_commands = register_commands, .stop = stop};
}

}  // namespace qova_desktop_app_lib::meeting
