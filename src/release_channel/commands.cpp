/*
 * Turns the four release channel commands into calls of check, download, install and discard, and
 * decodes channel names from JSON. The rows read their arguments before the managed state, so a
 * bad argument is reported before any release work starts. Errors are handed on unchanged as the
 * command's error, and success answers with the check's JSON or with null. Discard differs in that
 * it still answers null when the state is not available.
 */
#include "src/release_channel/commands.h"

#include "platform/shell/app.h"
#include "src/release_channel/release_channel.h"

namespace qova_desktop_app_lib::commands {

Result<release_channel::Channel> Decode<release_channel::Channel>::from(const Json& v) {
  // The type is tested first so that the read below only ever meets a string. The match after it
  // is exact and case-sensitive: "Stable" ends in the unknown variant error.
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto name = v.get<std::string>();
  if (name == "stable") return release_channel::Channel::Stable;
  if (name == "alpha") return release_channel::Channel::Alpha;
  return qova::base::fail("unknown variant `" + name + "`, expected `stable` or `alpha`");
}

}  // namespace qova_desktop_app_lib::commands

namespace qova_desktop_app_lib::release_channel {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;

// Arguments are decoded one by one and the first failure ends the row, so a call with several bad
// arguments reports only the first.
Answer check_row(const Call& call) {
  CheckArgs args;
  auto channel = call.arg<Channel>("channel");
  if (!channel) return std::unexpected(channel.error());
  auto running_channel = call.arg<Channel>("runningChannel");
  if (!running_channel) return std::unexpected(running_channel.error());
  auto running_release_id = call.arg<std::string>("runningReleaseId");
  if (!running_release_id) return std::unexpected(running_release_id.error());
  auto expected_uid = call.opt_arg<std::string>("expectedUid");
  if (!expected_uid) return std::unexpected(expected_uid.error());
  auto dev = call.arg<bool>("dev");
  if (!dev) return std::unexpected(dev.error());
  auto state = call.state<ReleaseChannelState>("state");
  if (!state) return std::unexpected(state.error());
  args.channel = *channel;
  args.running_channel = *running_channel;
  args.running_release_id = std::move(*running_release_id);
  args.expected_uid = std::move(*expected_uid);
  args.dev = *dev;
  auto result = check(**state, args);
  if (!result) return std::unexpected(result.error());
  return Json(std::move(*result));
}

Answer download_row(const Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto state = call.state<ReleaseChannelState>("state");
  if (!state) return std::unexpected(state.error());
  auto app = call.state<qova::shell::App>("app");
  if (!app) return std::unexpected(app.error());
  // The progress callback keeps this plain pointer, so the App must stay alive for as long as
  // download can call back.
  qova::shell::App* shell = *app;
  // Every window hears the progress; a failed emission is ignored.
  auto done = download(**state, *id, [shell](const Json& payload) { (void)shell->emit(kProgressEvent, payload); });
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

Answer install_row(const Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto state = call.state<ReleaseChannelState>("state");
  if (!state) return std::unexpected(state.error());
  if (auto done = install(**state, *id); !done) return std::unexpected(done.error());
  return Json(nullptr);
}

Answer discard_row(const Call& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  // Without the state the error is swallowed and the answer is still null; only a bad `id` makes
  // this command fail.
  auto state = call.state<ReleaseChannelState>("state");
  if (state) discard(**state, *id);
  return Json(nullptr);
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({"release_channel_check", commands::Runs::Async, check_row});
  table.add({"release_channel_download", commands::Runs::Async, download_row});
  table.add({"release_channel_install", commands::Runs::Async, install_row});
  table.add({"release_channel_discard", commands::Runs::Sync, discard_row});
}

}  // namespace qova_desktop_app_lib::release_channel
