#include "src/shell/sleep_watch/sleep_watch.h"

namespace qova_desktop_app_lib::sleep_watch {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  const auto* probe = context.app().state<CaptureProbe>();
  if (auto watcher = spawn(context.app(), probe ? probe->is_capturing : IsCapturing()))
    context.manage(std::move(watcher));
  return {};
}

// The watcher's thread emits through the App: it ends before the App goes.
void stop(qova::shell::App&, const commands::StateRegistry& states) {
  if (auto* watcher = states.get<Watcher>()) watcher->stop();
}

}  // namespace

commands::Module descriptor() { return {.name = "sleep_watch", .setup = setup, .stop = stop}; }

}  // namespace qova_desktop_app_lib::sleep_watch
