// The clipboard's page command: write_text {text}.
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::Result;

// A missing or mistyped `text`, or a failed write, returns early through QOVA_TRY; success answers
// with JSON null.
Answer write_text(PluginCall& call, clipboard::Clipboard& c) {
  auto text = QOVA_TRY(call.arg<std::string>("text"));
  QOVA_TRY(c.write_text(text));
  return Json(nullptr);
}

constexpr PluginRow<clipboard::Clipboard> kRows[] = {
    {.name = "write_text", .lane = Lane::Main, .body = write_text},
};

}  // namespace

void install_clipboard_plugin(App& app, std::shared_ptr<clipboard::Clipboard> c) {
  if (!c) c = clipboard::make_gtk_clipboard();
  // The App gets its copy of the pointer first, because the next line moves `c` away and leaves it
  // null.
  app.manage<clipboard::Clipboard>(c);
  register_rows(app, "clipboard", std::move(c), kRows);
}

}  // namespace qova::shell::plugins
