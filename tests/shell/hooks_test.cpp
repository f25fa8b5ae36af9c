/*
 * Runs the start-up on a test harness and then plays window events into the app: requests for new
 * windows, a reopen and closes by the user. Each test begins with two windows, main, which is
 * there once run_setup has returned, and launcher, which the fixture creates. Outcomes are read
 * back from the app's own records of opened URLs, emitted events and run events. Those records add
 * up during a test, so checks made in a loop compare running totals.
 */
#include <gtest/gtest.h>

#include "shell/harness.h"
#include "src/lib/setup.h"

namespace qova_desktop_app_lib {
namespace {

using testing::Harness;

struct HookFixture : ::testing::Test {
  Harness h;
  AppConfig config = default_config();
  void SetUp() override {
    SetupEnv e;
    e.config = &config;
    e.states = h.states;
    e.data_dir = [] { return qova::base::Result<std::filesystem::path>("/tmp/qova-data"); };
    e.local_data_dir = e.data_dir;
    e.log_dir = e.data_dir;
    e.stand_ins = testing::quiet_stand_ins();
    ASSERT_TRUE(run_setup(*h.app, e));
    qova::shell::WindowConfig launcher;
    launcher.label = "launcher";
    ASSERT_TRUE(h.app->create_window(launcher));
  }
  // Counts from the start of the event list on each call, so earlier failures are counted again.
  // Every event it passes, whatever its name, must be addressed to main.
  std::size_t failures() {
    std::size_t n = 0;
    for (const auto& e : h.app->events()) {
      EXPECT_EQ(e.target, "main");
      if (e.event == "external-link-failed") {
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    }
    return n;
  }
};

TEST_F(HookFixture, NewWindowRequestsGoToTheOpenerOrAreRefused) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", true}, {"http://example.com/", true},
      {"mailto:a@example.com", true},      {"tel:+15551234", true},
      {"file:///etc/passwd", false},       {"qova://app/inbox", false},
      {"HTTPS://example.com/", false},  // the scheme must match exactly
      {"javascript:alert(1)", false},      {"about:blank", false},
  };
  // Totals expected so far: after the file URL, the fifth case, opened is 4 and refused is 1.
  std::size_t opened = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    h.app->request_new_window("main", c.url);
    c.opened ? ++opened : ++refused;
    // Fatal on a mismatch, because back() below needs a list that is not empty.
    ASSERT_EQ(h.app->opened_urls().size(), opened);
    if (c.opened) {
      EXPECT_EQ(h.app->opened_urls().back(), c.url);
    }
    EXPECT_EQ(failures(), refused);
  }
  EXPECT_EQ(h.app->window_labels(), (std::vector<std::string>{"launcher", "main"}));
}

TEST_F(HookFixture, NewWindowRequestsOfOtherWindowsAreHandledAlike) {
  h.app->request_new_window("launcher", "https://example.com/from-launcher");
  h.app->request_new_window("launcher", "file:///etc/passwd");
  EXPECT_EQ(h.app->opened_urls(), (std::vector<std::string>{"https://example.com/from-launcher"}));
  // The refusal came from launcher, yet failures() still expects the event at main.
  EXPECT_EQ(failures(), 1u);
}

TEST_F(HookFixture, AFailingOpenerEmitsExternalLinkFailedToMain) {
  h.app->fail_open_external("no handler");
  h.app->request_new_window("main", "https://example.com/");
  // This URL has an accepted scheme, so the one event counted below stems from the opener's error.
  EXPECT_TRUE(h.app->opened_urls().empty());
  EXPECT_EQ(failures(), 1u);
}

TEST_F(HookFixture, ReopenBringsTheMainWindowForward) {
  auto main = h.app->window("main");
  // Hidden and minimized first, so that the checks after reopen() have a change to show.
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(main->minimize());
  h.app->reopen();
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(*main->is_minimized());
  EXPECT_TRUE(*main->is_focused());
}

TEST_F(HookFixture, ClosingTheLastWindowEndsTheRun) {
  h.app->user_close("launcher");
  // No exit code exists while main is still open; closing one of two windows must not end the run.
  EXPECT_FALSE(h.app->exit_code());
  h.app->user_close("main");
  EXPECT_EQ(h.app->exit_code(), 0);
  EXPECT_EQ(h.app->run_events(),
            (std::vector<qova::shell::RunEvent>{qova::shell::RunEvent::ExitRequested, qova::shell::RunEvent::Exit}));
}

}  // namespace
}  // namespace qova_desktop_app_lib
