#include "src/files/executor.h"

#include <exception>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/rt/blocking.h"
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
FileResult<Json> decode_and_run(const Json& payload,
                                const std::function<FileResult<Json>(const Input&)>& operation) {
  auto input = QOVA_TRY(parse<Input>(payload));
  return operation(input);
}

// The commands that hold the grant store's read side on this thread.
FileResult<Json> run_locked(const AppFilesState& state, const GrantStore& grants, std::string_view command,
                            const Json& payload, const qova::rt::CancelToken& abandoned) {
  if (command == "files_stat")
    return decode_and_run<PathInput>(payload, [&](const PathInput& in) { return stat_path(grants, in); });
  if (command == "files_read")
    return decode_and_run<ReadInput>(payload, [&](const ReadInput& in) { return read_range(grants, in); });
  if (command == "files_move")
    return decode_and_run<MoveInput>(payload,
                                     [&](const MoveInput& in) { return move_path(state.trash_dir(), grants, in); });
  if (command == "files_undo")
    return decode_and_run<UndoInput>(
        payload, [&](const UndoInput& in) { return undo_item(state.trash_dir(), grants, in.undo_token); });
  if (command == "files_roots") return roots(grants);
  if (command == "files_write")
    return decode_and_run<WriteInput>(payload, [&](const WriteInput& in) { return write_file(grants, in); });
  if (command == "files_mkdir")
    return decode_and_run<MkdirInput>(payload, [&](const MkdirInput& in) { return make_directory(grants, in); });
  if (command == "files_delete")
    return decode_and_run<DeleteInput>(
        payload, [&](const DeleteInput& in) { return delete_path(state.trash_dir(), grants, in); });
  if (command == "files_transfer_upload")
    return decode_and_run<UploadInput>(payload, [&](const UploadInput& in) {
      return upload_transfer(grants, in, state.transfer_settings(), abandoned);
    });
  if (command == "files_transfer_prepare")
    return decode_and_run<PathInput>(payload, [&](const PathInput& in) { return prepare_transfer(grants, in); });
  return fail(code::kUnsupportedCommand, msg::kUnsupportedCommand);
}

FileResult<Json> run_command(AppFilesState& state, std::string_view command, const Json& payload,
                             const qova::rt::CancelToken& abandoned) {
  if (command == "files_list") {
    auto input = QOVA_TRY(parse<ListInput>(payload));
    return run_background_file_read<ListInput>(state, std::move(input), list_with_cancel, abandoned);
  }
  if (command == "files_search") {
    auto input = QOVA_TRY(parse<SearchInput>(payload));
    return run_background_file_read<SearchInput>(state, std::move(input), search_with_cancel, abandoned);
  }
  if (command == "files_watch_start") {
    auto input = QOVA_TRY(parse<WatchInput>(payload));
    Path dir;
    {
      // The grant store is held only for the check, never while the watch waits.
      auto grants = state.read_grants();
      auto auth = QOVA_TRY(authorize(*grants, input.path, Access::Read, Leaf::Resolve));
      dir = auth.path;
    }
    return watch_start(state, dir, input, abandoned);
  }
  auto grants = state.read_grants();
  return run_locked(state, *grants, command, payload, abandoned);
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
             const qova::rt::CancelToken& abandoned) {
  if (command == "files_watch_cancel") {
    auto r = watch_cancel_command(state, payload);
    return r ? success(std::move(*r)) : failure(r.error());
  }
  auto permit = state.command_permits().try_acquire();
  if (!permit) return failure(file_error(code::kTooManyCommands, msg::kTooManyCommands));
  auto r = run_command(state, command, payload, abandoned);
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
