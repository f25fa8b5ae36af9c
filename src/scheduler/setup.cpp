#include "src/scheduler/setup.h"

#include "platform/base/log.h"
#include "platform/net/endpoints.h"
#include "platform/rt/service_thread.h"
#include "platform/shell/plugins/autostart.h"
#include "src/accounts/auth/session_access.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/scheduler/settings.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

// The loop and the runner, ended by the scheduler's quit step while the
// App is whole: the loop is joined (a pass in progress is let finish
// first), then no run starts any more and the task file is brought up to
// date with what the runs left. Events go through the App's gate, so a run
// whose request is still out when the App goes emits nothing.
struct EngineStop {
  std::mutex mutex;
  rt::ServiceThread loop;
  std::shared_ptr<Runner> runner;
  void stop() {
    std::lock_guard lock(mutex);
    if (!runner) return;
    loop.stop_and_join();
    runner->quit();
    runner.reset();
  }
  ~EngineStop() { stop(); }
};

void report_error(const std::string& message) {
  error_tracking::capture_message(message, error_tracking::Level::Error);
}

}  // namespace

std::shared_ptr<Store> open_task_store(const std::filesystem::path& data_dir) {
  auto store = Store::load(data_dir / kTaskFileName);
  if (auto recorded = store->record_interrupted_runs(base::now()); !recorded)
    qova::log::error("qova_desktop_app_lib::scheduler", "the interrupted runs were not recorded: {}",
                     recorded.error().message);
  return store;
}

Result<Started> start_engine(qova::shell::App& app, std::shared_ptr<Store> store,
                             std::filesystem::path active_user_path) {
  Started started;
  started.wake = std::make_shared<SchedulerState>();
  net::ClientOptions client_options;
  client_options.timeout = kRunRequestLimit;
  auto client = net::HttpClient::create(client_options);
  if (!client) return base::fail("failed to build HTTP client");
  auto emit = [gate = app.gate()](std::string_view event, const ordered_json& payload) {
    gate->with([&](qova::shell::App& live) { (void)live.emit(event, payload); });
  };
  auto key = [] { return auth::stored_api_key(); };
  const auto& endpoints = net::endpoints();
  RunnerOptions runner;
  runner.store = store;
  runner.emit = emit;
  runner.client = *client;
  runner.origins = ApiOrigins{endpoints.api_base, endpoints.dev_api_base};
  runner.api_key = key;
  runner.report_error = report_error;
  started.runner = std::make_shared<Runner>(std::move(runner));

  EngineOptions options;
  options.store = std::move(store);
  options.active_user_path = std::move(active_user_path);
  options.runner = started.runner;
  options.wake = started.wake;
  options.emit = emit;
  options.api_key = [](const rt::CancelToken& token) { return auth::stored_api_key(token); };
  options.report_error = report_error;
  auto loop = QOVA_TRY(rt::ServiceThread::start(
      "qova-scheduler", [engine = std::make_shared<Engine>(std::move(options))](const rt::CancelToken& stop) {
        engine->run_loop(stop);
      }));
  auto stopper = std::make_shared<EngineStop>();
  stopper->loop = std::move(loop);
  stopper->runner = started.runner;
  app.manage(std::move(stopper));
  return started;
}

void stop_engine(qova::shell::App& app) {
  if (auto* stopper = app.state<EngineStop>()) stopper->stop();
}

Result<void> start(qova::shell::App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir) {
  auto store = open_task_store(data_dir);
  states.manage(store);

  LaunchAtLoginFn launch_at_login;
  if (auto* entry = app.state<qova::shell::plugins::autostart::LaunchAtLogin>())
    launch_at_login = [entry](bool enable) { (void)(enable ? entry->enable() : entry->disable()); };
  auto settings = SettingsState::load(data_dir / kSettingsFileName, std::move(launch_at_login));
  settings->apply_launch_at_login();
  states.manage(settings);
  auto user_path = std::make_shared<ActiveUserPath>(ActiveUserPath{data_dir / kActiveUserFileName});
  states.manage(user_path);

  auto started = QOVA_TRY(start_engine(app, store, user_path->path));
  states.manage(started.wake);
  states.manage(started.runner);
  return {};
}

}  // namespace qova_desktop_app_lib::scheduler
