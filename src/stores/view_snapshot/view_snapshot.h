#pragma once
// capture_view_snapshot {rect}: a PNG picture of a rectangle of the main
// webview, answered as raw bytes. The rectangle is in CSS pixels of the
// visible area; the page zoom and the display scale are applied. The
// engine works on the main thread and hands its answer back through a
// one-shot channel; the command waits for it at most 15 s.
//
// Failures are the shell's own lower-case texts without a full stop
// ("snapshot timed out", ...), unlike other commands' sentences.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/rt/oneshot.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::view_snapshot {

using qova::base::Result;

namespace msg {
inline constexpr std::string_view kMainOnly = "view snapshots can only be taken in the main window";
inline constexpr std::string_view kInvalidArea = "snapshot area is not valid";
inline constexpr std::string_view kUnreachable = "snapshot could not reach the webview: {}";
inline constexpr std::string_view kNoWebview = "webview is not available";
inline constexpr std::string_view kFailed = "snapshot failed";
inline constexpr std::string_view kNoImage = "snapshot had no image data";
inline constexpr std::string_view kUnreadable = "snapshot image could not be read";
inline constexpr std::string_view kEncode = "snapshot could not be encoded";
inline constexpr std::string_view kEmpty = "snapshot was empty";
inline constexpr std::string_view kTimedOut = "snapshot timed out";
inline constexpr std::string_view kAbandoned = "snapshot was abandoned";
}  // namespace msg

inline constexpr std::chrono::seconds kWaitLimit{15};
inline constexpr double kMaxExtent = 16384;

struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Finite, origin not negative, at least 1 x 1, ending within 16384.
bool is_valid(const ViewRect& r);

// The PNG bytes or an error text.
using Outcome = std::variant<std::vector<std::uint8_t>, std::string>;

// Holds the sending end of one snapshot's channel; the first reply wins,
// and when the last holder goes without a reply the channel closes.
class ReplySlot {
 public:
  explicit ReplySlot(qova::rt::Oneshot<Outcome>::Sender sender) : sender_(std::move(sender)) {}
  void reply(Outcome outcome);

 private:
  std::mutex mutex_;
  std::optional<qova::rt::Oneshot<Outcome>::Sender> sender_;
};
using SharedSlot = std::shared_ptr<ReplySlot>;

// The text for an engine failure: "snapshot failed: {description}", or
// "snapshot failed" without one.
std::string describe(const qova::base::Error& error);

// Main thread: starts the picture of `rect` in `window` (none: no
// webview), the zoom applied. Fails with the sentence to reply.
Result<void> start(qova::shell::Window* window, const ViewRect& rect, SharedSlot slot);

// Posts start() to the main thread for the window `label`.
Result<void> capture(qova::shell::App& app, const std::string& label, const ViewRect& rect, SharedSlot slot);

// The whole command after argument decoding.
Result<std::vector<std::uint8_t>> capture_view_snapshot(qova::shell::App& app, const std::string& label,
                                                        const ViewRect& rect,
                                                        std::chrono::milliseconds wait = kWaitLimit);

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::view_snapshot

template <>
struct qova_desktop_app_lib::commands::Decode<qova_desktop_app_lib::view_snapshot::ViewRect> {
  static Result<qova_desktop_app_lib::view_snapshot::ViewRect> from(const Json& v);
};
