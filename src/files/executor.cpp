/*
 * Turns a command name and a JSON payload into one success or failure envelope. execute looks the
 * name up in kCommands and takes a permit if the row needs one; run_row then calls the row's body,
 * with the grant store's read side held around it or left to the body. Listing and search go
 * through run_background_file_read, which moves the read guard into a pool job. Errors come back
 * as FileResult values, and execute turns them into envelopes at the end.
 */
#include "src/files/executor.h"

#include <exception>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/rt/blocking.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/files/authorize.h"
#include "src/files/listing.h"
#include "src/files/read_write.h"
#include "src/files/safe_fs.h"
#include "src/files/search.h"
#include "src/files/transfer.h"
#include "src/files/trash.h"
#include "src/files/watch.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";

// What one command's body is given. `grants` is set when the row holds the
// grant store's read side on this thread for the whole body.
struct CommandCall {
  // The members are references to what execute was given, so a body must not keep the call beyond
  // its own return.
  AppFilesState& state;
  const GrantStore* grants;
  const Json& payload;
  const qova::rt::CancelToken& abandoned;
  WatchReservation* reservation;
};

// Decodes the payload as `Input` and runs `op` on it.
template <class Input, class Op>
FileResult<Json> decoded(const Json& payload, Op op) {
  // A payload that does not parse returns its error here, and op does not run. The input is passed
  // as an lvalue of this frame, so op may move from it.
  auto input = QOVA_TRY(parse<Input>(payload));
  return op(input);
}

enum class Permit { Take, None };
// Held: the executor takes the grant store's read side around the body.
// Own: the body takes the grant store itself, for as long as it needs.
enum class Grants { Held, Own };

// The body is a plain function pointer, so the lambdas in the table cannot capture; whatever a
// command needs has to come through CommandCall.
struct CommandRow {
  std::string_view name;
  Permit permit;
  Grants grants;
  FileResult<Json> (*body)(const CommandCall& call);
};

// Checks the payload by hand, so that a missing id and a value such as {"watchId": 7} get the same
// sentence about watchId.
FileResult<Json> watch_cancel_body(const CommandCall& c) {
  if (!c.payload.is_object()) return fail(code::kInvalidPayload, msg::kWatchIdRequired);
  auto it = c.payload.find("watchId");
  if (it == c.payload.end() || !it->is_string()) return fail(code::kInvalidPayload, msg::kWatchIdRequired);
  return c.state.watch_cancel(it->get<std::string>());
}

FileResult<Json> watch_start_body(const CommandCall& c) {
  auto input = QOVA_TRY(parse<WatchInput>(c.payload));
  Path dir;
  {
    // The grant store is held only for the check, never while the watch waits.
    auto grants = c.state.read_grants();
    auto auth = QOVA_TRY(authorize(*grants, input.path, Access::Read, Leaf::Resolve));
    // Copied out because both the authorization and the read guard end with this block.
    dir = auth.path;
  }
  return watch_start(c.state, dir, input, c.abandoned, c.reservation);
}

using C = CommandCall;
// One row per command. A row marked Own gets a null grants pointer and must not dereference it; a
// row marked Held must not call read_grants again, as its thread already has the read side.
constexpr CommandRow kCommands[] = {
    {"files_watch_cancel", Permit::None, Grants::Own, watch_cancel_body},
    {"files_watch_start", Permit::Take, Grants::Own, watch_start_body},
    {"files_list", Permit::Take, Grants::Own,
     [](const C& c) {
       return decoded<ListInput>(c.payload, [&](ListInput& in) {
         // Binds the state's list passes as the extra argument, so that list_with_cancel fits the
         // three-argument BackgroundOperation. The passes are captured by reference and must
         // outlive the job.
         auto list = [&passes = c.state.list_passes()](const GrantStore& g, const ListInput& i,
                                                       const qova::rt::CancelToken& t) {
           return list_with_cancel(g, i, t, passes);
         };
         return run_background_file_read<ListInput>(c.state, std::move(in), list, c.abandoned);
       });
     }},
    {"files_search", Permit::Take, Grants::Own,
     [](const C& c) {
       return decoded<SearchInput>(c.payload, [&](SearchInput& in) {
         return run_background_file_read<SearchInput>(c.state, std::move(in), search_with_cancel, c.abandoned);
       });
     }},
    {"files_stat", Permit::Take, Grants::Held,
     [](const C& c) { return decoded<PathInput>(c.payload, [&](auto& in) { return stat_path(*c.grants, in); }); }},
    {"files_read", Permit::Take, Grants::Held,
     [](const C& c) { return decoded<ReadInput>(c.payload, [&](auto& in) { return read_range(*c.grants, in); }); }},
    {"files_move", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<MoveInput>(
           c.payload, [&](auto& in) { return move_path(c.state.trash_dir(), *c.grants, in, c.state.path_locks()); });
     }},
    {"files_undo", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<UndoInput>(c.payload, [&](auto& in) {
         return undo_item(c.state.trash_dir(), *c.grants, in.undo_token, c.state.path_locks());
       });
     }},
    {"files_roots", Permit::Take, Grants::Held, [](const C& c) -> FileResult<Json> { return roots(*c.grants); }},
    {"files_write", Permit::Take, Grants::Held,
     [](const C& c) { return decoded<WriteInput>(c.payload, [&](auto& in) { return write_file(*c.grants, in); }); }},
    {"files_mkdir", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<MkdirInput>(c.payload, [&](auto& in) { return make_directory(*c.grants, in); });
     }},
    {"files_delete", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<DeleteInput>(
           c.payload, [&](auto& in) { return delete_path(c.state.trash_dir(), *c.grants, in, c.state.path_locks()); });
     }},
    {"files_transfer_upload", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<UploadInput>(c.payload, [&](auto& in) {
         // The one Held body that is given the abandoned token. The read side stays held until the
         // upload returns.
         return upload_transfer(*c.grants, in, c.state.transfer_settings(), c.abandoned);
       });
     }},
    {"files_transfer_prepare", Permit::Take, Grants::Held,
     [](const C& c) {
       return decoded<PathInput>(c.payload, [&](auto& in) { return prepare_transfer(*c.grants, in); });
     }},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid; null means an unknown command.
const CommandRow* find_command(std::string_view name) {
  for (const auto& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

FileResult<Json> run_row(const CommandRow& row, AppFilesState& state, const Json& payload,
                         const qova::rt::CancelToken& abandoned, WatchReservation* reservation) {
  if (row.grants == Grants::Own) return row.body({state, nullptr, payload, abandoned, reservation});
  auto grants = state.read_grants();
  // The guard is a local of this function, so it is let go only after the body has produced its
  // result.
  return row.body({state, &*grants, payload, abandoned, reservation});
}

}  // namespace

Json success(Json data) {
  Json out = Json::object();
  // Room for both keys first: growing an object's storage copies its
  // members (their keys are const), and "data" may hold a whole read.
  out.get_ref<Json::object_t&>().reserve(2);
  out["data"] = std::move(data);
  out["success"] = true;
  return out;
}

Json failure(const FileError& error) {
  Json out = Json::object();
  out["error"] = error.code;
  out["message"] = error.message;
  out["success"] = false;
  return out;
}

// The order of the checks decides the answer. With all 16 permits taken, files_watch_cancel still
// runs, a watch already cancelled answers WATCH_CANCELLED, and an unknown name gets
// TOO_MANY_COMMANDS; with a permit free, the unknown name gets UNSUPPORTED_COMMAND.
Json execute(AppFilesState& state, std::string_view command, const Json& payload,
             const qova::rt::CancelToken& abandoned, WatchReservation* reservation) {
  const CommandRow* row = find_command(command);
  if (row && row->permit == Permit::None) {
    auto r = run_row(*row, state, payload, abandoned, reservation);
    return r ? success(std::move(*r)) : failure(r.error());
  }
  // A watch cancelled before it was armed answers so without a permit.
  auto cancelled = [&] { return reservation && reservation->cancelled(); };
  if (cancelled()) return failure(file_error(code::kWatchCancelled, msg::kWatchCancelled));
  auto permit = state.command_permits().try_acquire();
  // Asks about the cancellation again, since it may have come after the first check; it then takes
  // precedence over the lack of a permit.
  if (!permit)
    return failure(cancelled() ? file_error(code::kWatchCancelled, msg::kWatchCancelled)
                               : file_error(code::kTooManyCommands, msg::kTooManyCommands));
  if (!row) return failure(file_error(code::kUnsupportedCommand, msg::kUnsupportedCommand));
  auto r = run_row(*row, state, payload, abandoned, reservation);
  return r ? success(std::move(*r)) : failure(r.error());
}

// The read side is taken on the calling thread while the job is being built, so it is held even
// while the job waits for a pool thread.
template <class Input>
FileResult<Json> run_background_file_read(AppFilesState& state, Input input, BackgroundOperation<Input> operation,
                                          const qova::rt::CancelToken& abandoned) {
  auto token = abandoned.child();
  // Cancels the job when this wait ends, whatever the outcome.
  struct Disarm {
    qova::rt::CancelToken token;
    ~Disarm() { token.cancel(); }
  } disarm{token};
  // The job owns the guard: it is released on the pool thread as soon as
  // the operation returns.
  return qova::rt::on_blocking_pool(
      [grants = state.read_grants(), input = std::move(input), operation = std::move(operation),
       token]() mutable -> qova::base::Result<Json> {
        // Unlocks on a throw as well as on a return, and does not wait for the job object itself
        // to be destroyed. The job is mutable because unlocking changes the captured guard.
        struct Release {
          GrantsRead& grants;
          ~Release() { grants.unlock(); }
        } release{grants};
        return operation(*grants, input, token);
      },
      io_error(msg::kWorkerStopped));
}

// The template's body is visible only here, so callers elsewhere link against these two
// instantiations. A further input type needs its own line.
template FileResult<Json> run_background_file_read<ListInput>(AppFilesState&, ListInput, BackgroundOperation<ListInput>,
                                                              const qova::rt::CancelToken&);
template FileResult<Json> run_background_file_read<SearchInput>(AppFilesState&, SearchInput,
                                                                BackgroundOperation<SearchInput>,
                                                                const qova::rt::CancelToken&);

Json roots(const GrantStore& grants) {
  Json list = Json::array();
  for (const auto& g : grants.grants) {
    Json r = Json::object();
    // A stored name may hold bytes that are not UTF-8, which the JSON library by default refuses
    // to serialize with an exception.
    r["displayName"] = qova::base::to_valid_utf8(g.display_name);
    r["path"] = path_text(g.path);
    r["write"] = g.write;
    list.push_back(std::move(r));
  }
  Json out = Json::object();
  out["roots"] = std::move(list);
  return out;
}

FileResult<Json> stat_path(const GrantStore& grants, const PathInput& input) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Read, Leaf::Resolve));
  // Reads the path that authorize returned, not the text in the input, so the metadata belongs to
  // what was checked.
  auto m = metadata_no_symlinks(auth.path);
  if (!m) return fail(code::kNotFound, msg::kPathUnavailableStat);
  return metadata_json(auth.path, *m);
}

}  // namespace qova_desktop_app_lib::files
