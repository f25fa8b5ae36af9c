/*
 * Drives the semaphore, the reader-writer lock and the poisonable mutex with real threads. The
 * queue tests share one pattern: start a thread, wait until the waiting count shows it has queued,
 * and only then start the next or change the lock, so arrival order is fixed and not left to the
 * scheduler. Short sleeps give a wrong admission time to show itself; they are not needed for the
 * passing path. Results come back through Order or atomics, and threads are joined before the
 * final state is checked.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/poisonable_mutex.h"
#include "platform/rt/rwlock.h"
#include "platform/rt/semaphore.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using qova::rt::CancelToken;
using qova::rt::deadline_after;
using qova::rt::RwLock;
using qova::rt::Semaphore;
using qova::testing::wait_until;

namespace {

// Records the order in which threads got through.
struct Order {
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard g(m);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    // Returns a copy made under the mutex, so callers can compare it while other threads are still
    // adding.
    std::lock_guard g(m);
    return seen;
  }
};

TEST(Semaphore, WaitersAreServedInArrivalOrderAndABigHeadIsNotOvertaken) {
  Semaphore sem(0);
  Order order;
  std::vector<std::thread> threads;
  const std::vector<std::pair<std::string, std::size_t>> requests = {{"a3", 3}, {"b1", 1}, {"c2", 2}, {"d1", 1}};
  for (auto& [name, n] : requests) {
    // Taken before the thread starts: waiting for before + 1 proves this request is in the queue
    // before the next one is made. Without it the four threads could queue in any order.
    auto before = sem.waiting();
    threads.emplace_back([&, name = name, n = n] {
      auto p = sem.acquire(n);
      ASSERT_TRUE(p.has_value());
      order.add(name);
      p->forget();  // keep them taken: the test hands permits out one by one
    });
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == before + 1; }));
  }
  // One permit is not enough for the head: nobody behind it may take it,
  // and try_acquire does not jump the queue either.
  sem.add_permits(1);
  std::this_thread::sleep_for(30ms);  // a while in which nobody may get through
  EXPECT_TRUE(order.get().empty());
  EXPECT_FALSE(sem.try_acquire().has_value());

  sem.add_permits(2);  // 3: the head
  // The permit is taken before the name is recorded, so each grant waits for its entry before the
  // next is made. Otherwise two admitted threads could record themselves in swapped order.
  ASSERT_TRUE(wait_until([&] { return order.get().size() == 1; }));
  sem.add_permits(1);  // b1
  ASSERT_TRUE(wait_until([&] { return order.get().size() == 2; }));
  sem.add_permits(2);  // c2
  ASSERT_TRUE(wait_until([&] { return order.get().size() == 3; }));
  sem.add_permits(1);  // d1
  for (auto& t : threads) t.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"a3", "b1", "c2", "d1"}));
  // In total 1 + 2 + 1 + 2 + 1 = 7 permits were added and 3 + 1 + 2 + 1 = 7 taken. As each was
  // forgotten, none came back when the threads ended.
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, PermitsAreRaiiAndMovable) {
  Semaphore sem(2);
  {
    auto a = sem.try_acquire(2);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(sem.try_acquire().has_value());
    // The move carries both permits over and leaves *a empty, so from here only moved can give
    // them back.
    Semaphore::Permit moved = std::move(*a);
    EXPECT_EQ(moved.count(), 2u);
    EXPECT_FALSE(*a);
    a.reset();  // the moved-from permit gives nothing back
    EXPECT_EQ(sem.available(), 0u);
    std::thread([p = std::move(moved)]() mutable { p.release(); }).join();
    EXPECT_EQ(sem.available(), 2u);
  }
  // Still 2 and not 4: moved was emptied by the move into the thread and p had already released,
  // so leaving the block returned nothing a second time.
  EXPECT_EQ(sem.available(), 2u);
  // A request for zero permits succeeds and leaves the count as it was.
  auto zero = sem.try_acquire(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, GivingUpEndsTheWaitAndLetsThoseBehindMoveUp) {
  Semaphore sem(1);
  // Deadline.
  {
    // Takes the only permit, so the acquire below has to wait until its deadline. It is given back
    // at the end of the block.
    auto hold = sem.try_acquire();
    auto t0 = std::chrono::steady_clock::now();
    auto r = sem.acquire(CancelToken::never(), deadline_after(30ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(qova::rt::is_timed_out(r.error()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_EQ(sem.waiting(), 0u);
  }
  // A big head that is cancelled unblocks the small request behind it.
  CancelToken token;
  std::thread big([&] {
    // One permit is free again but five are wanted, so this request stays at the head until the
    // token ends it.
    auto r = sem.acquire(5, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(qova::rt::is_cancelled(r.error()));
  });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
  std::atomic<bool> small_got{false};
  // The free permit would cover this request; only its place behind the big head holds it back.
  std::thread small([&] {
    auto r = sem.acquire(1);
    EXPECT_TRUE(r.has_value());
    small_got = true;
  });
  ASSERT_TRUE(wait_until([&] { return sem.waiting() == 2; }));
  std::this_thread::sleep_for(20ms);  // a while in which the small request may not get past the head
  EXPECT_FALSE(small_got.load());
  auto t0 = std::chrono::steady_clock::now();
  token.cancel();
  big.join();
  small.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(small_got.load());
  // An already-cancelled token fails at once, even when permits are free.
  auto r = sem.acquire(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(qova::rt::is_cancelled(r.error()));
}

TEST(Semaphore, NeverHandsOutMoreThanItHas) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto p = sem.acquire();
        ASSERT_TRUE(p.has_value());
        int now = ++inside;
        int old = peak.load();
        // Raises peak to now unless another thread already stored something as high. A failed
        // exchange reloads old with the current peak, so the loop ends once old is at least now.
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        // Counted down before p is destroyed at the end of the iteration. The other way round, a
        // new holder could enter while this one was still counted, and peak could pass 3 with a
        // correct semaphore.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  // An upper bound only, since the scheduler need not ever bring three holders together.
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(RwLock, AQueuedWriterHoldsBackALaterReader) {
  RwLock lock;
  Order order;
  // This read lock is what keeps the writer queued until it is unlocked below.
  auto first = lock.read();
  ASSERT_TRUE(first.has_value());

  std::thread writer([&] {
    auto w = lock.write();
    ASSERT_TRUE(w.has_value());
    order.add("writer");
    std::this_thread::sleep_for(20ms);  // hold it a while: a reader let in now would show up in between
    order.add("writer done");
  });
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));

  // The lock is only read-locked, yet a new reader must queue behind the writer.
  EXPECT_FALSE(lock.try_read().has_value());
  std::thread reader([&] {
    auto r = lock.read();
    ASSERT_TRUE(r.has_value());
    order.add("late reader");
  });
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
  std::this_thread::sleep_for(20ms);  // a while in which neither may get in
  EXPECT_TRUE(order.get().empty());

  first->unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "writer done", "late reader"}));
}

TEST(RwLock, ReadersShareAndTheRunOfQueuedReadersIsAdmittedTogether) {
  RwLock lock;
  auto w = lock.write();
  ASSERT_TRUE(w.has_value());
  std::atomic<int> in{0};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      auto r = lock.read();
      ASSERT_TRUE(r.has_value());
      ++in;
      // The read guard r stays alive during this wait, so in can reach 3 only if the readers hold
      // the lock together. If they were admitted one at a time, the first would block here and the
      // count would stay at 1.
      std::unique_lock l(m);
      cv.wait(l, [&] { return release; });
    });
  }
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 3; }));
  // The guard is a temporary that dies with this statement, so the second writer lets go as soon
  // as it has been admitted.
  std::thread writer2([&] { EXPECT_TRUE(lock.write().has_value()); });
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 4; }));
  w->unlock();
  // All three readers hold it at once; the second writer still waits.
  ASSERT_TRUE(wait_until([&] { return in.load() == 3; }));
  EXPECT_EQ(lock.readers(), 3u);
  EXPECT_EQ(lock.waiting(), 1u);
  {
    // Set under the mutex the readers wait with, so none can test the flag, find it false and then
    // miss the notification.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : readers) t.join();
  writer2.join();
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

TEST(RwLock, GuardsMayBeReleasedOnAnotherThread) {
  RwLock lock;
  auto r = lock.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(lock.try_write().has_value());
  // The guard is moved into the closure and unlocked on a thread that never took the lock, which a
  // std::shared_mutex does not permit.
  std::thread([g = std::move(*r)]() mutable { g.unlock(); }).join();
  EXPECT_FALSE(r->owns_lock());

  auto w = lock.try_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(lock.try_read().has_value());
  std::thread([g = std::move(*w)] {}).join();  // released by the destructor there
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLock, CancelAndDeadlineEndTheWaitAndACancelledWriterLetsReadersIn) {
  RwLock lock;
  auto r1 = lock.read();
  ASSERT_TRUE(r1.has_value());

  auto t0 = std::chrono::steady_clock::now();
  // r1 is still held, so this write cannot be granted and has to run into its deadline.
  auto timed = lock.write(CancelToken::never(), deadline_after(30ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(qova::rt::is_timed_out(timed.error()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  CancelToken token;
  std::thread writer([&] {
    auto w = lock.write(token);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(qova::rt::is_cancelled(w.error()));
  });
  // Exactly 1 also shows that the timed-out write above left no entry in the queue.
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    EXPECT_TRUE(lock.read().has_value());
    reader_in = true;
  });
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
  t0 = std::chrono::steady_clock::now();
  token.cancel();
  writer.join();
  reader.join();  // admitted while r1 is still held
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(lock.readers(), 1u);
}

TEST(RwLock, WritersExcludeEveryone) {
  RwLock lock;
  int value = 0;  // guarded by lock
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 300; ++j) {
        auto w = lock.write();
        int v = value;
        // The value -1 marks a write in progress, and the yield gives other threads a chance to
        // run while it stands. A reader that sees it, or a writer that loses an update, shows that
        // exclusion failed.
        value = -1;
        std::this_thread::yield();
        value = v + 1;
      }
    });
    threads.emplace_back([&] {
      for (int j = 0; j < 300; ++j) {
        auto r = lock.read();
        if (value < 0) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // 4 writers with 300 increments each make 1200; an overlap between two writers would lose some.
  EXPECT_EQ(value, 1200);
}

TEST(SharedRwLock, AGuardKeepsLockAndValueAliveOnAnotherThread) {
  // Held in an optional so that the test can destroy this handle while a guard is still out.
  std::optional<qova::rt::SharedRwLock<std::vector<int>>> store(std::in_place, std::vector<int>{1});
  auto copy = *store;
  {
    auto w = store->write();
    ASSERT_TRUE(w.has_value());
    (*w)->push_back(2);
  }
  auto r = store->read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(copy.try_write().has_value());  // the copy is the same lock
  store.reset();
  // Replaces the second handle with a new lock, which leaves the guard r as the only thing keeping
  // the old lock and its vector alive.
  copy = qova::rt::SharedRwLock<std::vector<int>>();  // no handle left
  std::thread([g = std::move(*r)]() mutable {
    EXPECT_EQ(*g, (std::vector<int>{1, 2}));
    g.unlock();
  }).join();
}

TEST(PoisonableMutex, AFailedHolderPoisonsItForLaterUsers) {
  qova::rt::PoisonableMutex<std::vector<int>> m;
  {
    auto g = m.lock_or("The store is unavailable.");
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  try {
    // The holder above left normally, so the mutex still opens. This one is unwound by the throw
    // while g holds the lock, and that is what poisons it.
    auto g = m.lock_or("The store is unavailable.");
    (*g)->push_back(2);
    throw std::runtime_error("disk full");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock_or("The store is unavailable.");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "The store is unavailable.");
  EXPECT_EQ(again.error().code, qova::rt::kPoisonedCode);

  // A repairer still gets in, and clearing the flag reopens it.
  {
    auto g = m.lock_ignoring_poison();
    // The 2 pushed by the failed holder is still there: poisoning flags the value but does not
    // roll it back.
    EXPECT_EQ(*g, (std::vector<int>{1, 2}));
    g->clear();
  }
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

TEST(PoisonableMutex, ExplicitPoisonAndWithOr) {
  qova::rt::PoisonableMutex<int> m(41);
  auto ok = m.with_or("Counter poisoned.", [](int& v) { return ++v; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  // The throw does not leave with_or: it comes back as the given message and also poisons the
  // mutex, so the next call fails although its own body would not throw.
  auto thrown = m.with_or("Counter poisoned.", [](int&) -> int { throw 7; });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "Counter poisoned.");
  auto after = m.with_or("Counter poisoned.", [](int&) {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "Counter poisoned.");

  qova::rt::PoisonableMutex<> plain;
  {
    auto g = plain.lock();
    ASSERT_TRUE(g.has_value());
    auto moved = std::move(*g);  // the moved guard carries the lock
    EXPECT_FALSE(g->owns_lock());
    moved.poison();
    EXPECT_TRUE(plain.is_poisoned());  // at once, not only on release
  }
  EXPECT_FALSE(plain.lock().has_value());
}

}  // namespace
