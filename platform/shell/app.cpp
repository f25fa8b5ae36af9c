/*
 * Carries the answer to a page call, keeps the answer-time counters and parses plugin command
 * names. Every Responder method that answers ends in State::send(), which lets only the first
 * through to the sink. Moving a Responder hands over its State, so the duty to answer moves with
 * it.
 */
#include "platform/shell/app.h"

// GCC 12 under -fsanitize=address reports the moves of
// std::expected<std::variant<...>> below as possibly uninitialised, a known
// false positive of its inliner; the warning stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>

namespace qova::shell {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void send(Answer r) {
    // The exchange picks one winner among racing threads, so the sink is used by that thread alone
    // without a lock.
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(r));
    // Frees whatever the sink captured now, even if the State lives on.
    sink = nullptr;
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far is rejected first, because the assignment below drops its State and
    // with it the way to answer.
    if (state_ && !state_->answered) {
      state_->send(std::unexpected(Error("Command " + state_->command + " ended without an answer.")));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered) {
    state_->send(std::unexpected(Error("Command " + state_->command + " ended without an answer.")));
  }
}

void Responder::resolve(Json value) {
  if (!state_) return;
  Answer r(std::in_place, std::move(value));
  state_->send(std::move(r));
}
void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
  if (!state_) return;
  Answer r(std::in_place, Bytes{std::move(bytes)});
  state_->send(std::move(r));
}
void Responder::resolve_json_text(JsonText text) {
  if (!state_) return;
  Answer r(std::in_place, std::move(text));
  state_->send(std::move(r));
}
void Responder::reject(std::string sentence) {
  if (state_) state_->send(std::unexpected(Error(std::move(sentence))));
}
void Responder::answer(Answer answer) {
  if (state_) state_->send(std::move(answer));
}
bool Responder::answered() const { return !state_ || state_->answered; }

// The moved-from handle is left with a null state_, so its destructor does not reject the call.
std::shared_ptr<Responder> Responder::share() && { return std::make_shared<Responder>(std::move(*this)); }

bool PluginCall::url_in_scope(std::string_view group, std::string_view url) const {
  return app.capabilities().url_allowed(label, group, url);
}
bool PluginCall::path_in_scope(std::string_view group, std::string_view path) const {
  return app.capabilities().path_allowed(label, group, path);
}

namespace {
std::atomic<std::uint64_t> g_answers_on_main{0};
std::atomic<std::uint64_t> g_answer_ns_on_main{0};
}  // namespace

AnswerTiming main_thread_answer_timing() {
  // The counters are read one after the other, so a concurrent add may show in one and not yet in
  // the other.
  return AnswerTiming{g_answers_on_main.load(std::memory_order_relaxed),
                      g_answer_ns_on_main.load(std::memory_order_relaxed)};
}
void add_main_thread_answer_time(std::uint64_t nanoseconds) {
  g_answers_on_main.fetch_add(1, std::memory_order_relaxed);
  g_answer_ns_on_main.fetch_add(nanoseconds, std::memory_order_relaxed);
}

std::optional<PluginCommandName> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  // The split is at the first bar: "plugin:a|b|c" gives "a" and "b|c", while "plugin:|b" and
  // "plugin:a|" have an empty half and yield nullopt.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommandName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace qova::shell
