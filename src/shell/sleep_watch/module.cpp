#include "src/shell/sleep_watch/sleep_watch.h"

namespace qova_desktop_app_lib::sleep_watch {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  const auto* probe = context.app().state<CaptureProbe>();
  spawn(context.app(), probe ? probe->is_capturing : IsCapturing());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "sleep_watch", .setup = setup}; }

}  // namespace qova_desktop_app_lib::sleep_watch
