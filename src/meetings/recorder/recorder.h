#pragma once
// The recorder pill: a small floating window, `recorder-pill`, at the
// bottom-right of the primary display that shows a running recording while
// the main window is put away. Its page reveals itself once it has painted
// (reveal_recorder_pill); if it does not within 1.2 s, the pill is shown
// anyway.
//
// Threading: everything here runs on the main thread, except pill_open(),
// which any thread may ask.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::recorder {

using qova::base::Result;

inline constexpr std::string_view kLabel = "recorder-pill";
inline constexpr int kWidth = 52;
inline constexpr int kHeight = 108;
inline constexpr int kWarningHeight = 134;
inline constexpr std::chrono::milliseconds kFallbackShow{1200};

struct PillArgs {
  std::optional<std::string> agent_id;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
};

// "/recorder-pill?agentId=..&orgId=..&userId=.."
std::string page_address(const PillArgs& args);
// Where a new pill goes on the primary display (1440 x 900 without one).
qova::shell::Position placement(const std::optional<qova::shell::Monitor>& primary);

Result<void> open_recorder_pill(qova::shell::App& app, const PillArgs& args);
Result<void> reveal_recorder_pill(qova::shell::App& app);
Result<void> close_recorder_pill(qova::shell::App& app);
Result<void> expand_recorder(qova::shell::App& app);
Result<void> collapse_recorder(qova::shell::App& app);
Result<void> set_recorder_pill_warning(qova::shell::App& app, bool showing);

// Whether a pill window of `app` exists now. Any thread.
bool pill_open(qova::shell::App& app);

// open_recorder_pill, reveal_recorder_pill, close_recorder_pill,
// expand_recorder, collapse_recorder, set_recorder_pill_warning:
// synchronous.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::recorder
