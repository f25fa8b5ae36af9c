#include "src/scheduler/setup.h"

#include "src/scheduler/store.h"

namespace qova_desktop_app_lib::scheduler {

void start(qova::shell::App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir) {
  (void)app;
  states.manage(Store::load(data_dir / kTaskFileName));
}

}  // namespace qova_desktop_app_lib::scheduler
