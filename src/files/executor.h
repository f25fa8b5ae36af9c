#pragma once
// The file command executor behind `app_files_execute`: one envelope for
// every outcome, never a rejection.
//
//   success  {"data": <value>, "success": true}
//   failure  {"error": <code>, "message": <sentence>, "success": false}
//
// A command takes one of the 16 command permits without waiting (except
// "files_watch_cancel", which takes none, so a watch can always be
// cancelled), then the grant store's read side, decodes its payload and
// runs its operation. Listing and search run on the blocking pool with a
// cancellation token; the other operations run on the calling thread.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/rt/cancel.h"
#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib::files {

Json success(Json data);
Json failure(const FileError& error);

// Runs one file command and gives its envelope. `abandoned` stands for the
// command's task being dropped: cancelling it stops a running listing or
// search at its next check.
// `reservation` is the note taken of a "files_watch_start" when it was
// received (AppFilesState::reserve_watch), if any.
Json execute(AppFilesState& state, std::string_view command, const Json& payload,
             const qova::rt::CancelToken& abandoned = qova::rt::CancelToken::never(),
             WatchReservation* reservation = nullptr);

// Runs `operation` on the blocking pool with an owned read guard of the
// grant store (released on that thread as soon as the operation returns)
// and a token that `abandoned` cancels. A job that does not complete gives
// FILE_IO_ERROR "The local file worker stopped unexpectedly.".
template <class Input>
using BackgroundOperation =
    std::function<FileResult<Json>(const GrantStore&, const Input&, const qova::rt::CancelToken&)>;
template <class Input>
FileResult<Json> run_background_file_read(AppFilesState& state, Input input, BackgroundOperation<Input> operation,
                                          const qova::rt::CancelToken& abandoned);

// files_roots: {"roots":[{"displayName","path","write"}...]} in stored order.
Json roots(const GrantStore& grants);
// files_stat: the entry of an authorized path, its final link not followed;
// NOT_FOUND "The path is unavailable." when there is none.
FileResult<Json> stat_path(const GrantStore& grants, const PathInput& input);

}  // namespace qova_desktop_app_lib::files
