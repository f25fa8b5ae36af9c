/*
 * Opens, re-targets and closes the floating meeting prompt, and registers the commands that pages
 * call for it. A command decodes its arguments into PromptArgs, which becomes the page address;
 * the window is then either found by its label or created at the computed position. The label is
 * the only link between calls, as no window handle is stored here. The detection command touches
 * no window: it writes the switch that the watcher thread reads.
 */
#include <algorithm>

#include "platform/shell/plugins/desktop.h"
#include "src/meetings/meeting/meeting.h"
#include "src/shell/macos_panel/floating.h"

namespace qova_desktop_app_lib::meeting {
namespace {

using qova::shell::App;

std::unexpected<qova::base::Error> failed(const qova::base::Error& e) { return std::unexpected(e); }

}  // namespace

std::string prompt_address(const PromptArgs& args) {
  using macos_panel::encode_value;
  return "/meeting-prompt?app=" + encode_value(args.app_name) + "&agentId=" + encode_value(args.agent_id) +
         "&orgId=" + encode_value(args.org_id) + "&userId=" + encode_value(args.user_id);
}

qova::shell::Position prompt_placement(const std::optional<qova::shell::Monitor>& primary) {
  auto d = macos_panel::display_points(primary);
  int ox = primary ? primary->position.x : 0;
  int oy = primary ? primary->position.y : 0;
  // The prompt keeps a margin of 24 to the right and top edges. On a display at x 100 that is 1920
  // wide, x is 100 + 1920 - 320 - 24 = 1676. A display narrower than 344 would give a negative
  // offset, so the clamp puts the prompt at its left edge.
  return {ox + static_cast<int>(std::max(d.width - kPromptWidth - 24, 0.0)), oy + 24};
}

Result<void> open_meeting_prompt(App& app, const PromptArgs& args) {
  const auto address = prompt_address(args);
  // An open prompt only gets the new address; no placement is computed on this path.
  if (auto w = app.window(kPromptLabel)) {
    macos_panel::bring_back(*w, address);
    return {};
  }
  const auto at = prompt_placement(qova::shell::plugins::desktop::primary_monitor(app));
  auto created = macos_panel::create_floating(
      app, macos_panel::floating_window(std::string(kPromptLabel), address, {kPromptWidth, kPromptHeight}, false), at,
      "meeting", "prompt");
  if (!created) return failed(created.error());
  auto w = *created;
  // A window that cannot be shown is closed again. Left open, it would be found by its label next
  // time and be treated as an existing prompt.
  if (auto shown = w->show(); !shown) {
    (void)w->close();
    return failed(shown.error());
  }
  return {};
}

Result<void> close_meeting_prompt(App& app) { return macos_panel::post_close(app, kPromptLabel); }

void register_commands(commands::Table& table) {
  using commands::Answer;
  using commands::Call;
  using commands::Json;
  using commands::Lane;
  table.add({.name = "set_meeting_detection_enabled", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto enabled = QOVA_TRY(call.arg<bool>("enabled"));
               auto detection = QOVA_TRY(call.state<DetectionSwitch>("detection"));
               // This is the object the watcher's `enabled` callback loads, so the change counts
               // from its next poll.
               detection->enabled.store(enabled, std::memory_order_relaxed);
               return Json(nullptr);
             }});
  table.add({.name = "open_meeting_prompt", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               PromptArgs args;
               // Each key is paired with the field it fills. An argument that fails to decode ends
               // the command before any window is touched.
               for (auto [key, slot] : {std::pair{"appName", &args.app_name}, std::pair{"agentId", &args.agent_id},
                                        std::pair{"orgId", &args.org_id}, std::pair{"userId", &args.user_id}}) {
                 auto v = QOVA_TRY(call.opt_arg<std::string>(key));
                 *slot = std::move(v);
               }
               auto app = QOVA_TRY(call.state<App>("app"));
               QOVA_TRY(open_meeting_prompt(*app, args));
               return Json(nullptr);
             }});
  table.add({.name = "close_meeting_prompt", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto app = QOVA_TRY(call.state<App>("app"));
               QOVA_TRY(close_meeting_prompt(*app));
               return Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::meeting
