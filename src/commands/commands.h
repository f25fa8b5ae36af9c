#pragma once
// The command table: each module registers its rows (name, how it runs, a
// body that decodes its arguments in declared order and calls the module).
// The dispatcher (src/lib) matches names, runs synchronous bodies on the
// main thread, asynchronous ones on the worker pool and blocking ones
// (file, keychain, export work) on the blocking pool, after a row's quick
// body when it has one, and answers each call exactly once.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/arg_reader.h"
#include "platform/base/json_text.h"
#include "platform/base/raw_body.h"
#include "platform/rt/cancel.h"
#include "platform/shell/reply.h"
#include "platform/shell/state_map.h"
#include "src/commands/decode.h"

namespace qova_desktop_app_lib::commands {

// The body and headers of a raw-body call, as the shell read them.
using RawRequest = qova::base::RawBody;

// The row kit (platform/shell/reply.h), shared with the plugin rows.
using qova::shell::Answer;
using qova::shell::Bytes;
using qova::shell::Lane;
using qova::shell::Reply;

// One JSON value written as compact text already (a large answer that is
// cheaper to keep as text than to build as a value each time).
using JsonText = qova::base::JsonText;

// Managed state, looked up by type: a view of a shell StateMap. In the
// program that map is the App's own (Builder::states), so a value managed
// once is seen by App::state and by Call::state alike; a registry made
// alone (unit tests) views a map of its own. Copies view the same map.
class StateRegistry {
 public:
  StateRegistry() : map_(std::make_shared<qova::shell::StateMap>()) {}
  explicit StateRegistry(std::shared_ptr<qova::shell::StateMap> map) : map_(std::move(map)) {}

  template <class T>
  void manage(std::shared_ptr<T> value) {
    map_->template manage<T>(std::move(value));
  }
  template <class T>
  T* get() const {
    return map_->template get<T>();
  }
  const std::shared_ptr<qova::shell::StateMap>& map() const { return map_; }

 private:
  std::shared_ptr<qova::shell::StateMap> map_;
};

// What a command body sees of one invocation.
class Call {
 public:
  // A call with a JSON object of arguments.
  Call(std::string command, Json args, std::string window_label, const StateRegistry* states = nullptr);
  // A raw-body call.
  Call(std::string command, RawRequest raw, std::string window_label, const StateRegistry* states = nullptr);

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  bool is_raw() const { return raw_.has_value(); }

  // The keyed arguments, read as every command reads them
  // (platform/base/arg_reader.h). A required one fails with
  // "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
  // or the same outer text with the decoder's message; an optional one
  // decodes missing or null to absent. take_arg() moves a string or JSON
  // value out of the call instead of copying it (the key then holds null):
  // for a body that reads a large argument once.
  template <class T>
  Result<T> arg(const char* key) const {
    QOVA_TRY(json_payload(key));
    return reader().template arg<T, Decode<T>>(key);
  }
  template <class T>
  Result<T> take_arg(const char* key) const {
    QOVA_TRY(json_payload(key));
    return reader().template take_arg<T, Decode<T>>(key);
  }
  template <class T>
  Result<std::optional<T>> opt_arg(const char* key) const {
    QOVA_TRY(json_payload(key));
    return reader().template opt_arg<T, Decode<T>>(key);
  }

  // The raw request of a raw-body command.
  Result<const RawRequest*> raw() const;
  // Moves the raw body out of the call, so that a body can hand the bytes on
  // without a copy; the request keeps its headers and an empty body.
  Result<std::vector<std::uint8_t>> take_raw_body() const;
  // The raw body in place, for a quick body that moves the bytes on only
  // when it answers (null for a JSON call).
  std::vector<std::uint8_t>* raw_body() const { return raw_ ? &raw_->body : nullptr; }

  // Work a quick body leaves for the main thread once the call's answer has
  // gone out to the page (at once when the quick body gives no answer):
  // what must not hold the answer back. Run by the dispatcher; only a quick
  // body (see QuickBody) leaves any.
  void after_answer(std::function<void()> work) const { after_answer_.push_back(std::move(work)); }
  std::vector<std::function<void()>> take_after_answer() const { return std::exchange(after_answer_, {}); }

  // What a quick body that gives no answer leaves for the row's body (a
  // reservation the body takes up, say); it lives as long as the call.
  template <class T>
  void hold(std::shared_ptr<T> value) const {
    held_ = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> held() const {
    auto* p = std::any_cast<std::shared_ptr<T>>(&held_);
    return p ? *p : nullptr;
  }

  // Cancelled when the calling webview reloads or is destroyed (set by the
  // dispatcher for calls off the main thread; never cancelled otherwise).
  const qova::rt::CancelToken& cancel_token() const { return token_; }
  void set_cancel_token(qova::rt::CancelToken token) { token_ = std::move(token); }

  // Managed state by type; `name` is the argument's name in the failure text.
  template <class T>
  Result<T*> state(const char* name) const {
    T* p = states_ ? states_->template get<T>() : nullptr;
    if (!p) return std::unexpected(state_not_managed(name));
    return p;
  }

  const StateRegistry* states() const { return states_; }

 private:
  // Fails for a raw-body call, which has no keyed arguments.
  Result<void> json_payload(const char* key) const;
  qova::base::ArgReader reader() const { return qova::base::ArgReader(command_, args_); }
  Error state_not_managed(const char* name) const;

  // Mutable only so that take_arg() and take_raw_body() can move values on
  // and a quick body can leave work for after its answer: a call belongs to
  // the one body that runs it.
  std::string command_;
  mutable Json args_;
  mutable std::optional<RawRequest> raw_;
  mutable std::vector<std::function<void()>> after_answer_;
  mutable std::any held_;
  std::string window_label_;
  const StateRegistry* states_;
  qova::rt::CancelToken token_ = qova::rt::CancelToken::never();
};

using Body = std::function<Answer(const Call&)>;
// The quick lane: a narrow fast path for the two streaming appends whose
// chunks arrive on the main thread one after another and would each pay a
// trip to the blocking pool and back for work that is usually ready at
// once (append_file_export_chunk, memory_spill_append), and for the file
// commands' watch start, which must be known from the moment it is received
// so that a cancel sent right after it finds it. It is not a way to make
// other commands faster; an ordinary row has none.
//
// A quick body runs on the main thread before the row's Async or Blocking
// body and gives the answer, or nothing when the call needs the body, which
// then runs with the call as the quick body left it. It may read the call,
// take a lock only with try_lock, and leave work for after the answer
// (Call::after_answer, e.g. starting a write posted unstarted). It must not
// wait for anything (no blocking lock, disk, dialog or keychain), must not
// consume the call when it gives nothing (the body still needs the
// arguments and raw bytes), and answers with a sentence like the body's.
using QuickBody = std::function<std::optional<Answer>(const Call&)>;

// A row: {.name = "tasks_list", .lane = Lane::Async, .body = ...}.
struct Command {
  std::string name;
  Lane lane = Lane::Main;
  Body body;
  // The quick lane (see QuickBody): only the rows named there have one.
  QuickBody quick = nullptr;
};

class Table {
 public:
  // Adds a row; a name registered twice keeps the first row (and is a
  // programming error reported by the return value).
  bool add(Command command);
  // Exact, case-sensitive match.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<Command> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The main-window gate: fails with `sentence` unless the caller is `main`.
Result<void> require_main_window(const Call& call, std::string_view sentence);

}  // namespace qova_desktop_app_lib::commands
