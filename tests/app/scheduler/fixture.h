/*
 * Builds a store, runner, engine, settings and command table around one temporary directory and
 * one local HTTPS peer, so a test can drive the scheduler through commands or through the engine
 * itself. The commands, the engine and the helpers share the same store object, so a change made
 * by one is seen by the others. Callbacks from the runner and engine land in recording members,
 * which tests read back as copies taken under a lock. Set-up starts the peer first because the
 * runner's client and origins come from it; tear-down writes pending outcomes, then drops the
 * owners, and stops the peer last.
 */
#pragma once
// A scheduler wired as start-up wires it, against a fake chat-stream API
// on loopback HTTPS, with recorded events, retry pauses and API keys.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "peers/peer_server.h"
#include "src/scheduler/commands.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/settings.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::scheduler::testing {

namespace base = qova::base;
namespace fs = std::filesystem;
using qova::peers::CannedResponse;
using qova::peers::PeerServer;

using qova::testing::read_file;

// Gives the time d before now as text, so ago(60s) is one minute in the past; with set_next_run it
// makes a task overdue without waiting.
inline std::string ago(std::chrono::seconds d) { return time_text(base::now().plus(-d)); }

class SchedulerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = PeerServer::start().value();
    peer_->set_default(CannedResponse::text(200, ""));
    store_ = Store::load(dir_ / "scheduled-tasks.json");
    wake_ = std::make_shared<SchedulerState>();

    RunnerOptions ro;
    ro.store = store_;
    // The callbacks here and in the engine options capture this, so the fixture has to outlive
    // whatever may still call them.
    ro.emit = [this](std::string_view e, const ordered_json& p) { record_event(e, p); };
    ro.client = qova::net::HttpClient::create(peer_->client_options()).value();
    ro.origins = ApiOrigins{peer_->origin(), peer_->origin() + "/dev"};
    ro.local_zone = "Europe/Berlin";
    // Records the pause and returns at once, so retries take no real time and a test can check the
    // requested lengths in sleeps_.
    ro.sleep = [this](std::chrono::seconds s) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(s);
    };
    ro.api_key = [this] { return api_key(); };
    ro.report_error = [this](const std::string& m) { record_report(m); };
    runner_ = std::make_shared<Runner>(std::move(ro));

    settings_ = SettingsState::load(dir_ / kSettingsFileName, [this](bool on) { launch_calls_.push_back(on); });
    user_ = std::make_shared<ActiveUserPath>(ActiveUserPath{dir_ / kActiveUserFileName});

    EngineOptions eo;
    eo.store = store_;
    // set_user writes to this same path, which is how a test changes the active user for the
    // engine.
    eo.active_user_path = user_->path;
    eo.runner = runner_;
    eo.wake = wake_;
    eo.emit = [this](std::string_view e, const ordered_json& p) { record_event(e, p); };
    eo.api_key = [this](const qova::rt::CancelToken&) { return api_key(); };
    eo.report_error = [this](const std::string& m) { record_report(m); };
    engine_ = std::make_unique<Engine>(std::move(eo));

    states_.manage(store_);
    states_.manage(wake_);
    states_.manage(runner_);
    states_.manage(settings_);
    states_.manage(user_);
    register_commands(table_);
  }

  void TearDown() override {
    // Outcomes still on their way to the file send their events now, while
    // what they are sent to is here.
    (void)store_->persist();
    // Drop the HTTP client first, so its idle connections close before the peer stops.
    states_ = commands::StateRegistry{};
    // The runner is held by states_, the engine's options and runner_, so all three have to let go
    // before the fixture's hold on the HTTP client ends.
    engine_.reset();
    runner_.reset();
    peer_->stop();
  }

  // Serves both the runner and the engine, so key_calls_ counts their requests together. The count
  // rises before the key is checked, so a signed-out request counts too.
  Result<std::string> api_key() {
    ++key_calls_;
    std::lock_guard lock(mutex_);
    if (!key_) return base::fail("You are not signed in.");
    return *key_;
  }

  void record_report(const std::string& m) {
    std::lock_guard lock(mutex_);
    reports_.push_back(m);
  }
  // Returns a copy, so a caller can walk it while other threads go on adding reports.
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits (generously) until `n` error reports came.
  std::vector<std::string> wait_for_reports(std::size_t n) {
    // Each poll takes the lock only inside reports(). On a timeout the shorter list comes back, so
    // the caller must check its size.
    qova::testing::wait_until([&] { return reports().size() >= n; }, std::chrono::seconds(20));
    return reports();
  }

  // The name is copied into a string because the view may not outlive the call. Runner and engine
  // events share one list, in order of arrival.
  void record_event(std::string_view e, const ordered_json& p) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(e), p);
  }
  std::vector<std::pair<std::string, ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& [n, p] : events()) names.push_back(n);
    return names;
  }

  // Runs the command's body directly with the registered states, without a window or page. Each
  // call builds its own Call object.
  commands::Answer call(const std::string& name, commands::Json args = commands::Json::object()) {
    const commands::Command* row = table_.find(name);
    EXPECT_NE(row, nullptr) << name;
    commands::Call c(name, std::move(args), "main", &states_);
    return row->body(c);
  }
  // An answer holds either ready JSON text or a JSON value; text is parsed here so tests see one
  // form. A refused command marks the test failed but does not stop it, and yields JSON null.
  commands::Json ok(const std::string& name, commands::Json args = commands::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error().message);
    if (!a) return nullptr;
    if (auto* text = std::get_if<commands::JsonText>(&a->value)) return commands::Json::parse(text->joined());
    return std::get<commands::Json>(a->value);
  }
  // The answer's JSON text, as the page gets it.
  std::string ok_text(const std::string& name) {
    auto a = call(name);
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error().message);
    if (!a) return {};
    // Text is passed on unparsed, so key order and spacing stay as the command wrote them.
    if (auto* text = std::get_if<commands::JsonText>(&a->value)) return text->joined();
    return qova::base::dump(std::get<commands::Json>(a->value));
  }
  // An unexpected success comes back as "(accepted)", so a comparison with the expected message
  // fails and shows why.
  std::string refusal(const std::string& name, commands::Json args) {
    auto a = call(name, std::move(args));
    return a ? "(accepted)" : a.error().message;
  }

  static commands::Json input(commands::Json schedule, std::string org = "org", std::string user = "u1") {
    return {{"title", "Daily digest"}, {"prompt", "Summarise my inbox"}, {"agentId", "agent 1"}, {"orgId", org},
            {"userId", user},          {"schedule", schedule},           {"source", "chat"},     {"devMode", false},
            {"location", "x"}};
  }
  static commands::Json once(const std::string& at) { return {{"kind", "once"}, {"runAt", at}}; }
  static commands::Json daily(const std::string& at_time = "09:00") {
    return {{"kind", "recurring"}, {"rule", {{"freq", "daily"}, {"atTime", at_time}, {"tz", "UTC"}}}};
  }
  // every(15) gives an interval rule with everyMinutes 15 in UTC, ready to pass to input() or
  // create().
  static commands::Json every(unsigned minutes) {
    return {{"kind", "recurring"}, {"rule", {{"freq", "interval"}, {"everyMinutes", minutes}, {"tz", "UTC"}}}};
  }

  // Returns the new task's id, or an empty string when the command was refused, since ok() then
  // gives null.
  std::string create(commands::Json schedule, std::string user = "u1") {
    auto t = ok("task_create", {{"input", input(std::move(schedule), "org", std::move(user))}});
    return t.is_object() ? t["id"].get<std::string>() : "";
  }
  // Patches the store directly, past the commands, so a test can set times in the past. A failed
  // ASSERT_TRUE leaves only this helper; the test itself carries on.
  void set_next_run(const std::string& id, std::string at) {
    ASSERT_TRUE(store_->patch(id, [&](ScheduledTask& t) { t.next_run_at = StoredInstant::read(at); }));
  }
  void set_user(const char* id) { write_active_user(user_->path, std::string(id)); }

  // Waits (generously) until the task has an outcome, and it went to the
  // file (the write after it is done, so its events are out).
  std::optional<ScheduledTask> wait_for_outcome(const std::string& id) {
    std::optional<ScheduledTask> t;
    // Having a last_run is not enough: the id must also have left the in-flight set. A task that
    // already ran and is idle satisfies this at once, so clear or compare the old outcome when
    // waiting for a second run.
    const bool done = qova::testing::wait_until(
        [&] {
          t = store_->get(id);
          return t && t->last_run && runner_->in_flight()->count(id) == 0;
        },
        std::chrono::seconds(20));
    if (done) (void)store_->persist();
    return t;
  }

  // Declared first and so destroyed last, after the store and settings that use files under it;
  // dir_ also needs it built first.
  qova::testing::TempDir tmp_{"qova-sched"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<PeerServer> peer_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SchedulerState> wake_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<ActiveUserPath> user_;
  std::unique_ptr<Engine> engine_;
  commands::StateRegistry states_;
  commands::Table table_;

  // Guards key_, events_, sleeps_ and reports_, which callbacks may touch from other threads.
  // These members are destroyed before engine_ and runner_, which is why TearDown resets those two
  // explicitly.
  std::mutex mutex_;
  // Starts signed in; resetting it makes api_key() answer with the signed-out error.
  std::optional<std::string> key_ = "key-1";
  std::atomic<int> key_calls_{0};
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<std::string> reports_;
  std::vector<bool> launch_calls_;
};

}  // namespace qova_desktop_app_lib::scheduler::testing
