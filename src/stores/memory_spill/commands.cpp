#include "src/stores/memory_spill/commands.h"

#include <span>
#include <string>
#include <vector>

#include "platform/base/ascii.h"
#include "src/stores/memory_spill/store.h"

namespace qova_desktop_app_lib::memory_spill {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;
using commands::Reply;

std::unexpected<Error> refuse(std::string_view sentence) { return qova::base::fail(std::string(sentence)); }

// Visible ASCII, space and tab only.
bool is_plain_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Runs one store operation for the caller: window gate, generation, work().
template <class T>
Result<T> run(const Call& call,
              std::function<Result<T>(Store&, const std::string& owner, std::uint64_t generation)> op) {
  auto who = QOVA_TRY(owner(call.window_label()));
  auto* state = QOVA_TRY(call.state<MemorySpillState>("state"));
  std::uint64_t expected = state->current_generation();
  return work<T>(*state, expected,
                 [op = std::move(op), who = std::move(who), expected](Store& s) { return op(s, who, expected); });
}

Answer unit(const Result<void>& r) {
  QOVA_TRY(r);
  return Reply(Json(nullptr));
}

Answer open_body(const Call& call) {
  auto id = QOVA_TRY(
      run<std::string>(call, [](Store& s, const std::string& who, std::uint64_t g) { return s.open(who, g); }));
  return Reply(Json(id));
}

Answer begin_body(const Call& call) {
  auto session = QOVA_TRY(call.arg<std::string>("session"));
  auto bytes = QOVA_TRY(call.arg<std::uint64_t>("bytes"));
  auto id = QOVA_TRY(run<std::string>(
      call, [&](Store& s, const std::string& who, std::uint64_t) { return s.begin(who, session, bytes); }));
  return Reply(Json(id));
}

// The headers and the body of an append, read in that order.
struct ChunkCall {
  std::string session;
  std::string record;
  std::uint64_t offset = 0;
};

Result<ChunkCall> chunk_call(const Call& call) {
  auto raw = call.raw();
  // This shell carries request headers only with raw bodies.
  if (!raw) return refuse(msg::kInvalidChunk);
  std::string values[3];
  const char* names[3] = {"x-qova-cache-session", "x-qova-cache-record", "x-qova-cache-offset"};
  for (int i = 0; i < 3; ++i) {
    auto v = (*raw)->header(names[i]);
    if (!v || !is_plain_header_value(*v)) return refuse(msg::kMissingHeader);
    values[i] = std::string(*v);
  }
  auto offset = parse_offset(values[2]);
  if (!offset) return refuse(msg::kInvalidOffset);
  const auto& body = (*raw)->body;
  if (body.empty() || body.size() > kMaxChunkBytes) return refuse(msg::kInvalidChunk);
  return ChunkCall{std::move(values[0]), std::move(values[1]), *offset};
}

Answer append_body(const Call& call) {
  QOVA_TRY(owner(call.window_label()));
  auto chunk = QOVA_TRY(chunk_call(call));
  auto bytes = QOVA_TRY(call.take_raw_body());  // moved on to the record's writes
  return unit(run<void>(call, [&](Store& s, const std::string& owner_label, std::uint64_t) -> Result<void> {
    auto* session = QOVA_TRY(s.session(owner_label, chunk.session));
    return session->append(chunk.record, chunk.offset, std::move(bytes));
  }));
}

// On the main thread, where the chunk arrives: a well-formed chunk of a
// live session's record is handed to the record's writes when the store's
// lock is free and the writes are not behind, with no trip through the
// blocking pool and back; anything else goes on to append_body, the call
// untouched, which waits or answers with its sentence.
std::optional<Answer> append_quick(const Call& call) {
  auto who = owner(call.window_label());
  auto chunk = chunk_call(call);
  auto state = call.state<MemorySpillState>("state");
  if (!who || !chunk || !state) return std::nullopt;
  const std::uint64_t expected = (*state)->current_generation();
  std::optional<RecordWriter::Start> start;
  {
    auto store = (*state)->store()->try_lock();
    if (!store) return std::nullopt;
    auto session = (*store)->session(*who, chunk->session);
    if (!session || (*state)->current_generation() != expected) return std::nullopt;
    start = (*session)->append_if_ready(chunk->record, chunk->offset, *call.raw_body());
    if (!start) return std::nullopt;
  }
  // The write starts once the answer is out, so that the thread that takes
  // it does not hold the answer back.
  call.after_answer(std::move(*start));
  // As in work(): a reload meanwhile ends the call, what it did stays done.
  if ((*state)->current_generation() != expected) return refuse(msg::kSessionEnded);
  return Reply(Json(nullptr));
}

// The commands that name a session and a record.
template <class T>
Result<T> on_record(const Call& call, std::function<Result<T>(Session&, const std::string& id)> op) {
  auto session = QOVA_TRY(call.arg<std::string>("session"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  return run<T>(call, [&](Store& s, const std::string& who, std::uint64_t) -> Result<T> {
    auto* live = QOVA_TRY(s.session(who, session));
    return op(*live, id);
  });
}

Answer finish_body(const Call& call) {
  return unit(on_record<void>(call, [](Session& s, const std::string& id) { return s.finish(id); }));
}

Answer read_body(const Call& call) {
  auto session = QOVA_TRY(call.arg<std::string>("session"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto offset = QOVA_TRY(call.arg<std::uint64_t>("offset"));
  auto length = QOVA_TRY(call.arg<std::uint64_t>("length"));
  auto bytes = QOVA_TRY(run<std::vector<std::uint8_t>>(
      call, [&](Store& s, const std::string& who, std::uint64_t) -> Result<std::vector<std::uint8_t>> {
        auto* live = QOVA_TRY(s.session(who, session));
        return live->read(id, offset, length);
      }));
  return Reply(commands::Bytes{std::move(bytes)});
}

Answer remove_body(const Call& call) {
  return unit(on_record<void>(call, [](Session& s, const std::string& id) -> Result<void> {
    s.remove(id);
    return {};
  }));
}

Answer clear_body(const Call& call) {
  auto session = QOVA_TRY(call.arg<std::string>("session"));
  return unit(run<void>(call, [&](Store& s, const std::string& who, std::uint64_t) { return s.clear(who, session); }));
}

}  // namespace

std::optional<std::uint64_t> parse_offset(std::string_view text) { return qova::base::parse_decimal_u64(text, true); }

void register_commands(commands::Table& table) {
  table.add({.name = "memory_spill_open", .lane = Lane::Blocking, .body = open_body});
  table.add({.name = "memory_spill_begin", .lane = Lane::Blocking, .body = begin_body});
  table.add({.name = "memory_spill_append", .lane = Lane::Blocking, .body = append_body, .quick = append_quick});
  table.add({.name = "memory_spill_finish", .lane = Lane::Blocking, .body = finish_body});
  table.add({.name = "memory_spill_read", .lane = Lane::Blocking, .body = read_body});
  table.add({.name = "memory_spill_remove", .lane = Lane::Blocking, .body = remove_body});
  table.add({.name = "memory_spill_clear", .lane = Lane::Blocking, .body = clear_body});
}

}  // namespace qova_desktop_app_lib::memory_spill
