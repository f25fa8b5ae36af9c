// The GTK dialogs under a display: the chooser answers through its
// "response" signal with the path the user accepted, or none.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/shell/plugins/dialogs.h"
#include "shell_plugins/support.h"
#include "support/wait_until.h"

namespace qova_plugin_tests {
namespace {

using namespace qova::shell::plugins::dialogs;

// Opens the real GTK save chooser and message box and answers them from the test, as a user would.
// Each test starts a dialog with a callback that stores the answer, runs GTK's event loop until a
// window of the expected type is visible, responds to it, and runs the loop again until the
// callback has fired. Everything happens on one thread, so nothing moves unless the loop is being
// run. The windows found this way still belong to GTK.
GtkWidget* find_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  g_list_free(all);
  return found;
}

// Handles all pending GTK events before each look at the condition. A plain sleep would not do,
// because the dialogs open and answer through this same thread's events.
template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return qova::testing::wait_until(
      [&] {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        return pred();
      },
      limit, std::chrono::milliseconds(10));
}

struct GtkDialogs : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/with-services)";
    // Set before GTK starts, so that the chooser is a window of this process, where
    // `find_toplevel` can see it, and not one shown by a desktop portal.
    setenv("GTK_USE_PORTAL", "0", 1);
    // Reports failure instead of ending the process, and a failed assertion here keeps the test
    // body from running.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};

TEST_F(GtkDialogs, SaveChooserAnswersWithTheAcceptedPathOrNone) {
  TempDir dir;
  auto dialogs = make_gtk_dialogs(nullptr);
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    std::optional<qova::base::Result<std::optional<Path>>> answer;
    SaveOptions o;
    o.title = "Save recording";
    o.start_in = dir.path();
    o.file_name = "meeting.wav";
    o.filters = {{"Audio", {"wav"}}};
    dialogs->pick_save_path(o, [&](qova::base::Result<std::optional<Path>> r) { answer = std::move(r); });
    ASSERT_TRUE(spin_until([] { return find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }));
    GtkWidget* d = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Save recording");
    // Replaces the suggested "meeting.wav", so the accepted path must come from what the chooser
    // holds at the end: the start folder plus "notes.wav".
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "notes.wav");
    // The condition is never met, so this runs events for the full 300 ms.
    spin_until([] { return false; }, std::chrono::milliseconds(300));  // let the chooser settle
    // As the user would: the dialog's own buttons.
    GtkWidget* button =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(d), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    // Cancelling is a successful result with no path in it, not an error, so this holds in both
    // passes.
    ASSERT_TRUE(*answer);
    if (accept) {
      EXPECT_EQ(**answer, dir / "notes.wav");
    } else {
      EXPECT_EQ(**answer, std::nullopt);
    }
    // Lets the old chooser disappear first; otherwise the next pass could find it instead of its
    // own.
    spin_until([] { return find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; });
  }
}

TEST_F(GtkDialogs, MessageAnswersTrueForOk) {
  auto dialogs = make_gtk_dialogs(nullptr);
  std::optional<qova::base::Result<bool>> answer;
  dialogs->show_message({"Qova", "Delete the recording?", MessageKind::Warning, MessageButtons::OkCancel, "", "", ""},
                        [&](qova::base::Result<bool> r) { answer = std::move(r); });
  ASSERT_TRUE(spin_until([] { return find_toplevel(GTK_TYPE_MESSAGE_DIALOG) != nullptr; }));
  // Sends the response straight to the dialog, without looking for the button.
  gtk_dialog_response(GTK_DIALOG(find_toplevel(GTK_TYPE_MESSAGE_DIALOG)), GTK_RESPONSE_OK);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_TRUE(**answer);
}

}  // namespace
}  // namespace qova_plugin_tests
