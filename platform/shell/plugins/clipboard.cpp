/*
 * Reads and writes GTK's CLIPBOARD selection as text. Both operations look up the default display
 * afresh and return an error when there is none, so an object can be made before any display
 * exists; nothing is cached between calls.
 */
#include "platform/shell/plugins/clipboard.h"

#include <gtk/gtk.h>

#include "platform/base/utf8.h"

namespace qova::shell::plugins::clipboard {
namespace {

using base::fail;
using base::Result;

class GtkClipboardImpl final : public Clipboard {
 public:
  Result<void> write_text(std::string_view text) override {
    auto* cb = get();
    if (!cb) return fail("No display is available for the clipboard.");
    if (!base::is_valid_utf8(text)) return fail("The text for the clipboard is not valid UTF-8.");
    // GTK takes the length as a gint, so this bound keeps the cast below from overflowing.
    if (text.size() > static_cast<std::size_t>(G_MAXINT)) return fail("The text is too large for the clipboard.");
    // The length is passed explicitly because a string_view need not end in a NUL.
    gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    return {};
  }

  Result<std::string> read_text() override {
    auto* cb = get();
    if (!cb) return fail("No display is available for the clipboard.");
    // This waits by running the main loop, so other events and callbacks may run before it
    // returns.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::string();
    std::string out(text);
    g_free(text);
    return out;
  }

 private:
  static GtkClipboard* get() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardImpl>(); }

}  // namespace qova::shell::plugins::clipboard
