// A webview's calls are cancelled when it reloads: the token the dispatcher
// gives each call reaches the file walk.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/files/support.h"
#include "shell/harness.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;
using testing::Harness;
namespace files_testing = files::testing;

TEST(CallCancel, ReloadingTheMainPageCancelsARunningSearch) {
  files_testing::TempDir tmp;
  const auto root = tmp / "tree";
  // A tree at the search's entry limit: far more than a walk finishes in
  // the moment between the call and the reload.
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 500; ++f)
      files_testing::touch(root / ("d" + std::to_string(d)) / ("file-" + std::to_string(f) + ".txt"));
  files_testing::write_grant_file(
      tmp / "data/app-file-grants.v1.json",
      Json::array({files_testing::grant_entry("00000000-0000-4000-8000-0000000000b1", root.native(), false)}));

  Harness h;
  h.states->manage<files::AppFilesState>(files::AppFilesState::load(tmp / "data"));
  const Json search{{"command", "files_search"}, {"payload", {{"path", root.native()}, {"query", "needle"}}}};

  auto running = h.app->invoke("main", "app_files_execute", search);
  const auto reloaded_at = std::chrono::steady_clock::now();
  h.app->load_page("main", qova::shell::PageLoad::Started, "qova-app://localhost/index.html");
  ASSERT_TRUE(h.app->run_until([&] { return running->done; }, std::chrono::seconds(30)));
  const auto latency = std::chrono::steady_clock::now() - reloaded_at;
  ASSERT_TRUE(running->ok) << running->error;
  EXPECT_EQ(running->value["success"], false);
  EXPECT_EQ(running->value["error"], "FILE_COMMAND_CANCELLED");
  EXPECT_EQ(running->value["message"], "The local file command was cancelled.");
  // The walk stops at its next check (bench/ measures how soon); this
  // bound only catches a walk that ran to its end.
  EXPECT_LT(latency, std::chrono::seconds(5));

  // The reloaded page's own calls run with a fresh token.
  auto again = h.call("main", "app_files_execute", search);
  ASSERT_TRUE(again->ok) << again->error;
  EXPECT_EQ(again->value["success"], true) << again->value.dump();

  // Another webview's reload leaves main's calls alone.
  auto other = h.app->invoke("main", "app_files_execute", search);
  h.app->load_page("launcher", qova::shell::PageLoad::Started, "qova-app://localhost/launcher.html");
  ASSERT_TRUE(h.app->run_until([&] { return other->done; }, std::chrono::seconds(30)));
  EXPECT_EQ(other->value["success"], true) << other->value.dump();
}

TEST(CallCancel, BlockingRowsRunOffTheMainThreadAndDestroyingTheWebviewCancels) {
  Harness h([](commands::Table& t) {
    t.add({"test_blocking_wait", Lane::Blocking, [](const Call& c) -> Answer {
             auto app = c.state<qova::shell::App>("app");
             if (!app) return std::unexpected(app.error());
             const bool on_main = (*app)->on_main_thread();
             // Waits for the webview to go (the test's bound: 30 s).
             bool cancelled = !c.cancel_token().sleep_for(std::chrono::seconds(30));
             return Json{{"onMain", on_main}, {"cancelled", cancelled}};
           }});
  });
  auto waiting = h.app->invoke("main", "test_blocking_wait", Json::object());
  qova::shell::WindowEvent destroyed{qova::shell::WindowEventKind::Destroyed};
  h.app->fire_window_event("main", destroyed);
  ASSERT_TRUE(h.app->run_until([&] { return waiting->done; }, std::chrono::seconds(40)));
  ASSERT_TRUE(waiting->ok) << waiting->error;
  EXPECT_EQ(waiting->value, (Json{{"onMain", false}, {"cancelled", true}}));
}

}  // namespace
}  // namespace qova_desktop_app_lib
