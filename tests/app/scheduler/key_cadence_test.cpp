// How often the engine makes the session layer refresh when the stored
// session is expired and its refresh is refused: the engine takes the key
// once per pass and adds no back-off, so each pass is one refresh request.
#include <fstream>

#include <gtest/gtest.h>

#include "app/accounts/auth/auth_fixture.h"
#include "src/scheduler/engine.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

using namespace std::chrono_literals;

class KeyCadence : public auth::auth_test::AuthPeersFixture {};

TEST_F(KeyCadence, OneRefreshPerPassWhileATaskIsOverdue) {
  store(stored_session("user-1", "rt-refused", auth::auth_test::kNow - 10));  // expired, refresh refused
  const qova::testing::TempDir tmp("qova-sched-key");
  const std::filesystem::path dir = tmp.path();
  auto store = Store::load(dir / "scheduled-tasks.json");
  ScheduledTask t;
  t.id = "t";
  t.user_id = "user-1";
  t.schedule = Once{"2020-01-01T00:00:00Z"};
  t.next_run_at = StoredInstant::read("2020-01-01T00:00:00+00:00");
  ASSERT_TRUE(store->upsert(t));
  { std::ofstream(dir / "user.txt") << "user-1"; }
  RunnerOptions ro;
  ro.store = store;
  ro.attempt = [](const ScheduledTask&, const std::string&, const BeforeSend& before_send) {
    if (before_send && !before_send())
      return RunAttempt(std::unexpected(RunError{RunErrorKind::Transient, "not sent"}));
    return RunAttempt(RunOutput{});
  };
  EngineOptions eo;
  eo.store = store;
  eo.active_user_path = dir / "user.txt";
  eo.runner = std::make_shared<Runner>(std::move(ro));
  eo.wake = std::make_shared<SchedulerState>();
  eo.api_key = [](const qova::rt::CancelToken& token) { return auth::stored_api_key(token); };
  Engine engine(std::move(eo));

  const std::size_t before = firebase_->refresh_count();
  for (int i = 0; i < 5; ++i) engine.pass();
  EXPECT_EQ(firebase_->refresh_count() - before, 5u);
  EXPECT_EQ(store->get("t")->next_run_at, t.next_run_at);  // nothing taken without a key
  EXPECT_EQ(engine.until_next(), 1s);                      // so passes, and refreshes, come once a second
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
