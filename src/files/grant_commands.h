#pragma once
// The four grant commands. Each gives its result or one plain sentence (a
// persist failure's message alone).
//
// The grant list changes only here, always in this order: change a copy,
// replace the file, then replace the list in memory; so memory and file
// agree after every successful change and a failed write changes neither.
#include <string_view>

#include "platform/base/error.h"
#include "src/files/folder_picker.h"
#include "src/files/grants.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib::files {

// The list as it stands (no folder is looked at).
std::vector<FileGrant> grants_list(AppFilesState& state);

// Shows the dialog (holding no lock) and grants the chosen folder: the
// stored grant when it is granted already (nothing written), else a new
// read-only grant appended and persisted. nullopt when the user cancels.
qova::base::Result<std::optional<FileGrant>> grant_pick(AppFilesState& state, FolderPicker& picker);

// Sets the write flag of the grant whose id is `grant_id` byte for byte,
// and rewrites the file even when the flag does not change.
qova::base::Result<FileGrant> grant_set_write(AppFilesState& state, std::string_view grant_id, bool write);

// Removes the grant; false when no grant had that id. Every running folder
// watch is cancelled first (whatever folder it watches).
qova::base::Result<bool> grant_revoke(AppFilesState& state, std::string_view grant_id);

// Milliseconds since the Unix epoch now; 0 before the epoch.
std::uint64_t now_millis();

}  // namespace qova_desktop_app_lib::files
