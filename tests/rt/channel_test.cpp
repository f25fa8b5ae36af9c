#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt/oneshot.h"
#include "platform/rt/watch.h"

using namespace std::chrono_literals;
using qova::rt::CancelToken;
using qova::rt::deadline_after;
using qova::rt::Oneshot;
using qova::rt::Watch;

namespace {

TEST(Oneshot, DeliversOnceAcrossThreads) {
  auto [tx, rx] = Oneshot<std::unique_ptr<std::string>>::make();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);  // later, so the receiver is already waiting
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("answer")));
    EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));  // spent
  });
  auto v = rx.receive(CancelToken::never(), deadline_after(5s));
  sender.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "answer");
  auto twice = rx.receive();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, qova::rt::kClosedCode);
}

TEST(Oneshot, TellsTheOutcomesApart) {
  {  // sender dropped without sending, while the receiver waits
    auto [tx, rx] = Oneshot<int>::make();
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);  // later, so the receiver is already waiting
      auto gone = std::move(tx);
    });
    auto r = rx.receive(CancelToken::never(), deadline_after(5s));
    dropper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, qova::rt::kClosedCode);
  }
  {  // deadline, then a value that arrives later is still received
    auto [tx, rx] = Oneshot<int>::make();
    auto r = rx.receive(CancelToken::never(), deadline_after(20ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(qova::rt::is_timed_out(r.error()));
    auto empty = rx.try_receive();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, qova::rt::kEmptyCode);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.receive().value_or(-1), 7);
  }
  {  // cancel
    auto [tx, rx] = Oneshot<int>::make();
    CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);  // later, so the receiver is already waiting
      token.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = rx.receive(token);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(qova::rt::is_cancelled(r.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(tx.receiver_alive());
  }
  {  // receiver gone: the send fails and says so
    auto [tx, rx] = Oneshot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ReadersWaitForChangesAndSkipToTheLatest) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());

  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);  // later, so the receiver is already waiting
    w.set(1);
  });
  auto v = rx.changed(CancelToken::never(), deadline_after(5s));
  writer.join();
  EXPECT_EQ(v.value_or(-1), 1);

  // A reader that fell behind sees only the latest value, once.
  w.set(2);
  w.set(3);
  EXPECT_TRUE(w.modify([](int& x) { return ++x == 4; }));
  EXPECT_FALSE(w.modify([](int&) { return false; }));  // no change, no wake-up
  EXPECT_EQ(rx.changed().value_or(-1), 4);
  auto none = rx.changed(CancelToken::never(), deadline_after(20ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(qova::rt::is_timed_out(none.error()));

  // Each reader keeps its own place.
  auto late = w.subscribe();
  EXPECT_EQ(late.current(), 4);
  w.set(5);
  EXPECT_EQ(rx.changed().value_or(-1), 5);
  EXPECT_EQ(late.changed().value_or(-1), 5);
}

TEST(Watch, CancelAndClose) {
  Watch<std::string> w("idle");
  auto rx = w.subscribe();
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);  // later, so the receiver is already waiting
    token.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = rx.changed(token);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(qova::rt::is_cancelled(r.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Closing: an unseen last value is still delivered, then "closed".
  w.set("done");
  w.close();
  w.set("ignored");
  EXPECT_EQ(rx.changed().value_or(""), "done");
  auto closed = rx.changed();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, qova::rt::kClosedCode);
  EXPECT_EQ(w.get(), "done");
}

}  // namespace
