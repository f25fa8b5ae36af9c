#pragma once
// The folder and save dialogs of the grant and export commands: the dialogs
// plugin's service (looked up when a dialog is asked for), shown over the
// main window. In the test build QOVA_TEST_SAVE_DIR answers every save
// dialog instead.
#include <memory>

#include "platform/shell/app.h"
#include "src/files/folder_picker.h"
#include "src/files/save_picker.h"

namespace qova_desktop_app_lib::files {

std::shared_ptr<FolderPicker> dialog_folder_picker(qova::shell::App& app);
std::shared_ptr<SavePicker> dialog_save_picker(qova::shell::App& app);

}  // namespace qova_desktop_app_lib::files
