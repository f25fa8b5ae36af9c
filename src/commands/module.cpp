/*
 * Builds the context that start-up steps receive and finds its two data folders on first request.
 * Both accessors go through resolve_once with their own cached member, so a resolver that has
 * given a folder is not asked again.
 */
#include "src/commands/module.h"

namespace qova_desktop_app_lib::commands {
namespace {

Result<std::filesystem::path> resolve_once(std::optional<std::filesystem::path>& cached, const DirResolver& resolve,
                                           const char* sentence) {
  if (cached) return *cached;
  auto dir = resolve ? resolve() : Result<std::filesystem::path>(qova::base::fail(sentence));
  // The resolver's own error is replaced by the fixed sentence. Nothing is cached on failure, so a
  // later call asks again.
  if (!dir) return qova::base::fail(kFatalCode, sentence);
  cached = std::move(*dir);
  return *cached;
}

}  // namespace

SetupContext::SetupContext(qova::shell::App& app, StateRegistry& states, DirResolver data_dir,
                           DirResolver local_data_dir, StandIns stand_ins)
    : app_(app),
      states_(states),
      data_dir_resolver_(std::move(data_dir)),
      local_data_dir_resolver_(std::move(local_data_dir)),
      stand_ins_(std::move(stand_ins)) {}

Result<std::filesystem::path> SetupContext::data_dir() {
  return resolve_once(data_dir_, data_dir_resolver_, "no app data dir");
}

Result<std::filesystem::path> SetupContext::local_data_dir() {
  return resolve_once(local_data_dir_, local_data_dir_resolver_, "no local app data dir");
}

}  // namespace qova_desktop_app_lib::commands
