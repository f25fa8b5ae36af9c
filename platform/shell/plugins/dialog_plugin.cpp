// The dialog's page commands: message, open and save, shown over the
// calling window; each answers once the user has chosen.
#include <filesystem>

#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::Result;
using dialogs::Dialogs;

// Turns the optional `filters` list into FileFilter values. Absent or null gives an empty list;
// one malformed entry rejects the whole call, so a dialog never opens with part of its filters.
// For example {"name": "Audio", "extensions": ["wav"]} becomes one filter with one extension.
Result<std::vector<dialogs::FileFilter>> filters_of(const PluginCall& call, const Json& options) {
  std::vector<dialogs::FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(call.invalid_arg("options", "`filters` must be a list"));
  for (const auto& f : *it) {
    // The order of the tests matters: the members are looked up only once `f` is known to be an
    // object that has them.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return std::unexpected(call.invalid_arg("options", "each filter needs a `name` and a list of `extensions`"));
    dialogs::FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return std::unexpected(call.invalid_arg("options", "extensions must be texts"));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Only `message` is required. The fields come straight from the call's arguments, unlike open and
// save, which read a nested `options` object.
Result<dialogs::MessageOptions> message_options(const PluginCall& call) {
  dialogs::MessageOptions o;
  o.message = QOVA_TRY(call.arg<std::string>("message"));
  o.parent_label = call.label;
  o.title = text_in(call.args, "title").value_or("");
  // Unknown words are rejected rather than replaced by the default, which applies only when
  // text_in yields nothing.
  auto kind = text_in(call.args, "kind").value_or("info");
  if (kind == "warning")
    o.kind = dialogs::MessageKind::Warning;
  else if (kind == "error")
    o.kind = dialogs::MessageKind::Error;
  else if (kind != "info")
    return std::unexpected(call.invalid_arg("kind", "expected \"info\", \"warning\" or \"error\""));
  auto buttons = text_in(call.args, "buttons").value_or("Ok");
  if (buttons == "OkCancel")
    o.buttons = dialogs::MessageButtons::OkCancel;
  else if (buttons == "YesNo")
    o.buttons = dialogs::MessageButtons::YesNo;
  else if (buttons != "Ok")
    return std::unexpected(call.invalid_arg("buttons", "expected \"Ok\", \"OkCancel\" or \"YesNo\""));
  // An empty label tells the dialog to use its standard one.
  o.ok_label = text_in(call.args, "okButtonLabel").value_or("");
  o.cancel_label = text_in(call.args, "cancelButtonLabel").value_or("");
  return o;
}

// Errors in the arguments are returned at once; after that the answer goes through `done`. The
// callback copies `done` and refers to neither `call` nor `o`, since it may run after this
// function has returned.
Result<void> show_message(PluginCall& call, Dialogs& d, const Completion& done) {
  auto o = QOVA_TRY(message_options(call));
  d.show_message(o, [done](const Result<bool>& r) -> void {
    if (!r) return done(std::unexpected(r.error()));
    done(Json(*r));
  });
  return {};
}

Result<dialogs::OpenOptions> open_options(const PluginCall& call) {
  // A call without `options` is treated as one with an empty object, so the defaults below apply.
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  dialogs::OpenOptions o;
  o.filters = QOVA_TRY(filters_of(call, options));
  o.title = text_in(options, "title").value_or("");
  if (auto p = text_in(options, "defaultPath")) o.start_in = *p;
  o.multiple = bool_in(options, "multiple", false);
  o.directory = bool_in(options, "directory", false);
  o.parent_label = call.label;
  return o;
}

Result<void> pick_open(PluginCall& call, Dialogs& d, const Completion& done) {
  auto o = QOVA_TRY(open_options(call));
  // `multiple` is copied into the callback because `o` is gone by the time the user answers.
  d.pick_open_paths(o, [done, multiple = o.multiple](const Result<std::vector<dialogs::Path>>& r) -> void {
    if (!r) return done(std::unexpected(r.error()));
    // An empty list is how the picker reports a cancel; the page sees null in both modes.
    if (r->empty()) return done(Json(nullptr));
    // The shape follows the request, not the number of files: with `multiple` set, a single choice
    // is still a list of one.
    if (!multiple) return done(Json(r->front().string()));
    Json list = Json::array();
    for (const auto& p : *r) list.push_back(p.string());
    done(std::move(list));
  });
  return {};
}

Result<dialogs::SaveOptions> save_options(const PluginCall& call) {
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  dialogs::SaveOptions o;
  o.filters = QOVA_TRY(filters_of(call, options));
  o.title = text_in(options, "title").value_or("");
  if (auto p = text_in(options, "defaultPath")) {
    // A folder, or a file path whose name is the suggestion.
    std::filesystem::path path(*p);
    std::error_code ec;
    // The error_code overload does not throw; a path that is missing or cannot be examined counts
    // as a file path.
    if (std::filesystem::is_directory(path, ec)) {
      o.start_in = path;
    } else {
      // "/home/me/a.wav" opens in "/home/me" and suggests "a.wav". A bare "a.wav" has no parent,
      // so only the name is set.
      if (path.has_parent_path()) o.start_in = path.parent_path();
      o.file_name = path.filename().string();
    }
  }
  o.parent_label = call.label;
  return o;
}

Result<void> pick_save(PluginCall& call, Dialogs& d, const Completion& done) {
  auto o = QOVA_TRY(save_options(call));
  d.pick_save_path(o, [done](const Result<std::optional<dialogs::Path>>& r) -> void {
    if (!r) return done(std::unexpected(r.error()));
    // `r` holds an optional inside a Result: the outer test is for failure, this one for a cancel.
    if (!*r) return done(Json(nullptr));
    done(Json((*r)->string()));
  });
  return {};
}

// These rows use `.later` because the answer comes from a callback, after the handler itself has
// returned.
constexpr PluginRow<Dialogs> kRows[] = {
    {.name = "message", .later = show_message},
    {.name = "open", .later = pick_open},
    {.name = "save", .later = pick_save},
};

}  // namespace

void install_dialog_plugin(App& app, std::shared_ptr<dialogs::Dialogs> d) {
  // The App is handed over so that the dialogs can find the calling window by its label.
  if (!d) d = dialogs::make_gtk_dialogs(&app);
  // Must come before the move in the next line, which empties `d`.
  app.manage<dialogs::Dialogs>(d);
  register_rows(app, "dialog", std::move(d), kRows);
}

}  // namespace qova::shell::plugins
