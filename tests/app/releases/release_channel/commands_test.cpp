// The command rows: argument decoding, the answers and the progress event
// as the web client receives them, against the headless shell.
#include "src/releases/release_channel/commands.h"
#include "fixture.h"
#include "platform/shell/headless/headless_app.h"
#include "platform/shell/plugins/plugins.h"
#include "support/wait_until.h"

#include <chrono>
#include <thread>

namespace qova_desktop_app_lib::release_channel::test {
namespace {

using qova::shell::headless::HeadlessApp;

// Runs the release channel's command rows against a started headless app, so argument decoding,
// JSON answers and progress events are tested together with the fixture's release host and
// signed-in session. SetUp puts the app and the fixture's state in one registry and registers the
// rows in a table; call() looks a row up there and runs its body directly on the test's thread. A
// row's lane is therefore compared as a value, not exercised. The start-up test bypasses the table
// and runs the descriptor's setup with a registry of its own.
class CommandsTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    app_ = std::make_unique<HeadlessApp>(qova::shell::Builder{});
    ASSERT_TRUE(app_->start());
    // The registry takes a shared_ptr, but app_ stays the owner, so the deleter does nothing; a
    // normal one would delete the app twice. app_ is declared before states_ and so is destroyed
    // after it.
    states_.manage<qova::shell::App>(std::shared_ptr<qova::shell::App>(app_.get(), [](qova::shell::App*) {}));
    states_.manage<ReleaseChannelState>(state_);
    register_commands(table_);
  }

  // The name must be a registered row, because the lookup result is dereferenced straight away.
  // The registry is passed by pointer, so successive calls in a test work on the same offers.
  commands::Answer call(const std::string& name, commands::Json args) {
    commands::Call c(name, std::move(args), "launcher", &states_);
    return table_.find(name)->body(c);
  }

  std::unique_ptr<HeadlessApp> app_;
  commands::StateRegistry states_;
  commands::Table table_;
};

TEST_F(CommandsTest, CheckDownloadInstallAndDiscardFromAnyWindow) {
  for (const char* name : {"release_channel_check", "release_channel_download", "release_channel_install"})
    EXPECT_EQ(table_.find(name)->lane, commands::Lane::Async) << name;
  EXPECT_EQ(table_.find("release_channel_discard")->lane, commands::Lane::Main);

  publish(reference("0.89.0"));
  release("0.89.0");
  // A null expectedUid is accepted and means the offer is tied to no account.
  auto checked = call("release_channel_check", {{"channel", "stable"},
                                                {"runningChannel", "alpha"},
                                                {"runningReleaseId", "0.88.17"},
                                                {"expectedUid", nullptr},
                                                {"dev", false}});
  ASSERT_TRUE(checked) << checked.error().message;
  auto offer = std::get<commands::Json>(checked->value);
  ASSERT_EQ(offer["kind"], "offer");
  const std::string id = offer["offer"]["id"];

  auto downloaded = call("release_channel_download", {{"id", id}});
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_TRUE(std::get<commands::Json>(downloaded->value).is_null());
  auto events = app_->events();
  ASSERT_FALSE(events.empty());
  // The wildcard target sends progress to every window, so each payload carries the offer's id to
  // tell downloads apart.
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "*");
    EXPECT_EQ(e.event, "release-channel://download-progress");
    EXPECT_EQ(e.payload["id"], id);
    EXPECT_EQ(e.payload["total"], package_.size());
  }
  // The count is a running total, so the last event must equal the package size.
  EXPECT_EQ(events.back().payload["downloaded"], package_.size());

  auto installed = call("release_channel_install", {{"id", id}});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed_new());

  // Discarding an id that was never staged is a success with a null answer, not an error.
  auto discarded = call("release_channel_discard", {{"id", "never-staged"}});
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(std::get<commands::Json>(discarded->value).is_null());
}

// Each row spoils one argument of an otherwise usable call: an unknown channel, a channel in the
// wrong case, a missing key and a string where a boolean belongs. The message must name both the
// argument and the command.
TEST_F(CommandsTest, ArgumentsAreDecodedBeforeTheCommandRuns) {
  struct Case {
    commands::Json args;
    std::string error;
  } cases[] = {
      {{{"channel", "beta"}, {"runningChannel", "stable"}, {"runningReleaseId", "1"}, {"dev", false}},
       "invalid args `channel` for command `release_channel_check`: unknown variant `beta`, expected `stable` or "
       "`alpha`"},
      {{{"channel", "Stable"}, {"runningChannel", "stable"}, {"runningReleaseId", "1"}, {"dev", false}},
       "invalid args `channel` for command `release_channel_check`: unknown variant `Stable`, expected `stable` or "
       "`alpha`"},
      {{{"channel", "stable"}, {"runningChannel", "stable"}, {"dev", false}},
       "invalid args `runningReleaseId` for command `release_channel_check`: command release_channel_check missing "
       "required key runningReleaseId"},
      {{{"channel", "stable"}, {"runningChannel", "stable"}, {"runningReleaseId", "1"}, {"dev", "no"}},
       "invalid args `dev` for command `release_channel_check`: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto got = call("release_channel_check", c.args);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error().message, c.error);
  }
  // No request reached the host, so the refusal came before the check did any network work.
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(CommandsTest, StartUpRemovesWhatAKilledInstallLeftBesideTheBundle) {
  auto left = install_dir_.parent_path() / ".Qova.app.update-Xy12Z9";
  qova_plugin_tests::write_text(left / "t/Qova.app/Contents/MacOS/qova-desktop-app", std::string(1 << 20, 'x'));
  qova_plugin_tests::write_text(install_dir_.parent_path() / "notes.txt", "mine");
  // These defaults carry the test's install folder and are managed on the app before setup runs,
  // since the leftover lies beside that folder.
  qova::shell::plugins::UpdaterDefaults defaults;
  defaults.config = settings(install_dir_).updater;
  app_->manage(std::make_shared<qova::shell::plugins::UpdaterDefaults>(defaults));
  commands::StateRegistry states;
  auto no_dir = []() -> Result<fs::path> { return fs::path("/nonexistent"); };
  commands::SetupContext context(*app_, states, no_dir, no_dir);
  ASSERT_TRUE(descriptor().setup(context));
  // The removal runs in the background; a generous bound for a loaded
  // machine under the sanitizers.
  qova::testing::wait_until([&] { return !fs::exists(left); }, std::chrono::seconds(30));
  // The wait's own result is not used; this line decides whether the removal happened in time.
  EXPECT_FALSE(fs::exists(left));
  // Only the leftover may go: the installed bundle and an unrelated neighbour keep their contents.
  EXPECT_EQ(qova_plugin_tests::read_file(install_dir_ / "Contents/MacOS/qova-desktop-app"), "old");
  EXPECT_EQ(qova_plugin_tests::read_file(install_dir_.parent_path() / "notes.txt"), "mine");
}

}  // namespace
}  // namespace qova_desktop_app_lib::release_channel::test
