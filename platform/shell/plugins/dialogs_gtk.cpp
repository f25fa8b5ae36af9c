// GTK implementation of the dialogs: GtkFileChooserNative for the pickers,
// GtkMessageDialog for messages. Every call is non-blocking: the dialog's
// "response" signal answers, so no nested main loop runs.
#include <gtk/gtk.h>

#include <cctype>

#include "platform/shell/plugins/dialogs.h"

namespace qova::shell::plugins::dialogs {
namespace {

using base::fail;

// Looks up the native window for a label. An unknown, closed or non-GTK window gives null, and the
// dialog then opens without a parent instead of failing.
GtkWindow* parent_of(App* app, const std::string& label) {
  if (!app || label.empty()) return nullptr;
  auto w = app->window(label);
  if (!w || !w->alive()) return nullptr;
  auto* native = static_cast<GtkWidget*>(w->native_window());
  return native && GTK_IS_WINDOW(native) ? GTK_WINDOW(native) : nullptr;
}

// "wav" -> "*.[wW][aA][vV]": GTK 3's patterns are case-sensitive.
std::string pattern_for(const std::string& ext) {
  // Both "*" and an empty extension mean any file, including names without a dot, which "*." would
  // not match.
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  // Reading as unsigned char keeps bytes above 127 valid arguments for isalpha.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Adds one entry per filter, in the given order. With no filters the chooser is left unrestricted.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Borrows `file`; the caller still has to release it. A file without a local path, such as some
// remote locations, gives nothing.
std::optional<Path> path_of(GFile* file) {
  if (!file) return std::nullopt;
  char* p = g_file_get_path(file);
  if (!p) return std::nullopt;
  Path out(p);
  // GLib allocated the string, so g_free releases it after Path has copied it.
  g_free(p);
  return out;
}

// Keeps the C++ callback on the heap, since a GTK signal can carry only a plain pointer.
struct ChooserContext {
  std::function<void(GtkFileChooserNative*, gint)> on_response;
};

// Shows the chooser and returns at once. It takes over the caller's reference to `native`, which
// the response handler drops, so callers must finish configuring the dialog first and not touch it
// afterwards.
void run_chooser(GtkFileChooserNative* native, std::function<void(GtkFileChooserNative*, gint)> on_response) {
  auto* ctx = new ChooserContext{std::move(on_response)};
  // The last function passed here deletes the context when the signal connection is destroyed, so
  // the handler must not delete it.
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* c = static_cast<ChooserContext*>(data);
        // The callback is moved out and the slot cleared before the call, so a second response
        // cannot answer twice.
        auto cb = std::move(c->on_response);
        c->on_response = nullptr;
        if (cb) cb(GTK_FILE_CHOOSER_NATIVE(dialog), response);
        // Drops the reference taken at creation; the context goes with the
        // dialog's last reference, after this emission.
        g_object_unref(dialog);
      }),
      ctx, +[](gpointer data, GClosure*) { delete static_cast<ChooserContext*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Each method checks for a display, builds and configures its dialog, then leaves the rest to the
// response handler. Options are read before the method returns; just `done` is kept for later.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(App* app) : app_(app) {}

  void pick_folder(const FolderOptions& o, Done<std::optional<Path>> done) override {
    // GTK cannot create dialogs without a display, so the failure is answered here, before the
    // method returns.
    if (!gdk_display_get_default()) return done(fail("No display is available for the folder picker."));
    auto* native = gtk_file_chooser_native_new(o.title.empty() ? "Choose a folder" : o.title.c_str(),
                                               parent_of(app_, o.parent_label), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               nullptr, nullptr);
    if (o.start_in) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), o.start_in->c_str());
    run_chooser(native, [done = std::move(done)](GtkFileChooserNative* n, gint response) {
      // Anything but ACCEPT, such as Cancel or closing the dialog, counts as a cancel: success
      // with no path.
      if (response != GTK_RESPONSE_ACCEPT) return done(std::optional<Path>{});
      GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(n));
      auto p = path_of(f);
      // The chooser returned a new reference, separate from the dialog's own.
      if (f) g_object_unref(f);
      done(p);
    });
  }

  void pick_save_path(const SaveOptions& o, Done<std::optional<Path>> done) override {
    if (!gdk_display_get_default()) return done(fail("No display is available for the save dialog."));
    auto* native =
        gtk_file_chooser_native_new(o.title.empty() ? "Save" : o.title.c_str(), parent_of(app_, o.parent_label),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks before an existing file is chosen, so the user has agreed to replacing it by the
    // time its path is reported.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (o.start_in) gtk_file_chooser_set_current_folder(chooser, o.start_in->c_str());
    // set_current_name suits a file that need not exist yet; it fills in the name field without
    // selecting anything.
    if (!o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    add_filters(chooser, o.filters);
    run_chooser(native, [done = std::move(done)](GtkFileChooserNative* n, gint response) {
      if (response != GTK_RESPONSE_ACCEPT) return done(std::optional<Path>{});
      GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(n));
      auto p = path_of(f);
      if (f) g_object_unref(f);
      done(p);
    });
  }

  void pick_open_paths(const OpenOptions& o, Done<std::vector<Path>> done) override {
    if (!gdk_display_get_default()) return done(fail("No display is available for the file picker."));
    auto action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* native = gtk_file_chooser_native_new(o.title.empty() ? "Open" : o.title.c_str(),
                                               parent_of(app_, o.parent_label), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (o.start_in) gtk_file_chooser_set_current_folder(chooser, o.start_in->c_str());
    // Filters match file names, so they are skipped when folders are picked.
    if (!o.directory) add_filters(chooser, o.filters);
    run_chooser(native, [done = std::move(done)](GtkFileChooserNative* n, gint response) {
      std::vector<Path> out;
      if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(n));
        for (GSList* it = files; it; it = it->next) {
          // Entries without a local path are left out, so the result can be shorter than the
          // selection.
          if (auto p = path_of(static_cast<GFile*>(it->data))) out.push_back(*p);
        }
        // Both the list and each file in it belong to the caller, hence the full free.
        g_slist_free_full(files, g_object_unref);
      }
      // Answers a cancel as well, with the list still empty.
      done(std::move(out));
    });
  }

  void show_message(const MessageOptions& o, Done<bool> done) override {
    if (!gdk_display_get_default()) return done(fail("No display is available for the message."));
    GtkMessageType type = o.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : o.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    // The message goes through "%s" so that percent signs in it are shown as text and not read as
    // format codes. GTK_BUTTONS_NONE leaves the buttons to the switch below.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(app_, o.parent_label),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", o.message.c_str());
    if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    // Returns a pointer into the option's own string, valid here because `o` lives through the
    // call. The underscore in a standard label marks the keyboard shortcut letter.
    auto label = [](const std::string& custom, const char* standard) {
      return custom.empty() ? standard : custom.c_str();
    };
    switch (o.buttons) {
      case MessageButtons::Ok:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
        break;
      case MessageButtons::OkCancel:
        // The declining button is added first, so it comes before the accepting one in the
        // dialog's button order.
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
        break;
      case MessageButtons::YesNo:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_No"), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_Yes"), GTK_RESPONSE_YES);
        break;
    }
    // Owned by the signal connection from here on; its destroy function deletes it.
    auto* ctx = new Done<bool>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<Done<bool>*>(data);
          if (*cb) {
            // Emptied before the call, as in run_chooser, so the answer is given at most once.
            auto f = std::move(*cb);
            *cb = nullptr;
            // Cancel, No and closing the window all have other response codes and give false.
            f(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
          }
          // A message dialog is a top-level widget that GTK keeps alive until it is destroyed, so
          // this has to be done explicitly, after the answer.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        ctx, +[](gpointer data, GClosure*) { delete static_cast<Done<bool>*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

 private:
  // Not owned, so the App has to outlive this object. Null means dialogs have no parent.
  App* app_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(App* app) { return std::make_shared<GtkDialogs>(app); }

// For threads other than the main one. The options are moved into the posted function, but
// `picker` is captured by reference and must stay alive until that function has run.
base::Result<std::optional<Path>> pick_folder_blocking(App& app, FolderPicker& picker, FolderOptions options,
                                                       const rt::CancelToken& cancel) {
  return wait_on_main<std::optional<Path>>(
      app,
      [&picker, options = std::move(options)](Done<std::optional<Path>> done) {
        picker.pick_folder(options, std::move(done));
      },
      cancel);
}

// Works like pick_folder_blocking, with the same need for `picker` to stay alive.
base::Result<std::optional<Path>> pick_save_path_blocking(App& app, SavePicker& picker, SaveOptions options,
                                                          const rt::CancelToken& cancel) {
  return wait_on_main<std::optional<Path>>(
      app,
      [&picker, options = std::move(options)](Done<std::optional<Path>> done) {
        picker.pick_save_path(options, std::move(done));
      },
      cancel);
}

}  // namespace qova::shell::plugins::dialogs
