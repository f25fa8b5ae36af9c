#include "src/files/executor.h"

#include <exception>
#include <map>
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

FileResult<Json> watch_cancel_command(AppFilesState& state, const Json& payload) {
  if (!payload.is_object()) return fail(code::kInvalidPayload, msg::kWatchIdRequired);
  auto it = payload.find("watchId");
  if (it == payload.end() || !it->is_string()) return fail(code::kInvalidPayload, msg::kWatchIdRequired);
  return state.watch_cancel(it->get<std::string>());
}

template <class Input>
FileResult<Json> decode_and_run(const Json& payload, const std::function<FileResult<Json>(const Input&)>& operation) {
  auto input = QOVA_TRY(parse<Input>(payload));
  return operation(input);
}

// A command that runs with the grant store's read side held on this thread.
using LockedCommand = std::function<FileResult<Json>(const AppFilesState& state, const GrantStore& grants,
                                                     const Json& payload, const qova::rt::CancelToken& abandoned)>;
// A command that takes the grant store itself, for as long as it needs.
using OwnCommand = FileResult<Json> (*)(AppFilesState& state, const Json& payload,
                                        const qova::rt::CancelToken& abandoned);

// A locked command that decodes its payload as `Input` and runs `op`.
template <class Input, class Op>
LockedCommand decoded(Op op) {
  return [op](const AppFilesState& state, const GrantStore& grants, const Json& payload,
              const qova::rt::CancelToken& abandoned) {
    return decode_and_run<Input>(payload, [&](const Input& in) { return op(state, grants, in, abandoned); });
  };
}

const std::map<std::string_view, LockedCommand>& locked_commands() {
  using S = AppFilesState;
  using G = GrantStore;
  using T = qova::rt::CancelToken;
  static const std::map<std::string_view, LockedCommand> table = {
      {"files_stat",
       decoded<PathInput>([](const S&, const G& g, const PathInput& in, const T&) { return stat_path(g, in); })},
      {"files_read",
       decoded<ReadInput>([](const S&, const G& g, const ReadInput& in, const T&) { return read_range(g, in); })},
      {"files_move", decoded<MoveInput>([](const S& s, const G& g, const MoveInput& in, const T&) {
         return move_path(s.trash_dir(), g, in, s.path_locks());
       })},
      {"files_undo", decoded<UndoInput>([](const S& s, const G& g, const UndoInput& in, const T&) {
         return undo_item(s.trash_dir(), g, in.undo_token, s.path_locks());
       })},
      {"files_roots", [](const S&, const G& g, const Json&, const T&) -> FileResult<Json> { return roots(g); }},
      {"files_write",
       decoded<WriteInput>([](const S&, const G& g, const WriteInput& in, const T&) { return write_file(g, in); })},
      {"files_mkdir",
       decoded<MkdirInput>([](const S&, const G& g, const MkdirInput& in, const T&) { return make_directory(g, in); })},
      {"files_delete", decoded<DeleteInput>([](const S& s, const G& g, const DeleteInput& in, const T&) {
         return delete_path(s.trash_dir(), g, in, s.path_locks());
       })},
      {"files_transfer_upload", decoded<UploadInput>([](const S& s, const G& g, const UploadInput& in, const T& t) {
         return upload_transfer(g, in, s.transfer_settings(), t);
       })},
      {"files_transfer_prepare",
       decoded<PathInput>([](const S&, const G& g, const PathInput& in, const T&) { return prepare_transfer(g, in); })},
  };
  return table;
}

FileResult<Json> list_command(AppFilesState& state, const Json& payload, const qova::rt::CancelToken& abandoned) {
  auto input = QOVA_TRY(parse<ListInput>(payload));
  return run_background_file_read<ListInput>(state, std::move(input), list_with_cancel, abandoned);
}

FileResult<Json> search_command(AppFilesState& state, const Json& payload, const qova::rt::CancelToken& abandoned) {
  auto input = QOVA_TRY(parse<SearchInput>(payload));
  return run_background_file_read<SearchInput>(state, std::move(input), search_with_cancel, abandoned);
}

FileResult<Json> watch_start_command(AppFilesState& state, const Json& payload, const qova::rt::CancelToken& abandoned,
                                     WatchReservation* reservation) {
  auto input = QOVA_TRY(parse<WatchInput>(payload));
  Path dir;
  {
    // The grant store is held only for the check, never while the watch waits.
    auto grants = state.read_grants();
    auto auth = QOVA_TRY(authorize(*grants, input.path, Access::Read, Leaf::Resolve));
    dir = auth.path;
  }
  return watch_start(state, dir, input, abandoned, reservation);
}

const std::map<std::string_view, OwnCommand>& own_commands() {
  static const std::map<std::string_view, OwnCommand> table = {
      {"files_list", list_command},
      {"files_search", search_command},
  };
  return table;
}

FileResult<Json> run_command(AppFilesState& state, std::string_view command, const Json& payload,
                             const qova::rt::CancelToken& abandoned, WatchReservation* reservation) {
  if (command == "files_watch_start") return watch_start_command(state, payload, abandoned, reservation);
  if (auto own = own_commands().find(command); own != own_commands().end())
    return own->second(state, payload, abandoned);
  auto grants = state.read_grants();
  auto locked = locked_commands().find(command);
  if (locked == locked_commands().end()) return fail(code::kUnsupportedCommand, msg::kUnsupportedCommand);
  return locked->second(state, *grants, payload, abandoned);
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

Json execute(AppFilesState& state, std::string_view command, const Json& payload,
             const qova::rt::CancelToken& abandoned, WatchReservation* reservation) {
  if (command == "files_watch_cancel") {
    auto r = watch_cancel_command(state, payload);
    return r ? success(std::move(*r)) : failure(r.error());
  }
  // A watch cancelled before it was armed answers so without a permit.
  auto cancelled = [&] { return reservation && reservation->cancelled(); };
  if (cancelled()) return failure(file_error(code::kWatchCancelled, msg::kWatchCancelled));
  auto permit = state.command_permits().try_acquire();
  if (!permit)
    return failure(cancelled() ? file_error(code::kWatchCancelled, msg::kWatchCancelled)
                               : file_error(code::kTooManyCommands, msg::kTooManyCommands));
  auto r = run_command(state, command, payload, abandoned, reservation);
  return r ? success(std::move(*r)) : failure(r.error());
}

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
       token]() mutable -> FileResult<Json> {
        struct Release {
          GrantsRead& grants;
          ~Release() { grants.unlock(); }
        } release{grants};
        return operation(*grants, input, token);
      },
      io_error(msg::kWorkerStopped));
}

template FileResult<Json> run_background_file_read<ListInput>(AppFilesState&, ListInput, BackgroundOperation<ListInput>,
                                                              const qova::rt::CancelToken&);
template FileResult<Json> run_background_file_read<SearchInput>(AppFilesState&, SearchInput,
                                                                BackgroundOperation<SearchInput>,
                                                                const qova::rt::CancelToken&);

Json roots(const GrantStore& grants) {
  Json list = Json::array();
  for (const auto& g : grants.grants) {
    Json r = Json::object();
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
  auto m = metadata_no_symlinks(auth.path);
  if (!m) return fail(code::kNotFound, msg::kPathUnavailableStat);
  return metadata_json(auth.path, *m);
}

}  // namespace qova_desktop_app_lib::files
