#pragma once
// The command rows of agent file access and its named service.
//
// Rows (all asynchronous):
//   app_files_execute      {"command": text, "payload": any} -> envelope, never rejects
//   app_file_grants_list   -> [FileGrant]
//   app_file_grant_pick    -> FileGrant or null        (needs a FolderPicker as managed state)
//   app_file_grant_set_write {"grantId", "write"} -> FileGrant
//   app_file_grant_revoke  {"grantId"} -> bool
// and the export and save rows of export_commands.h.
// Each borrows AppFilesState from managed state.
#include <string_view>

#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::files {

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

// The clean-up when a webview starts loading a page or its window is
// destroyed: for "main", every running folder watch is cancelled; then the
// exports that `label` began are cancelled (their temporary files go in
// the background). Does nothing when AppFilesState is not managed.
void cancel_file_work_for_webview(const commands::StateRegistry& states, std::string_view label);

}  // namespace qova_desktop_app_lib::files
