#pragma once
// The command rows of streamed exports and one-shot saves (all
// asynchronous; each rejects with one plain sentence):
//
//   begin_file_export        {"suggestedName"} -> handle or null
//   append_file_export_chunk raw body; headers "x-qova-export-handle",
//                            "x-qova-export-offset" -> null
//   finish_file_export       {"handle"} -> destination path
//   cancel_file_export       {"handle"} -> null
//   save_file                {"suggestedName", "base64"} -> destination path or null
//
// The calling webview's label owns an export. They borrow AppFilesState
// (its export registry) and, for the two that show the dialog, a
// SavePicker from managed state. register_commands (commands.h) adds them.
#include <string_view>

#include "src/commands/commands.h"
#include "src/files/exports.h"

namespace qova_desktop_app_lib::files {

void register_export_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib::files
