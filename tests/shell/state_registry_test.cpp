#include <gtest/gtest.h>

#include <memory>

#include "platform/shell/headless/headless_app.h"
#include "src/commands/commands.h"
#include "src/lib/hooks.h"
#include "src/lib/setup.h"

namespace qova_desktop_app_lib {
namespace {

struct Clock {
  int ticks = 0;
};

TEST(StateRegistry, TheProgramsRegistryIsTheAppsOwnMap) {
  auto states = std::make_shared<commands::StateRegistry>();
  qova::shell::Builder builder;
  builder.states = states->map();
  qova::shell::headless::HeadlessApp app(std::move(builder));
  EXPECT_EQ(app.shared_states(), states->map());

  auto clock = std::make_shared<Clock>();
  manage(app, *states, clock);
  EXPECT_EQ(app.state<Clock>(), clock.get());
  EXPECT_EQ(states->get<Clock>(), clock.get());
  // What the App is given later, a command body sees through its call.
  auto later = std::make_shared<int>(7);
  app.manage<int>(later);
  commands::Call call("tick", commands::Json::object(), "main", states.get());
  EXPECT_EQ(call.state<int>("later").value(), later.get());
}

TEST(StateRegistry, ARegistryOfItsOwnIsGivenTheValueToo) {
  commands::StateRegistry alone;
  qova::shell::headless::HeadlessApp app{qova::shell::Builder{}};
  EXPECT_NE(app.shared_states(), alone.map());
  auto clock = std::make_shared<Clock>();
  manage(app, alone, clock);
  EXPECT_EQ(app.state<Clock>(), clock.get());
  EXPECT_EQ(alone.get<Clock>(), clock.get());
  // Copies view the same map, so a test may hand one out by value.
  commands::StateRegistry copy = alone;
  auto more = std::make_shared<int>(1);
  copy.manage<int>(more);
  EXPECT_EQ(alone.get<int>(), more.get());
}

TEST(StateRegistry, StateGoesWithTheApp) {
  std::weak_ptr<Clock> seen;
  {
    auto states = std::make_shared<commands::StateRegistry>();
    qova::shell::Builder builder;
    builder.states = states->map();
    // The page and window hooks hold the registry, as in the program.
    hooks::install(builder, states);
    qova::shell::headless::HeadlessApp app(std::move(builder));
    auto clock = std::make_shared<Clock>();
    seen = clock;
    manage(app, *states, std::move(clock));
    ASSERT_FALSE(seen.expired());
  }
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace qova_desktop_app_lib
