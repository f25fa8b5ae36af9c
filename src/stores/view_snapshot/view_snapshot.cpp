/*
 * Takes a PNG of a rectangle of the main window's page and carries it from the main thread back to
 * a waiting command. The command checks the window label and the rectangle, makes a one-shot
 * channel and wraps its sender in a shared ReplySlot. The work posted to the main thread finds the
 * window and starts the engine, whose callback answers through that slot while the command blocks
 * on the receiver. A failure before posting returns directly; a later one travels as the text half
 * of Outcome and becomes an error again at the receiving end.
 */
#include "src/stores/view_snapshot/view_snapshot.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::view_snapshot {
namespace {

using qova::base::fail;
namespace shell = qova::shell;

std::unexpected<qova::base::Error> refuse(std::string_view text) { return fail(std::string(text)); }

// Three engine codes have fixed sentences and their own message is dropped. The rest go through
// describe(), so a message "disk full" becomes "snapshot failed: disk full".
std::string sentence_of(const qova::base::Error& e) {
  if (e.code == shell::kSnapshotNoImage) return std::string(msg::kNoImage);
  if (e.code == shell::kSnapshotUnreadable) return std::string(msg::kUnreadable);
  if (e.code == shell::kSnapshotEncode) return std::string(msg::kEncode);
  return describe(e);
}

}  // namespace

bool is_valid(const ViewRect& r) {
  for (double v : {r.x, r.y, r.width, r.height})
    if (!std::isfinite(v)) return false;
  // The limit counts CSS pixels, before start() applies the zoom. With x = 16000 a width of 384
  // ends at 16384 and passes, while 385 is refused.
  return r.x >= 0 && r.y >= 0 && r.width >= 1 && r.height >= 1 && r.x + r.width <= kMaxExtent &&
         r.y + r.height <= kMaxExtent;
}

void ReplySlot::reply(Outcome outcome) {
  // The swap empties the slot under the lock, so a second reply finds no sender and does nothing.
  // Sending waits until the lock is released, so the mutex is not held while the channel delivers.
  std::optional<qova::rt::Oneshot<Outcome>::Sender> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  if (sender) sender->send(std::move(outcome));
}

std::string describe(const qova::base::Error& error) {
  if (error.message.empty()) return std::string(msg::kFailed);
  return std::string(msg::kFailed) + ": " + qova::base::to_valid_utf8(error.message);
}

Result<void> start(shell::Window* window, const ViewRect& rect, SharedSlot slot) {
  if (!window || !window->alive()) return refuse(msg::kNoWebview);
  double zoom = window->page_zoom();
  // A zoom that is zero, negative or not finite would spoil the area below, so it counts as 1.
  if (!std::isfinite(zoom) || zoom <= 0) zoom = 1.0;
  // Origin and size both scale: at zoom 1.5 a rectangle at 10, 20 of 200 x 100 becomes 15, 30 of
  // 300 x 150.
  shell::ViewArea area{rect.x * zoom, rect.y * zoom, rect.width * zoom, rect.height * zoom};
  // The callback owns a share of the slot, so the channel stays open until the engine answers or
  // drops the callback.
  auto started = window->snapshot_png(area, [slot](Result<std::vector<std::uint8_t>> png) {
    if (png) {
      if (png->empty()) {
        slot->reply(std::string(msg::kEmpty));
        return;
      }
      slot->reply(std::move(*png));
      return;
    }
    slot->reply(sentence_of(png.error()));
  });
  // Nothing has been sent to the slot by this branch; the caller in capture() replies with the
  // returned text. Unsupported and general failures keep the engine's description even if the
  // window has gone, and for other codes a closed window is the better explanation.
  if (!started) {
    if (started.error().code == shell::kSnapshotUnsupported || started.error().code == shell::kSnapshotFailed)
      return fail(describe(started.error()));
    if (!window->alive()) return refuse(msg::kNoWebview);
    return fail(sentence_of(started.error()));
  }
  return {};
}

Result<void> capture(shell::App& app, const std::string& label, const ViewRect& rect, SharedSlot slot) {
  // The label, rectangle and slot are copied because this may run after the waiting command has
  // timed out and returned. The application is held by reference and must outlive the posted work.
  // A label without a window gives null, which start() refuses.
  auto posted = app.run_on_main([&app, label, rect, slot] {
    auto window = app.window(label);
    if (auto started = start(window.get(), rect, slot); !started) slot->reply(started.error().message);
  });
  if (!posted) return fail(fmt::format(fmt::runtime(msg::kUnreachable), posted.error().message));
  return {};
}

Result<std::vector<std::uint8_t>> capture_view_snapshot(shell::App& app, const std::string& label, const ViewRect& rect,
                                                        std::chrono::milliseconds wait) {
  if (label != "main") return refuse(msg::kMainOnly);
  if (!is_valid(rect)) return refuse(msg::kInvalidArea);
  auto [tx, rx] = qova::rt::Oneshot<Outcome>::make();
  auto slot = std::make_shared<ReplySlot>(std::move(tx));
  // Moving the slot leaves this function without a share. If the posted work or the engine's
  // callback is then dropped unanswered, the channel closes and the wait ends early instead of
  // running to the deadline.
  QOVA_TRY(capture(app, label, rect, std::move(slot)));
  auto got = rx.receive(qova::rt::CancelToken::never(), qova::rt::deadline_after(wait));
  if (!got) {
    if (got.error().code == qova::rt::kClosedCode) return refuse(msg::kAbandoned);
    return refuse(msg::kTimedOut);
  }
  if (auto* text = std::get_if<std::string>(&*got)) return fail(*text);
  auto& bytes = std::get<std::vector<std::uint8_t>>(*got);
  if (bytes.empty()) return refuse(msg::kEmpty);
  // The bytes are a reference into the received value, so without the move the whole picture would
  // be copied.
  return std::move(bytes);
}

void register_commands(commands::Table& table) {
  table.add({.name = "capture_view_snapshot",
             .lane = commands::Lane::Async,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto rect = QOVA_TRY(call.arg<ViewRect>("rect"));
               auto app = QOVA_TRY(call.state<shell::App>("app"));
               // The label is that of the calling window, so a call from another window is
               // refused. No wait is passed, which leaves the default limit in force.
               auto png = QOVA_TRY(capture_view_snapshot(*app, call.window_label(), rect));
               return commands::Reply(commands::Bytes{std::move(png)});
             }});
}

}  // namespace qova_desktop_app_lib::view_snapshot

namespace qova_desktop_app_lib::commands {

// Accepts an object with the four named fields or an array in the order x, y, width, height, such
// as [0, 0, 800, 600]. Only shape and number type are checked here; is_valid() judges the range
// later.
Result<view_snapshot::ViewRect> Decode<view_snapshot::ViewRect>::from(const Json& v) {
  view_snapshot::ViewRect r;
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected(
          Error("invalid length " + std::to_string(v.size()) + ", expected struct ViewRect with 4 elements"));
    double* out[4] = {&r.x, &r.y, &r.width, &r.height};
    for (std::size_t i = 0; i < 4; ++i) {
      auto d = QOVA_TRY(Decode<double>::from(v[i]));
      *out[i] = d;
    }
    return r;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ViewRect"));
  auto x = QOVA_TRY(field<double>(v, "x"));
  auto y = QOVA_TRY(field<double>(v, "y"));
  auto w = QOVA_TRY(field<double>(v, "width"));
  auto h = QOVA_TRY(field<double>(v, "height"));
  return view_snapshot::ViewRect{x, y, w, h};
}

}  // namespace qova_desktop_app_lib::commands
