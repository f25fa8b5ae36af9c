// The dialog commands through the bridge with the scripted dialogs, and the
// blocking helper for worker threads.
#include <gtest/gtest.h>

#include "platform/rt/pool.h"
#include "platform/shell/plugins/dialogs_scripted.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

using namespace qova::shell::plugins::dialogs;

// Drives the open, save and message commands from a page, and the blocking folder picker from a
// worker thread, without showing a window. Each test first queues an answer on the scripted
// dialogs, then makes the call, then reads back the recorded request to see how the page's options
// were translated. The fixture and the plugin share one ScriptedDialogs object. It is declared
// before the harness because members are initialised in that order and the harness's setup
// function copies the pointer.
struct DialogTest : ::testing::Test {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  PluginHarness h{[d = dialogs](qova::shell::App& app) { qova::shell::plugins::install_dialog_plugin(app, d); }};
};

TEST_F(DialogTest, PickersAnswerWithPathsOrNull) {
  dialogs->answer_open(std::vector<Path>{"/r/a.wav", "/r/b.wav"});
  auto many = h.call("main", "plugin:dialog|open",
                     {{"options", {{"multiple", true}, {"filters", {{{"name", "Audio"}, {"extensions", {"wav"}}}}}}}});
  ASSERT_TRUE(many->ok) << many->error;
  EXPECT_EQ(many->value, Json({"/r/a.wav", "/r/b.wav"}));
  ASSERT_EQ(dialogs->open_requests().size(), 1u);
  EXPECT_EQ(dialogs->open_requests()[0].filters[0].extensions, std::vector<std::string>{"wav"});
  EXPECT_EQ(dialogs->open_requests()[0].parent_label, "main");

  // An empty selection stands for a cancelled picker and reaches the page as null, not as an empty
  // list.
  dialogs->answer_open(std::vector<Path>{});
  EXPECT_TRUE(h.call("main", "plugin:dialog|open")->value.is_null());

  dialogs->answer_save(std::optional<Path>("/r/out.wav"));
  // The default path is split in two: its folder becomes `start_in` and its last part the
  // suggested file name.
  auto save = h.call("main", "plugin:dialog|save", {{"options", {{"defaultPath", (h.home / "meeting.wav").string()}}}});
  EXPECT_EQ(save->value, "/r/out.wav");
  EXPECT_EQ(dialogs->save_requests()[0].file_name, "meeting.wav");
  EXPECT_EQ(dialogs->save_requests()[0].start_in, h.home);

  dialogs->answer_save(std::optional<Path>{});
  EXPECT_TRUE(h.call("main", "plugin:dialog|save")->value.is_null());

  // An answer serves one call. Both queued save answers are used up, so this call fails instead of
  // repeating the last one.
  auto unscripted = h.call("main", "plugin:dialog|save");
  EXPECT_EQ(unscripted->error, "No answer was scripted for the save dialog.");
  EXPECT_EQ(h.call("launcher", "plugin:dialog|open")->error, "Command plugin:dialog|open not allowed by ACL");
}

TEST_F(DialogTest, MessageTakesItsKindAndButtons) {
  dialogs->answer_message(false);
  auto r = h.call("main", "plugin:dialog|message",
                  {{"message", "Delete?"}, {"title", "Qova"}, {"kind", "warning"}, {"buttons", "YesNo"}});
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->value, false);
  auto req = dialogs->message_requests().at(0);
  EXPECT_EQ(req.kind, MessageKind::Warning);
  EXPECT_EQ(req.buttons, MessageButtons::YesNo);
  EXPECT_EQ(req.title, "Qova");
  EXPECT_NE(h.call("main", "plugin:dialog|message", {{"message", "x"}, {"kind", "shout"}})->error.find("kind"),
            std::string::npos);
}

TEST_F(DialogTest, WorkerThreadsWaitForThePickerOnTheMainThread) {
  dialogs->answer_folder(std::optional<Path>("/grants/work"));
  // The outer optional tells whether the worker finished, the Result whether the picker worked,
  // and the inner optional whether a folder was chosen.
  std::optional<qova::base::Result<std::optional<Path>>> got;
  std::thread worker([&] {
    got = pick_folder_blocking(*h.app, *dialogs, FolderOptions{"Grant", std::nullopt, "main"});
  });
  // The main loop has to run before the join, because the worker is waiting for the picker to be
  // opened on this thread. Joining first would leave both threads waiting.
  h.app->run_until([&] { return !dialogs->folder_requests().empty(); });
  worker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Path("/grants/work"));

  // A cancelled wait gives up without an answer.
  qova::rt::CancelToken cancel;
  // Cancelled before the call, which is made on the main thread itself. Nobody would run the loop
  // during a wait here, so the call has to return at once.
  cancel.cancel();
  auto abandoned = pick_folder_blocking(*h.app, *dialogs, FolderOptions{}, cancel);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().message, "The dialog was abandoned.");
}

}  // namespace
}  // namespace qova_plugin_tests
