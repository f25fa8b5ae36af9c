/*
 * Implements the checks on a call's payload and the table that maps a command name to its row. The
 * constructor used decides whether a Call carries JSON arguments or a raw body, and raw_ being set
 * is what tells them apart afterwards. Table keeps its rows in the order added, with an index from
 * name to position.
 */
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::commands {

Call::Call(std::string command, Json args, std::string window_label, const StateRegistry* states)
    : command_(std::move(command)), args_(std::move(args)), window_label_(std::move(window_label)), states_(states) {}

Call::Call(std::string command, RawRequest raw, std::string window_label, const StateRegistry* states)
    : command_(std::move(command)), raw_(std::move(raw)), window_label_(std::move(window_label)), states_(states) {}

Result<void> Call::json_payload(const char* key) const {
  if (!raw_) return {};
  return qova::base::fail("command " + command() + " expected a value for key " + key +
                          " but the IPC call used a bytes payload");
}

Error Call::state_not_managed(const char* name) const {
  return Error("state not managed for field `" + std::string(name) + "` on command `" + command() +
               "`. You must call `.manage()` before using this command");
}

Result<const RawRequest*> Call::raw() const {
  if (!raw_)
    return qova::base::fail("command " + command() +
                            " expected a raw request body but the IPC call used a JSON payload");
  return &*raw_;
}

Result<std::vector<std::uint8_t>> Call::take_raw_body() const {
  QOVA_TRY(raw());
  // The request stays in place with an empty body, so a second take succeeds and returns no bytes.
  return std::exchange(raw_->body, {});
}

bool Table::add(Command command) {
  // The test comes before any change, so a refused duplicate leaves rows and index as they were.
  if (index_.contains(command.name)) return false;
  rows_.push_back(std::move(command));
  // Rebuild the index: string_views point into the rows, which may move.
  index_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].name, i);
  return true;
}

const Command* Table::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer leads into rows_, so it should not be kept across a later add(), which may move
  // the rows.
  return it == index_.end() ? nullptr : &rows_[it->second];
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  for (const auto& r : rows_) out.push_back(r.name);
  return out;
}

Result<void> require_main_window(const Call& call, std::string_view sentence) {
  if (call.window_label() == "main") return {};
  return qova::base::fail(std::string(sentence));
}

}  // namespace qova_desktop_app_lib::commands
