/*
 * Exposes the release channel operations as commands and decodes channel names from JSON. The rows
 * keep nothing themselves: offers live in ReleaseChannelState under the id that check returns, and
 * the page passes that id to download, install or discard. QOVA_TRY ends a row at the first failed
 * argument, state lookup or operation, and that error becomes the command's answer.
 */
#include "src/releases/release_channel/commands.h"

#include "platform/shell/app.h"
#include "src/releases/release_channel/release_channel.h"

namespace qova_desktop_app_lib::commands {

// Serves both `channel` and `runningChannel`. Matching is case-sensitive, and the error quotes the
// name received.
Result<release_channel::Channel> Decode<release_channel::Channel>::from(const Json& v) {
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

Answer check_row(const Call& call) {
  CheckArgs args;
  auto channel = QOVA_TRY(call.arg<Channel>("channel"));
  auto running_channel = QOVA_TRY(call.arg<Channel>("runningChannel"));
  auto running_release_id = QOVA_TRY(call.arg<std::string>("runningReleaseId"));
  auto expected_uid = QOVA_TRY(call.opt_arg<std::string>("expectedUid"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  auto state = QOVA_TRY(call.state<ReleaseChannelState>("state"));
  args.channel = channel;
  args.running_channel = running_channel;
  args.running_release_id = std::move(running_release_id);
  args.expected_uid = std::move(expected_uid);
  args.dev = dev;
  auto result = QOVA_TRY(check(*state, args));
  return Json(std::move(result));
}

Answer download_row(const Call& call) {
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto state = QOVA_TRY(call.state<ReleaseChannelState>("state"));
  auto app = QOVA_TRY(call.state<qova::shell::App>("app"));
  // Every window hears the progress (through the App's gate: nothing after
  // quit); a failed emission is ignored.
  QOVA_TRY(download(
      *state, id,
      [gate = app->gate()](const Json& payload) {
        gate->with([&](qova::shell::App& shell) { (void)shell.emit(kProgressEvent, payload); });
      },
      call.cancel_token()));
  return Json(nullptr);
}

// A failure does not always use up the offer: install puts it back in several cases, and the same
// id can then be tried again.
Answer install_row(const Call& call) {
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto state = QOVA_TRY(call.state<ReleaseChannelState>("state"));
  QOVA_TRY(install(*state, id));
  return Json(nullptr);
}

Answer discard_row(const Call& call) {
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  // QOVA_TRY is not used here on purpose of the result: without the state there is no offer to
  // drop, so the answer is null, as it is for an unknown id.
  auto state = call.state<ReleaseChannelState>("state");
  if (state) discard(**state, id);
  return Json(nullptr);
}

}  // namespace

// Check, download and install block on network requests, so they must stay off the main thread.
// Discard only removes a map entry under a short lock, which is why it can run there.
void register_commands(commands::Table& table) {
  table.add({.name = "release_channel_check", .lane = commands::Lane::Async, .body = check_row});
  table.add({.name = "release_channel_download", .lane = commands::Lane::Async, .body = download_row});
  table.add({.name = "release_channel_install", .lane = commands::Lane::Async, .body = install_row});
  table.add({.name = "release_channel_discard", .lane = commands::Lane::Main, .body = discard_row});
}

}  // namespace qova_desktop_app_lib::release_channel
