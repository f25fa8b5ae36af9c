/*
 * Adapts the shell's blocking file dialogs to the picker interfaces used by the file commands.
 * Each factory returns a picker wrapping a lambda that looks up the dialog service when called,
 * shows the dialog over the "main" window and translates the nested optional result into an
 * outcome.
 */
#include "src/files/dialog_pickers.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/plugins/dialogs.h"
#include "src/files/test_save_picker.h"

namespace qova_desktop_app_lib::files {

std::shared_ptr<FolderPicker> dialog_folder_picker(qova::shell::App& app) {
  namespace dialogs = qova::shell::plugins::dialogs;
  // The lambda holds the application by reference, so the application must outlive the picker.
  return std::make_shared<FunctionFolderPicker>([&app](std::string_view title) -> PickOutcome {
    auto* service = app.state<dialogs::Dialogs>();
    if (!service) return PickClosed{};
    auto picked =
        dialogs::pick_folder_blocking(app, *service, dialogs::FolderOptions{std::string(title), std::nullopt, "main"});
    // The outer optional is empty when the dialog gave no answer, the inner one when the answer
    // holds no path; testing the outer first makes the inner access valid.
    if (!picked) return PickClosed{};
    // The dialog answers only local folders; anything else reads as a
    // dismissal.
    if (!*picked) return PickCancelled{};
    return PickedPath{std::move(**picked)};
  });
}

std::shared_ptr<SavePicker> dialog_save_picker(qova::shell::App& app) {
  // A scripted picker takes precedence over the dialog; the choice is made once, when the picker
  // is created.
  if (auto scripted = test_save_picker_from_environment()) return scripted;
  namespace dialogs = qova::shell::plugins::dialogs;
  return std::make_shared<FunctionSavePicker>([&app](std::string_view name) -> SaveOutcome {
    auto* service = app.state<dialogs::Dialogs>();
    if (!service) return SaveClosed{};
    dialogs::SaveOptions options;
    options.file_name = std::string(name);
    options.parent_label = "main";
    auto picked = dialogs::pick_save_path_blocking(app, *service, std::move(options));
    if (!picked) return SaveClosed{};
    if (!*picked) return SaveDismissed{};
    return SavePath{std::move(**picked)};
  });
}

}  // namespace qova_desktop_app_lib::files
