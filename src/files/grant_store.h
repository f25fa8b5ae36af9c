#pragma once
// The grant file "app-file-grants.v1.json": loading with repair (never
// written on load) and atomic replacement.
#include "src/files/errors.h"
#include "src/files/grants.h"

namespace qova_desktop_app_lib::files {

// Reads and repairs the grant file. Never fails and never writes: a file
// that is missing, unreadable, not UTF-8, not a GrantStore or of a version
// other than 1 gives an empty list (version 1).
GrantStore load_grant_store(const Path& grants_path);

// Replaces the grant file with `store`:
//  1. the parent folder of grants_path ("Grant store has no parent directory.")
//  2. is created with its missing ancestors, mode 0777 less the umask
//     ("Could not prepare the grant store.");
//  3. the store is encoded ("Could not encode the grant store.");
//  4. the temporary sibling ".app-file-grants-<uuid v4>.tmp" is created
//     exclusively with mode 0600 ("Could not create the grant store.");
//  5. every byte is written and synced, else the temporary file is removed
//     ("Could not persist the grant store.");
//  6. it is renamed over the grant file, else removed ("Could not commit the
//     grant store."), and the folder is synced.
// Every failure is FILE_IO_ERROR and leaves the previous file untouched.
FileResult<void> persist_grant_store(const Path& grants_path, const GrantStore& store);

// The temporary sibling's name: prefix, uuid v4, suffix.
inline constexpr std::string_view kGrantTempPrefix = ".app-file-grants-";
inline constexpr std::string_view kGrantTempSuffix = ".tmp";

}  // namespace qova_desktop_app_lib::files
