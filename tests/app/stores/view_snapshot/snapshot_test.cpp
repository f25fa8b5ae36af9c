// capture_view_snapshot over the headless shell, whose snapshot handler
// stands in for the rendering engine: the window gate, the area rules, the
// zoom applied to the area, and every way the engine's answer can end.
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/stores/view_snapshot/view_snapshot.h"

namespace qova_desktop_app_lib::view_snapshot {
namespace {

using qova::shell::SnapshotDone;
using qova::shell::ViewArea;
using qova::shell::headless::HeadlessApp;
using Png = std::vector<std::uint8_t>;

// A shell with two windows and a record of the areas that reached its snapshot handler. The second
// window exists so that a refusal for "launcher" comes from its label and not from a missing
// window.
struct Headless {
  HeadlessApp app{qova::shell::Builder{}};
  std::vector<ViewArea> areas;
  Headless() {
    for (const char* label : {"main", "launcher"}) {
      qova::shell::WindowConfig c;
      c.label = label;
      (void)app.create_window(c);
    }
  }
  // Runs the command on a worker while this thread serves the main loop.
  Result<Png> snapshot(const ViewRect& rect, const std::string& label = "main",
                       std::chrono::milliseconds wait = kWaitLimit) {
    // Written by the closure that the main loop runs and read by the loop's own condition, so the
    // worker never touches it directly and no lock is needed.
    std::optional<Result<Png>> out;
    std::thread worker([&] {
      auto r = capture_view_snapshot(app, label, rect, wait);
      (void)app.run_on_main([&out, r = std::move(r)] { out = r; });  // wakes the loop
    });
    bool done = app.run_until([&] { return out.has_value(); }, std::chrono::seconds(60));
    worker.join();
    EXPECT_TRUE(done);
    return std::move(*out);
  }
  // The handler's own return value only says that the request was taken; the outcome travels
  // through `done` alone. `reply` gets it by reference, so a test may call it, call it twice, move
  // it away to keep, or let it die unanswered.
  void answer_with(std::function<void(SnapshotDone&)> reply) {
    app.set_snapshot_handler([this, reply](const std::string&, ViewArea area, SnapshotDone done) -> Result<void> {
      areas.push_back(area);
      reply(done);
      return {};
    });
  }
};

std::string error_of(const Result<Png>& r) { return r ? std::string("<ok>") : r.error().message; }

// Both sides must be at least 1, the origin must not be negative, and the far edge may reach 16384
// but not pass it: 16000 + 384 is accepted, 16000 + 385 is not. The limit applies to the sum, so
// 2.25 + 16381.75 just fits. NaN and infinity fail in whichever field they stand.
TEST(ViewSnapshot, AreaRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(is_valid({0, 0, 1, 1}));
  EXPECT_TRUE(is_valid({16000, 0, 384, 1}));
  EXPECT_TRUE(is_valid({0.5, 2.25, 10.5, 16381.75}));
  for (ViewRect bad : std::vector<ViewRect>{{0, 0, 0.5, 1},
                                            {-1, 0, 1, 1},
                                            {0, -0.1, 1, 1},
                                            {16000, 0, 385, 1},
                                            {0, 16000, 1, 385},
                                            {nan, 0, 1, 1},
                                            {0, 0, inf, 1},
                                            {0, 0, 1, nan}})
    EXPECT_FALSE(is_valid(bad)) << bad.x << " " << bad.y << " " << bad.width << " " << bad.height;
}

// An array is read in the order x, y, width, height. Unknown keys are ignored, but a missing field
// or a number given as a string fails the whole rectangle.
TEST(ViewSnapshot, RectDecodesFromAnObjectOrAnArrayOfFour) {
  using commands::Decode;
  using commands::Json;
  auto obj = Decode<ViewRect>::from(Json{{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}, {"extra", true}});
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->y, 2.5);
  EXPECT_EQ(obj->height, 4);
  auto arr = Decode<ViewRect>::from(Json::array({1, 2, 3, 4.5}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->width, 3);
  EXPECT_EQ(arr->height, 4.5);
  for (Json bad : {Json{{"x", 1}, {"y", 2}, {"width", 3}}, Json::array({1, 2, 3}), Json("r"),
                   Json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}})
    EXPECT_FALSE(Decode<ViewRect>::from(bad)) << bad.dump();
}

TEST(ViewSnapshot, OnlyTheMainWindowWithAValidArea) {
  Headless h;
  h.answer_with([](SnapshotDone& done) { done(Png{1, 2, 3}); });
  EXPECT_EQ(error_of(h.snapshot({0, 0, 10, 10}, "launcher")), msg::kMainOnly);
  EXPECT_EQ(error_of(h.snapshot({0, 0, 0.5, 10})), msg::kInvalidArea);
  // Both refusals came before the engine was asked.
  EXPECT_TRUE(h.areas.empty());
  auto png = h.snapshot({0, 0, 10, 10});
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(*png, (Png{1, 2, 3}));
}

TEST(ViewSnapshot, TheAreaIsScaledByAUsablePageZoomOnly) {
  Headless h;
  h.answer_with([](SnapshotDone& done) { done(Png{1}); });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The second number is the factor expected in the area. Zoom 1.5 turns {10, 20, 30, 40} into
  // {15, 30, 45, 60}, while zero, negative, infinite and NaN zooms leave it as it was.
  for (auto [zoom, factor] : std::vector<std::pair<double, double>>{
           {1.5, 1.5}, {0.5, 0.5}, {0, 1}, {-2, 1}, {std::numeric_limits<double>::infinity(), 1}, {nan, 1}}) {
    h.app.set_page_zoom("main", zoom);
    // Cleared for each zoom, so that entry 0 belongs to the snapshot just taken.
    h.areas.clear();
    ASSERT_TRUE(h.snapshot({10, 20, 30, 40}));
    ASSERT_EQ(h.areas.size(), 1u);
    EXPECT_EQ(h.areas[0].x, 10 * factor) << zoom;
    EXPECT_EQ(h.areas[0].y, 20 * factor) << zoom;
    EXPECT_EQ(h.areas[0].width, 30 * factor) << zoom;
    EXPECT_EQ(h.areas[0].height, 40 * factor) << zoom;
  }
}

TEST(ViewSnapshot, EngineFailuresBecomeTheirSentences) {
  struct Case {
    std::function<void(SnapshotDone&)> reply;
    std::string sentence;
  };
  // Makes a reply that fails with the given code. Only kSnapshotFailed passes the engine's message
  // on, and drops the colon when that message is empty; the other codes have fixed sentences, so
  // their "x" must not show up.
  auto failing = [](std::string_view code, std::string message) {
    return
        [code, message](SnapshotDone& done) { done(std::unexpected(qova::base::Error(std::string(code), message))); };
  };
  std::vector<Case> cases = {
      {failing(qova::shell::kSnapshotFailed, "The view is hidden."), "snapshot failed: The view is hidden."},
      {failing(qova::shell::kSnapshotFailed, ""), "snapshot failed"},
      {failing(qova::shell::kSnapshotNoImage, "x"), "snapshot had no image data"},
      {failing(qova::shell::kSnapshotUnreadable, "x"), "snapshot image could not be read"},
      {failing(qova::shell::kSnapshotEncode, "x"), "snapshot could not be encoded"},
      {[](SnapshotDone& done) { done(Png{}); }, "snapshot was empty"},
      // Answered twice: the second answer goes nowhere.
      {[](SnapshotDone& done) {
         done(std::unexpected(qova::base::Error(qova::shell::kSnapshotFailed, "first")));
         done(Png{9});
       },
       "snapshot failed: first"},
  };
  for (const auto& c : cases) {
    // A new shell for each case keeps an earlier answer from reaching a later one.
    Headless h;
    h.answer_with(c.reply);
    EXPECT_EQ(error_of(h.snapshot({0, 0, 5, 5})), c.sentence);
  }

  // No handler is set here, so the shell's own refusal arrives as an engine failure.
  Headless unsupported;
  EXPECT_EQ(error_of(unsupported.snapshot({0, 0, 5, 5})),
            "snapshot failed: This shell cannot take pictures of its webviews.");
  Headless destroyed;
  destroyed.answer_with([](SnapshotDone& done) { done(Png{1}); });
  // The handler would have answered, so the error can only come from the window being gone.
  ASSERT_TRUE(destroyed.app.window("main")->destroy());
  EXPECT_EQ(error_of(destroyed.snapshot({0, 0, 5, 5})), msg::kNoWebview);
}

TEST(ViewSnapshot, AnAnswerThatNeverComesOrIsDroppedEndsTheWait) {
  Headless dropped;
  // `gone` dies at the end of the reply with nobody having called it. That alone ends the wait,
  // with a different error from the timeout below, well before the default limit.
  dropped.answer_with([](SnapshotDone& done) { SnapshotDone gone = std::move(done); });
  EXPECT_EQ(error_of(dropped.snapshot({0, 0, 5, 5})), msg::kAbandoned);

  Headless kept;
  SnapshotDone late;
  // Moving the callback out keeps it alive past the reply, so the wait can only end by its time
  // limit, shortened here to 200 ms.
  kept.answer_with([&late](SnapshotDone& done) { late = std::move(done); });
  EXPECT_EQ(error_of(kept.snapshot({0, 0, 5, 5}, "main", std::chrono::milliseconds(200))), msg::kTimedOut);
  ASSERT_TRUE(late);
  late(Png{1});  // nobody waits any more; nothing breaks

  Headless stopped;
  stopped.app.stop_loop();
  // Called directly, because the helper hands its result back through the main loop, which is
  // stopped here. Blocking is no risk: the request fails before there is an answer to wait for.
  auto r = capture_view_snapshot(stopped.app, "main", {0, 0, 5, 5});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("snapshot could not reach the webview: ")) << r.error().message;
}

}  // namespace
}  // namespace qova_desktop_app_lib::view_snapshot
