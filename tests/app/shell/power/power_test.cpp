// Keep-awake holds: ownership and time-out of the idle lock against a
// lock source made of pipes (the lock is "held" while the write end is
// open, as with logind), the save hold's slot, the commands, and the real
// logind path against a fake logind on a private bus.
#include "src/shell/power/power.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/shell/power/fake_logind.h"

namespace qova_desktop_app_lib::power {
namespace {

using qova::os::logind::Inhibitor;
using qova_test::FakeLogind;

// Hands out the write ends of pipes and keeps the read ends, so a test can
// see whether each lock is still held.
struct PipeLocks {
  // One granted lock, seen from the test's side.
  struct Lock {
    int read_end;
    std::string reason;
    std::vector<bool> earlier_held;  // which earlier locks were held when this one was made
  };
  // Entries are never removed, so an index stays valid after its lock has been released and the
  // size counts every lock ever granted.
  std::vector<Lock> made;
  std::string fail_code;  // non-empty: refuse with this code

  ~PipeLocks() {
    for (auto& l : made) ::close(l.read_end);
  }

  // Nothing is written to the pipes, so a poll without waiting reports an event only once the
  // write end has been closed. An index out of range throws.
  bool held(std::size_t i) const {
    pollfd p{made.at(i).read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // a closed write end shows as POLLHUP
  }

  // The returned function keeps a pointer to this object, so the object must outlive its use as
  // the lock source.
  LockSource source() {
    return [this](std::string_view reason) -> qova::base::Result<Inhibitor> {
      // A refusal returns before anything is added, so made lists granted locks only.
      if (!fail_code.empty()) return qova::base::fail(fail_code, "logind said no.");
      // Taken before the new pipe exists, so it shows whether the caller still held its old lock
      // while asking for the next one.
      std::vector<bool> earlier;
      for (std::size_t i = 0; i < made.size(); ++i) earlier.push_back(held(i));
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return qova::base::fail("no pipe");
      made.push_back({fds[0], std::string(reason), earlier});
      // The write end passes to the Inhibitor, and no other copy is kept here, so closing it is
      // what the read end sees as a release.
      return Inhibitor(fds[1]);
    };
  }
};

class PowerTest : public ::testing::Test {
 protected:
  // The lock source is shared by the whole process, so each test installs its own. TearDown puts
  // the default back before locks is destroyed, as the installed function points into it.
  void SetUp() override { set_lock_source(locks.source()); }
  void TearDown() override { set_lock_source(logind_lock_source()); }
  PipeLocks locks;
};

TEST_F(PowerTest, RenewingOverlapsThenKeepsOnlyTheNewerAndEndIsIdempotent) {
  SaveKeepAwake state;
  // The second call renews the hold. The new lock is taken first and the old one dropped after it,
  // so there is no moment without a lock.
  begin_save_keep_awake(state);
  begin_save_keep_awake(state);
  ASSERT_EQ(locks.made.size(), 2u);
  EXPECT_EQ(locks.made[0].reason, "Qova is saving a meeting recording");
  EXPECT_TRUE(locks.made[1].earlier_held.at(0)) << "the old hold must still exist when the new one is made";
  EXPECT_FALSE(locks.held(0));
  EXPECT_TRUE(locks.held(1));

  end_save_keep_awake(state);
  EXPECT_FALSE(locks.held(1));
  EXPECT_FALSE(state.slot.has_value());
  // Ending again finds an empty slot and asks for no new lock.
  end_save_keep_awake(state);
  EXPECT_EQ(locks.made.size(), 2u);
}

TEST_F(PowerTest, EndWithoutAHoldTouchesNothing) {
  SaveKeepAwake state;
  testing::internal::CaptureStderr();
  end_save_keep_awake(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(locks.made.empty());
}

TEST_F(PowerTest, TimeOutLetsTheLockGoAndALaterReleaseClosesNothingElse) {
  // The time-out is short enough to run out during the test, with nobody calling release().
  auto assertion = Assertion::prevent_idle_system_sleep("short", 0.05);
  ASSERT_TRUE(assertion.has_value());
  EXPECT_TRUE(assertion->active());
  ASSERT_TRUE(qova::testing::wait_until([&] { return !locks.held(0); }));
  // The object still exists, but it must report that its lock is gone.
  EXPECT_FALSE(assertion->active());

  // The freed descriptor number is taken again by an unrelated file; a
  // second close by the hold would close that file.
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  assertion->release();
  // The destructor is a second chance to close the old number, after the explicit release.
  assertion.reset();
  // F_GETFD gives -1 for a closed descriptor, so this shows that both ends of the new pipe are
  // still open.
  EXPECT_NE(::fcntl(other[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(other[1], F_GETFD), -1);
  ::close(other[0]);
  ::close(other[1]);
}

TEST_F(PowerTest, DroppingAHoldBeforeItsTimeOutReleasesOnce) {
  {
    // The time-out is far longer than the test, so the lock can only go when the hold leaves its
    // scope.
    KeepAwake hold("recording", "Qova is recording a meeting", 1800.0);
    EXPECT_TRUE(hold.active());
  }
  EXPECT_FALSE(locks.held(0));
  // A moved hold is owned by its new holder alone.
  KeepAwake a("save", "r", 1800.0);
  KeepAwake b = std::move(a);
  EXPECT_TRUE(b.active());
  // Index 1, because the hold in the block above took index 0.
  EXPECT_TRUE(locks.held(1));
  b.release();
  EXPECT_FALSE(locks.held(1));
}

TEST_F(PowerTest, FailureLines) {
  struct Case {
    std::string code;
    std::string expected;
  } cases[] = {
      // Without logind: why, then the same line.
      {"NO_BUS",
       "[power] Inhibit failed: logind said no.\n"
       "[power] couldn't create the save sleep hold; the system may sleep while it matters\n"},
      // logind refused: its answer, then the same line.
      {"REFUSED",
       "[power] Inhibit failed: logind said no.\n"
       "[power] couldn't create the save sleep hold; the system may sleep while it matters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SaveKeepAwake state;
    // Clears the code left by the previous row; otherwise the first hold of this row would be
    // refused too.
    locks.fail_code.clear();
    begin_save_keep_awake(state);  // a working hold first
    // Refused requests add no entry, so this is 0 in the first row and 1 in the second.
    std::size_t held_index = locks.made.size() - 1;
    locks.fail_code = c.code;
    testing::internal::CaptureStderr();
    begin_save_keep_awake(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    EXPECT_FALSE(locks.held(held_index)) << "the earlier save hold is released all the same";
    // The slot is filled even on failure, with a hold that has no lock behind it. Code that wants
    // to know whether the system is kept awake must look at the hold and not just at the slot.
    ASSERT_TRUE(state.slot.has_value());
    EXPECT_FALSE(state.slot->has_assertion());
    testing::internal::CaptureStderr();
    // Ending a hold that never got its lock prints nothing.
    end_save_keep_awake(state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(PowerTest, BadReasonsAndTimeOutsGiveNoAssertion) {
  // The explicit length keeps the zero byte inside the string; built from the literal alone, the
  // string would end after the first letter.
  EXPECT_FALSE(Assertion::prevent_idle_system_sleep(std::string("a\0b", 3), 10).has_value());
  EXPECT_FALSE(Assertion::prevent_idle_system_sleep("r", 0).has_value());
  EXPECT_FALSE(Assertion::prevent_idle_system_sleep("r", -1).has_value());
  // NaN compares false with everything, so a plain test for zero or less would let it through.
  EXPECT_FALSE(Assertion::prevent_idle_system_sleep("r", std::nan("")).has_value());
  // Bad arguments are turned down before the lock source is asked.
  EXPECT_TRUE(locks.made.empty());
}

TEST_F(PowerTest, CommandsAnswerNullAndNeedTheState) {
  commands::Table table;
  register_commands(table);
  commands::StateRegistry states;
  auto state = std::make_shared<SaveKeepAwake>();
  states.manage<SaveKeepAwake>(state);
  // One begin followed by two ends: the second end has nothing to release and must still answer
  // null.
  for (const char* name : {"begin_save_keep_awake", "end_save_keep_awake", "end_save_keep_awake"}) {
    const auto* row = table.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->lane, commands::Lane::Main);
    auto answer = row->body(commands::Call(name, commands::Json::object(), "main", &states));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(std::get<commands::Json>(answer->value), commands::Json(nullptr));
  }
  // The three calls together made one lock and let it go, so they worked on the same managed
  // state.
  EXPECT_EQ(locks.made.size(), 1u);
  EXPECT_FALSE(locks.held(0));

  // A registry without the state makes the body return an error that names the field and the
  // command.
  commands::StateRegistry empty;
  auto refused = table.find("begin_save_keep_awake")
                     ->body(commands::Call("begin_save_keep_awake", commands::Json::object(), "main", &empty));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "state not managed for field `state` on command `begin_save_keep_awake`. You must call `.manage()` "
            "before using this command");
}

// ------------------------------------------------------------ real logind

TEST(PowerLogind, SaveHoldsAreIdleBlockLocksOnTheSystemBus) {
  FakeLogind logind;
  if (logind.address().empty()) GTEST_SKIP() << logind.problem();
  // This test has no fixture to restore the lock source, so the last line sets the default again.
  set_lock_source(logind_lock_source(logind.address()));
  SaveKeepAwake state;

  begin_save_keep_awake(state);
  // The list is read without waiting, because a lock exists as soon as the request for it has been
  // answered.
  auto rows = logind.inhibitors();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].what, "idle");
  EXPECT_EQ(rows[0].who, "Qova");
  EXPECT_EQ(rows[0].why, "Qova is saving a meeting recording");
  EXPECT_EQ(rows[0].mode, "block");

  begin_save_keep_awake(state);
  // A release is only a closed descriptor, which the service notices in its own time, so the test
  // polls until the list has shrunk to the renewed lock.
  EXPECT_TRUE(qova::testing::wait_until([&] { return logind.inhibitors().size() == 1; }));
  EXPECT_TRUE(state.slot && state.slot->active());

  end_save_keep_awake(state);
  EXPECT_TRUE(qova::testing::wait_until([&] { return logind.inhibitors().empty(); }));
  testing::internal::CaptureStderr();
  end_save_keep_awake(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  set_lock_source(logind_lock_source());
}

TEST(PowerLogind, WithoutABusBothLinesAndTheCommandStillSucceeds) {
  // Nothing listens at this path, so connecting fails.
  set_lock_source(logind_lock_source("unix:path=/nonexistent/qova-no-bus"));
  commands::Table table;
  register_commands(table);
  commands::StateRegistry states;
  states.manage<SaveKeepAwake>(std::make_shared<SaveKeepAwake>());
  testing::internal::CaptureStderr();
  auto answer = table.find("begin_save_keep_awake")
                    ->body(commands::Call("begin_save_keep_awake", commands::Json::object(), "main", &states));
  const std::string lines = testing::internal::GetCapturedStderr();
  // The reason after this prefix comes from the system, so the test fixes the start, the last line
  // and the number of lines but not the wording.
  EXPECT_EQ(lines.rfind("[power] Inhibit failed: ", 0), 0u) << lines;
  EXPECT_TRUE(lines.ends_with("\n[power] couldn't create the save sleep hold; the system may sleep while it matters\n"))
      << lines;
  // Two newlines in all mean that the reason takes up a single line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // A missing hold is reported on stderr only; the caller of the command still gets its null
  // answer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<commands::Json>(answer->value), commands::Json(nullptr));
  set_lock_source(logind_lock_source());
}

}  // namespace
}  // namespace qova_desktop_app_lib::power
