// Pending slots, the take commands, and cold and warm links against the
// headless shell.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/shell/headless/headless_app.h"
#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/deep_links.h"

namespace qova_desktop_app_lib::app_link {
namespace {

using qova::shell::Json;
using qova::shell::headless::EmittedEvent;
using qova::shell::headless::HeadlessApp;

// Every test runs against a headless app built in SetUp, with two slots that the app and the
// command registry share. Tests feed links in through the app, then read what was kept through
// call(), the emitted events and the state of the main window.
struct LinksFixture : ::testing::Test {
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<PendingMagicLink> magic = std::make_shared<PendingMagicLink>();
  std::shared_ptr<PendingAppLink> route_slot = std::make_shared<PendingAppLink>();
  commands::Table table;
  commands::StateRegistry states;

  void SetUp() override { build({}); }

  // A test may call this again to start over with other launch links. The app is replaced, but the
  // slots are members and keep whatever they hold. A failed ASSERT here leaves only this function,
  // not a test body that called it.
  void build(std::vector<std::string> launch_links) {
    qova::shell::Builder b;
    b.identifier = "com.tessiro.desktop";
    // The main window is named beside the get_current permission because
    // GetCurrentPluginCommandGivesTheLaunchLinks invokes that command from main.
    b.capabilities.add({{"main"}, {}, {"deep-link:get_current"}});
    // The links are captured by value, so the stored closure does not depend on this function's
    // argument.
    b.plugins.push_back([launch_links](qova::shell::App& a) { install_deep_link_plugin(a, nullptr, launch_links); });
    app = std::make_unique<HeadlessApp>(std::move(b));
    ASSERT_TRUE(app->start());
    qova::shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app->create_window(main));
    qova::shell::WindowConfig other;
    other.label = "launcher";
    ASSERT_TRUE(app->create_window(other));
    // The same two objects go to the app, where link handling stores, and to the registry, where
    // the commands read. With separate objects call() would not see what a link left behind.
    app->manage<PendingMagicLink>(magic);
    app->manage<PendingAppLink>(route_slot);
    states.manage<PendingMagicLink>(magic);
    states.manage<PendingAppLink>(route_slot);
    register_commands(table);
  }

  // Runs the command body directly as window main, without going through the app's invoke. A
  // failed answer is recorded and returned as the string "failed", so the caller's comparison
  // fails too and the empty result is not dereferenced.
  Json call(const std::string& name) {
    commands::Call c(name, Json::object(), "main", &states);
    auto answer = table.find(name)->body(c);
    EXPECT_TRUE(answer) << name;
    return answer ? std::get<Json>(answer->value) : Json("failed");
  }

  // Minimises and hides main so that a focus is visible.
  void put_main_away() {
    auto w = app->window("main");
    ASSERT_TRUE(w->minimize());
    ASSERT_TRUE(w->hide());
  }
  // All three conditions must hold: a window that is shown but still minimised, or shown without
  // focus, does not count as forward.
  bool main_forward() {
    auto w = app->window("main");
    return *w->is_visible() && !*w->is_minimized() && *w->is_focused();
  }
  // Pending work runs first, so an empty list means that nothing was emitted rather than not yet
  // delivered. The list grows over the life of one app; tests that handle several batches compare
  // against an earlier size.
  std::vector<EmittedEvent> events() {
    app->run_pending();
    return app->events();
  }
};

// A slot holds one value: storing "tok-2" replaces "tok-1", and taking it leaves the slot empty.
TEST_F(LinksFixture, TakeCommandsReturnTheValueOnceThenNull) {
  EXPECT_EQ(call("take_pending_magic_link"), Json(nullptr));
  EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
  magic->store("tok-1");
  magic->store("tok-2");
  route_slot->store("/apps/a");
  EXPECT_EQ(call("take_pending_magic_link"), Json("tok-2"));
  EXPECT_EQ(call("take_pending_magic_link"), Json(nullptr));
  EXPECT_EQ(call("take_pending_app_link"), Json("/apps/a"));
  EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
}

TEST_F(LinksFixture, PoisonedSlotAnswersNullAndKeepsItsValue) {
  route_slot->store("/apps/kept");
  try {
    // The guard has to be alive when the exception is thrown: its destruction during unwinding is
    // what poisons the mutex. The take then answers null without clearing the slot, as the second
    // take shows once the poison is cleared.
    auto g = route_slot->mutex().lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("fails while holding the slot");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
  route_slot->mutex().clear_poison();
  EXPECT_EQ(call("take_pending_app_link"), Json("/apps/kept"));
}

TEST_F(LinksFixture, TakeCommandsWithoutStateFailWithASentence) {
  commands::StateRegistry empty;
  commands::Call c("take_pending_app_link", Json::object(), "main", &empty);
  auto answer = table.find("take_pending_app_link")->body(c);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().message.empty());
}

TEST_F(LinksFixture, ColdLaunchStoresWithoutEventsOrFocus) {
  // Four cases in one launch: a route, a token given twice where the first, "t1", counts, a link
  // with neither, and text that is no URL and is passed over without spoiling the rest.
  build({"qova://app/inbox", "qova://auth?token=t1&token=t2", "qova://open", "not a url"});
  put_main_away();
  take_launch_links(*app);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(main_forward());
  EXPECT_EQ(call("take_pending_app_link"), Json("/apps/inbox"));
  EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
  EXPECT_EQ(call("take_pending_magic_link"), Json("t1"));
}

TEST_F(LinksFixture, ColdLaunchWithoutLinksStoresNothing) {
  take_launch_links(*app);
  EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
  EXPECT_EQ(call("take_pending_magic_link"), Json(nullptr));
}

TEST_F(LinksFixture, WarmLinksEmitStoreAndFocus) {
  put_main_away();
  handle_new_urls(*app, Json::array({"qova://app/agent-1/notes?tab=2", "qova://auth?token=abc&token=def",
                                     "qova://app/second", "qova://app/a//b"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].target, "main");
  EXPECT_EQ(ev[0].event, kOpenAppEvent);
  EXPECT_EQ(ev[0].payload, Json("/apps/agent-1/notes?tab=2"));
  // The token event is addressed to "*", while route events go to main alone.
  EXPECT_EQ(ev[1].target, "*");
  EXPECT_EQ(ev[1].event, kMagicLinkTokenEvent);
  EXPECT_EQ(ev[1].payload, Json("abc"));
  EXPECT_EQ(ev[2].target, "main");
  EXPECT_EQ(ev[2].payload, Json("/apps/second"));
  EXPECT_TRUE(main_forward());
  EXPECT_EQ(call("take_pending_app_link"), Json("/apps/second"));
  EXPECT_EQ(call("take_pending_magic_link"), Json("abc"));
}

TEST_F(LinksFixture, TokensWhoseEscapesAreNotUtf8AreDroppedAndTheOtherLinksKept) {
  // The first "token" pair decides: a later valid one is not taken instead.
  const std::vector<std::string> bad = {"qova://auth?token=a%FFb", "qova://auth?token=%C3&token=ok",
                                        "qova://auth?token=%ED%A0%80"};
  for (const auto& link : bad) {
    // A value already waiting shows that a dropped token leaves the slot untouched instead of
    // emptying it.
    magic->store("earlier");
    put_main_away();
    auto before = events().size();
    handle_new_urls(*app, Json::array({link, "qova://app/inbox"}));
    auto ev = events();
    ASSERT_EQ(ev.size(), before + 1) << link;
    EXPECT_EQ(ev.back().event, kOpenAppEvent) << link;
    EXPECT_TRUE(main_forward()) << link;
    EXPECT_EQ(call("take_pending_magic_link"), Json("earlier")) << link;
    EXPECT_EQ(call("take_pending_app_link"), Json("/apps/inbox")) << link;
  }
  // The first-pair rule applies within one link only: the bad token's link is dropped, and the
  // next link still supplies %E2%82%AC, which decodes to U+20AC.
  build({"qova://app/first", "qova://auth?token=a%FFb", "qova://auth?token=%E2%82%AC"});
  take_launch_links(*app);
  EXPECT_EQ(call("take_pending_magic_link"), Json("\u20AC"));
  EXPECT_EQ(call("take_pending_app_link"), Json("/apps/first"));
}

TEST_F(LinksFixture, WarmPayloadsThatAreNotUrlListsDoNothingAtAll) {
  // A warm payload is taken whole or not at all. The number 3 or "no scheme" also discards the
  // valid link before it, unlike a cold launch, which skips the bad entry.
  for (const Json& payload : {Json("qova://app/x"), Json::object({{"url", "qova://app/x"}}), Json(nullptr),
                              Json::array({"qova://app/x", 3}), Json::array({"qova://app/x", "no scheme"})}) {
    put_main_away();
    handle_new_urls(*app, payload);
    EXPECT_TRUE(events().empty()) << payload.dump();
    EXPECT_FALSE(main_forward()) << payload.dump();
    EXPECT_EQ(call("take_pending_app_link"), Json(nullptr));
  }
}

TEST_F(LinksFixture, WarmLinksWithoutRouteOrTokenOnlyBringTheWindowForward) {
  // An empty array is still a valid list, so it raises the window just as links without a route or
  // token do.
  for (const Json& payload : {Json::array(), Json::array({"qova://auth?other=1", "qova://open"})}) {
    put_main_away();
    handle_new_urls(*app, payload);
    EXPECT_TRUE(events().empty()) << payload.dump();
    EXPECT_TRUE(main_forward()) << payload.dump();
  }
  EXPECT_EQ(call("take_pending_magic_link"), Json(nullptr));
}

TEST_F(LinksFixture, ForwardedBatchesWaitForTheListenerAndKeepTheirOrder) {
  auto* links = app->state<DeepLinks>();
  ASSERT_NE(links, nullptr);
  links->deliver({"qova://app/one"});
  links->deliver({"qova://app/two"});
  // events() has already run the pending work, so the two batches are being held, not merely
  // queued in the loop. Listening releases them in order, ahead of the third.
  EXPECT_TRUE(events().empty());
  listen_for_links(*app);
  links->deliver({"qova://app/three"});
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload, Json("/apps/one"));
  EXPECT_EQ(ev[1].payload, Json("/apps/two"));
  EXPECT_EQ(ev[2].payload, Json("/apps/three"));
}

TEST_F(LinksFixture, GetCurrentPluginCommandGivesTheLaunchLinks) {
  build({"qova://app/x"});
  auto a = app->invoke("main", "plugin:deep-link|get_current", Json::object());
  // The command's answer may come later, so the loop runs until it is done before the result is
  // read.
  app->run_until([&] { return a->done; });
  ASSERT_TRUE(a->ok) << a->error;
  EXPECT_EQ(a->value, Json::array({"qova://app/x"}));
  build({});
  auto b = app->invoke("main", "plugin:deep-link|get_current", Json::object());
  app->run_until([&] { return b->done; });
  ASSERT_TRUE(b->ok) << b->error;
  // Without launch links the answer is null, not an empty array.
  EXPECT_EQ(b->value, Json(nullptr));
}

TEST(LinksInArguments, KeepsOnlyQovaLinksAfterTheProgramName) {
  // The first argument is skipped even though it looks like a link. The scheme matches in either
  // case and the link keeps its spelling, but "qova-other" is a different scheme.
  EXPECT_EQ(links_in_arguments({"qova://app/self", "--automation", "qova://app/x", "QOVA://auth?token=1",
                                "https://example.com", "qova-other://x", "/tmp/file"}),
            (std::vector<std::string>{"qova://app/x", "QOVA://auth?token=1"}));
}

TEST(LinksInArguments, DropsLinksThatAreNotUtf8AndKeepsTheOthers) {
  // The literal is split after \xff because a hex escape would otherwise take the following "b" as
  // another digit. The \xc3 link ends in the middle of a sequence.
  EXPECT_EQ(links_in_arguments({"app", "qova://app/good1",
                                "qova://auth?token=a\xff"
                                "b",
                                "qova://app/x?q=\xc3", "qova://app/good2"}),
            (std::vector<std::string>{"qova://app/good1", "qova://app/good2"}));
}

// A restart runs the flags again but none of the launch links, which were
// taken once already.
TEST(RestartArguments, KeepTheProgramAndItsFlagsAndDropEveryQovaLink) {
  EXPECT_EQ(restart_arguments({"qova://app/self", "--automation", "qova://auth?token=t", "QOVA://app/x",
                               "qova:not-a-link", "Qova:", " qova://app/padded", "--link=qova://app/x",
                               "https://example.com", "qova-other://x", "/tmp/file", "qova://auth?token=a\xff"}),
            (std::vector<std::string>{"qova://app/self", "--automation", "--link=qova://app/x", "https://example.com",
                                      "qova-other://x", "/tmp/file"}));
  // With no arguments there is no program name to keep, and the result is empty.
  EXPECT_EQ(restart_arguments({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace qova_desktop_app_lib::app_link
