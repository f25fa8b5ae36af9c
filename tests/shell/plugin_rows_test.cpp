/*
 * Checks the adapters that turn a plain function body into a plugin handler: row_handler, whose
 * body returns the answer, and later_handler, whose body gets a Completion to call when it is
 * ready. A handler receives a PluginCall whose Responder records into a Seen, and run() waits on
 * that record's future for the first answer.
 */
#include "platform/shell/plugin_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "platform/shell/headless/headless_app.h"

namespace qova::shell {
namespace {

using base::fail;

// What a handler answered: a value, bytes, or the rejection's sentence.
struct Seen {
  std::promise<Answer> answer;
  // Counts every answer, while only the first goes into the promise, because a second set_value
  // would throw.
  int count = 0;
};

// The responder holds seen by reference, so seen must outlive the call and every copy of its
// responder.
PluginCall call_into(App& app, Seen& seen) {
  return PluginCall{app, "p", "c", "main", Json::object(), std::nullopt, Responder("plugin:p|c", [&seen](Answer r) {
                      if (seen.count++ == 0) seen.answer.set_value(std::move(r));
                    })};
}

Answer run(PluginHandler handler) {
  headless::HeadlessApp app{Builder{}};
  Seen seen;
  auto got = seen.answer.get_future();
  handler(call_into(app, seen));
  // The body may run on another thread, so the wait has a limit. A rejection also makes the future
  // ready, since it is stored as an ordinary value.
  EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return got.get();
}

TEST(PluginRows, TheAdapterAnswersWithTheValueTheBytesOrTheSentenceWhereverTheBodyRuns) {
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  for (Lane lane : {Lane::Main, Lane::Blocking, Lane::Async}) {
    auto value = run(row_handler([](PluginCall&) -> Answer { return Json{{"a", 1}}; }, lane));
    ASSERT_TRUE(value);
    EXPECT_EQ(std::get<Json>(value->value), (Json{{"a", 1}}));

    // Capturing bytes by reference works on each lane because run() does not return before the
    // answer is there.
    auto raw = run(row_handler([&](PluginCall&) -> Answer { return bytes; }, lane));
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::get<Bytes>(raw->value).data, bytes);

    auto failed = run(row_handler([](PluginCall&) -> Answer { return fail("The thing failed."); }, lane));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The thing failed.");
  }
}

TEST(PluginRows, ALaterBodyAnswersOnceAndItsFailureCountsOnlyWhenNothingWasAnswered) {
  auto refused = run(later_handler([](PluginCall&, const Completion&) -> Result<void> { return fail("No dialog."); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No dialog.");

  // The body both answers and fails; "chosen" must win because it was given first.
  auto first = run(later_handler([](PluginCall&, const Completion& done) -> Result<void> {
    done(Json("chosen"));
    return fail("Too late.");
  }));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Json>(first->value), Json("chosen"));

  // The answer comes after the body returned, from a kept copy; a second
  // one goes nowhere.
  headless::HeadlessApp app{Builder{}};
  // Declared before kept and so destroyed after it, as the kept copy can still refer to it.
  Seen seen;
  std::optional<Completion> kept;
  later_handler([&](PluginCall&, const Completion& done) -> Result<void> {
    kept = done;
    return {};
  })(call_into(app, seen));
  // Returning success is not an answer in itself; the call stays open until done is used.
  EXPECT_EQ(seen.count, 0);
  ASSERT_TRUE(kept);
  (*kept)(Json(nullptr));
  (*kept)(fail("Again."));
  EXPECT_EQ(seen.count, 1);
  // The future can be taken this late because the promise keeps its value, and with count at 1
  // get() does not block.
  auto got = seen.answer.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Json>(got->value), Json(nullptr));
}

}  // namespace
}  // namespace qova::shell
