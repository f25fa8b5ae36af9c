// Capture sessions with sources made here: the hand-shake and its
// time-out, stale sessions, stop, cancel, is_capturing, the commands, and a
// disk that fills during a recording.
#include "src/meetings/meeting_capture/meeting_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/meetings/meeting_capture/support.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

namespace fs = std::filesystem;

using qova_test::TempDir;

// Both fake streams succeed at once and deliver nothing. What a test's session records is
// therefore exactly what fake_sources put in the buffer beforehand.
struct FakeInput final : audio::InputStream {
  qova::base::Result<void> play() override { return {}; }
};
struct FakeSystem final : audio::SystemAudioStream {
  qova::base::Result<void> start() override { return {}; }
  qova::base::Result<void> stop() override { return {}; }
};

// A source that isn't asked for leaves its stream and buffer pointers null, which is how a source
// that did not open looks to the capture. The microphone's samples are all 0.5 and are in place
// before the capture sees the buffer, so sample counts and levels are known in advance. With the
// default of 0 the source is open but silent.
OpenedSources fake_sources(bool mic, bool system, std::size_t mic_samples = 0) {
  OpenedSources s;
  if (mic) {
    s.mic_stream = std::make_unique<FakeInput>();
    s.mic = std::make_shared<audio::CaptureBuffer>();
    (*s.mic->samples.lock())->assign(mic_samples, 0.5f);
  }
  if (system) {
    s.system_stream = std::make_unique<FakeSystem>();
    s.system = std::make_shared<audio::CaptureBuffer>();
  }
  return s;
}

// Passing the error code makes a missing recordings folder give an empty list instead of an
// exception, so "no folder" and "no spools" read the same to the callers.
std::vector<fs::path> spools(const fs::path& cache) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(cache / "recordings", ec)) out.push_back(e.path());
  return out;
}

Options options_for(const fs::path& cache, OpenSources open) {
  Options o;
  o.open_sources = std::move(open);
  // The folder is captured by value because the function is kept in the options after this call
  // returns. It names the cache folder; the capture adds the "recordings" part itself.
  o.recordings = std::make_shared<Recordings>([cache]() -> qova::base::Result<fs::path> { return cache; });
  return o;
}

// Follows one session through start, a refused second start, a level, the stop and a second stop.
// The 16000 samples are one second of audio, which is where the "~1s" in the log line comes from.
TEST(MeetingCapture, ARecordingFromStartToStop) {
  TempDir dir;
  MeetingCapture capture(options_for(dir.path(), [] { return fake_sources(true, false, 16000); }));
  EXPECT_FALSE(capture.is_capturing());
  std::vector<float> levels;
  std::mutex mu;
  // The callback can run while the test is looking at the levels, so both sides take the mutex.
  auto sources = capture.start([&](float l) {
    std::lock_guard g(mu);
    levels.push_back(l);
  });
  ASSERT_TRUE(sources) << sources.error().message;
  EXPECT_EQ(to_json(*sources).dump(), R"({"mic":true,"systemAudio":false})");
  EXPECT_TRUE(capture.is_capturing());
  auto active = capture.active_spool();
  ASSERT_TRUE(active);
  // The path is relative to the cache folder, and the file name carries a random UUID: the 4 that
  // opens the third group is the version, and one of 8, 9, a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(
      *active,
      std::regex("recordings/spool-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
      << *active;

  auto again = capture.start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "A recording is already in progress.");
  EXPECT_TRUE(capture.is_capturing()) << "the refused start left the recording alone";

  // A stop right after the start may come before the first tick; this one
  // waits for a level.
  qova::testing::wait_until(
      [&] {
        std::lock_guard g(mu);
        return !levels.empty();
      },
      std::chrono::seconds(30));
  testing::internal::CaptureStderr();
  auto stopped = capture.stop();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error().message;
  // The stop hands back the same relative path that active_spool gave, so a caller can match the
  // two.
  EXPECT_EQ(*stopped, *active);
  EXPECT_NE(err.find("[meeting_capture] stop: 16000 samples (~1s) spooled at " + *active + "\n"), std::string::npos)
      << err;
  EXPECT_FALSE(capture.is_capturing());
  EXPECT_FALSE(capture.active_spool());
  // A 44-byte WAV header and 16000 float samples of 4 bytes each: 44 + 64000 = 64044 bytes.
  EXPECT_EQ(fs::file_size(dir.path() / *stopped), 44u + 16000u * 4u);
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(levels.empty());
    // Three times 0.5 is 1.5, which is limited to 1. Later ticks may find the buffer already
    // emptied, so just the first level has a known value.
    EXPECT_FLOAT_EQ(levels.front(), 1.0f) << "min(3 × 0.5, 1)";
  }

  auto none = capture.stop();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No recording in progress.");
}

// The probe is asked before, during and after a recording, and once more when the test has dropped
// its capture. It has to stay callable at that point and answer false.
TEST(MeetingCapture, TheSleepProbeAnswersForTheCaptureWhileItLives) {
  TempDir dir;
  auto capture =
      std::make_shared<MeetingCapture>(options_for(dir.path(), [] { return fake_sources(true, false, 16000); }));
  auto probe = sleep_probe(capture);
  EXPECT_FALSE(probe());
  auto started = capture->start([](float) {});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(probe());
  // Keeps the line that stop prints out of the test's own output; the text isn't checked here.
  testing::internal::CaptureStderr();
  auto stopped = capture->stop();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(probe());
  capture.reset();
  EXPECT_FALSE(probe()) << "a capture that is gone records nothing";
}

// Two ways to end up without audio, which fail at different calls. With no source open the start
// itself fails; with open but silent sources the start succeeds and the stop fails. Neither may
// leave a file, and the count of one spool in the second half relies on the first half having left
// none.
TEST(MeetingCapture, NothingOpenedOrNothingRecorded) {
  TempDir dir;
  {
    MeetingCapture capture(options_for(dir.path(), [] { return fake_sources(false, false); }));
    testing::internal::CaptureStderr();
    auto r = capture.start({});
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Couldn't capture any audio — grant microphone and screen recording access.");
    EXPECT_NE(err.find("[meeting_capture] neither microphone nor system audio could be opened\n"), std::string::npos);
    EXPECT_FALSE(capture.active_spool());
    EXPECT_TRUE(spools(dir.path()).empty());
  }
  {
    MeetingCapture capture(options_for(dir.path(), [] { return fake_sources(true, true); }));
    auto r = capture.start({});
    ASSERT_TRUE(r);
    EXPECT_EQ(to_json(*r).dump(), R"({"mic":true,"systemAudio":true})");
    // The spool file exists as soon as start returns, before a sample has been written to it.
    EXPECT_EQ(spools(dir.path()).size(), 1u);
    auto stopped = capture.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "The recording produced no audio.");
    EXPECT_TRUE(spools(dir.path()).empty()) << "the empty spool is deleted";
  }
}

TEST(MeetingCapture, FolderFailures) {
  TempDir dir;
  // The stream is a temporary, closed at the end of this statement, so the blocking file is on
  // disk before the capture starts.
  std::ofstream(dir.path() / "recordings") << "a file where the folder should be";
  MeetingCapture blocked(options_for(dir.path(), [] { return fake_sources(true, false); }));
  auto r = blocked.start({});
  ASSERT_FALSE(r);
  // Checks just the start of the sentence, because the rest is the reason given for the folder
  // failure.
  EXPECT_EQ(r.error().message.rfind("Couldn't create the recording folder: ", 0), 0u) << r.error().message;

  Options o = options_for(dir.path(), [] { return fake_sources(true, false); });
  // Replaces the recordings made by options_for, so looking up the cache folder fails before there
  // is a folder to create.
  o.recordings = std::make_shared<Recordings>(
      []() -> qova::base::Result<fs::path> { return qova::base::fail("Neither XDG_CACHE_HOME nor HOME is set."); });
  MeetingCapture nowhere(std::move(o));
  r = nowhere.start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't locate the recording folder: Neither XDG_CACHE_HOME nor HOME is set.");
}

TEST(MeetingCapture, ARecordingHoldsOffIdleSleepUntilItStops) {
  TempDir dir;
  // Locks are pipes: held while the write end is open.
  std::vector<std::pair<int, std::string>> locks;
  // Each request for a lock makes a new pipe. The write end goes to the Inhibitor, and the test
  // keeps the read end with the reason. O_CLOEXEC keeps a program started meanwhile from
  // inheriting the write end and making a released lock look held.
  power::set_lock_source([&](std::string_view reason) -> qova::base::Result<qova::os::logind::Inhibitor> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return qova::base::fail("no pipe");
    locks.emplace_back(fds[0], std::string(reason));
    return qova::os::logind::Inhibitor(fds[1]);
  });
  // Nothing is ever written to the pipe, so a poll that doesn't wait returns 0 while the write end
  // is open. Once that end closes, poll reports the hang-up and returns 1, even though POLLHUP was
  // not asked for.
  auto held = [&](std::size_t i) {
    pollfd p{locks.at(i).first, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  // Ten samples are enough for stop to succeed; with none it would report that the recording
  // produced no audio.
  MeetingCapture capture(options_for(dir.path(), [] { return fake_sources(true, false, 10); }));
  ASSERT_TRUE(capture.start({}));
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].second, "Qova is recording a meeting");
  EXPECT_TRUE(held(0));
  ASSERT_TRUE(capture.stop());
  EXPECT_FALSE(held(0)) << "the stop lets the hold go";

  ASSERT_TRUE(capture.start({}));
  // The second recording asks for a lock of its own, so the first, already released, is not used
  // again.
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_TRUE(held(1));
  capture.cancel();
  EXPECT_FALSE(held(1)) << "so does a cancel";
  // The lock source is set outside the capture and would outlast this test, while its lambda
  // refers to the local list of locks. It is put back before that list goes away.
  power::set_lock_source(power::logind_lock_source());
  for (auto& l : locks) ::close(l.first);
}

// Sources that open only when the test lets them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Called by the opening thread. It marks its arrival under the mutex before it waits, so
  // wait_entered returns whether it was called earlier or later. Both flags share one condition
  // variable, hence notify_all and a predicate in each wait.
  void wait_open() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  // The gate stays open afterwards, so later waits return at once and a second release does no
  // harm. The time-out test relies on that: it releases the gate itself and again through its
  // Opener.
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(MeetingCapture, ATimedOutStartLeavesAStaleSessionTheNextStartDiscards) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  // Counts the calls so that just the first one stops at the gate and the second start gets its
  // sources at once. Counter and gate are shared pointers because the session's thread may still
  // use them after the start has given up.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Options o = options_for(dir.path(), [gate, calls] {
    if (calls->fetch_add(1) == 0) gate->wait_open();
    return fake_sources(true, false, 100);
  });
  // Short, so the first start gives up quickly while its thread is still held at the gate.
  o.handshake_wait = std::chrono::milliseconds(300);
  MeetingCapture capture(std::move(o));
  // Opened on every way out, so a failed check cannot leave the thread
  // waiting (the capture joins it when destroyed).
  struct Opener {
    std::shared_ptr<Gate> gate;
    // Locals are destroyed in reverse order, so the opener, declared after the capture, releases
    // the gate before the capture's destructor joins the thread.
    ~Opener() { gate->release(); }
  } opener{gate};

  std::optional<qova::base::Result<CaptureSources>> first;
  testing::internal::CaptureStderr();
  // The start blocks until its time-out, so it runs on its own thread while this one looks at the
  // capture. Its result is read after the join.
  std::thread starter([&] { first = capture.start({}); });
  gate->wait_entered();
  EXPECT_TRUE(capture.is_capturing()) << "a start waiting for its sources counts as capturing";
  starter.join();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().message, "Couldn't start audio capture.");
  EXPECT_NE(err.find("[meeting_capture] start: timed out waiting for the audio sources\n"), std::string::npos);
  EXPECT_FALSE(capture.is_capturing()) << "stale";
  // A stale session no longer counts as capturing but still holds its spool's name, which is
  // needed to check that the file gets deleted.
  auto stale = capture.active_spool();
  ASSERT_TRUE(stale);

  // The stale thread now opens its sources, sees the stop flag and
  // finishes its spool without a tick.
  gate->release();
  // The stale session's source held 100 samples, but its spool is discarded all the same. The new
  // session gets a file name of its own.
  auto second = capture.start({});
  ASSERT_TRUE(second) << second.error().message;
  auto fresh = capture.active_spool();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *stale);
  EXPECT_FALSE(fs::exists(dir.path() / *stale)) << "the stale spool was deleted";
  EXPECT_TRUE(capture.is_capturing());

  capture.cancel();
  EXPECT_FALSE(capture.is_capturing());
  EXPECT_FALSE(capture.active_spool());
  EXPECT_FALSE(fs::exists(dir.path() / *fresh)) << "cancel deletes the spool";
  capture.cancel();  // nothing to cancel: still fine
}

// An exception while the sources open gives the caller the same sentence as a time-out. The
// session has to survive the failed start, because the crash is reported by the stop that follows.
TEST(MeetingCapture, ACrashedThreadIsReportedAtStop) {
  TempDir dir;
  Options o = options_for(dir.path(), []() -> OpenedSources { throw std::runtime_error("boom"); });
  MeetingCapture capture(std::move(o));
  auto r = capture.start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't start audio capture.") << "the thread ended without answering";
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The recording thread crashed.");
}

TEST(MeetingCapture, TheCommands) {
  TempDir dir;
  commands::StateRegistry states;
  states.manage(std::make_shared<MeetingCapture>(options_for(dir.path(), [] { return fake_sources(true, true); })));
  commands::Table table;
  register_commands(table);
  // Runs a command's body directly, so the lanes play no part in these calls; they are checked as
  // plain data at the end.
  auto call = [&](const char* name) {
    return table.find(name)->body(commands::Call(name, commands::Json::object(), "recorder-pill", &states));
  };
  auto active = call("active_meeting_spool");
  ASSERT_TRUE(active);
  // With nothing recording, asking for the spool and cancelling both succeed with a JSON null.
  // Stopping is an error, because its caller expects a path.
  EXPECT_TRUE(std::get<commands::Json>(active->value).is_null());
  auto cancelled = call("cancel_meeting_capture");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::get<commands::Json>(cancelled->value).is_null());
  auto stop = call("stop_meeting_capture");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message, "No recording in progress.");
  // Each may wait (for the sources, the thread, or a start that holds the
  // lock): none runs on the main thread.
  for (auto* name : {"start_meeting_capture", "stop_meeting_capture", "cancel_meeting_capture", "active_meeting_spool"})
    EXPECT_EQ(table.find(name)->lane, commands::Lane::Blocking) << name;
}

using qova_test::Report;

// Runs `body` in a child process, in a mount namespace of its own with a
// tmpfs of `size` mounted on a new folder; what it reported, a line each,
// or "mount failed\n" where no private mount can be made.
std::string in_tiny_tmpfs(const char* size, const std::function<void(const fs::path&, const Report&)>& body) {
  // The findings come back to the test as report lines, which the callers compare as one text.
  return qova_test::reported_by_child([&](const Report& report) {
    TempDir dir;
    // The order matters. The process first leaves the shared mount namespace, then makes every
    // mount below "/" private so that nothing spreads back, and only then mounts the tmpfs. A
    // failed step skips those after it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", dir.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      report("mount failed");
      return;
    }
    body(dir.path(), report);
    ::umount(dir.path().c_str());
    // By now the tmpfs is unmounted and this removes the plain folder below it. The error code
    // keeps a failure from throwing in the child.
    std::error_code ec;
    fs::remove_all(dir.path(), ec);
  });
}

// A recording whose disk fills: the tick fails, the session stays until
// stop reports the sentence, and the audio before the failure stays.
TEST(MeetingCapture, AFullDiskEndsTheRecordingAndStopReportsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto out = in_tiny_tmpfs("64k", [](const fs::path& dir, const Report& report) {
    // 40000 frames (160000 bytes) do not fit.
    MeetingCapture capture(options_for(dir, [] { return fake_sources(true, false, 40000); }));
    auto started = capture.start({});
    report(started ? "started" : started.error().message);
    // A fixed sleep, because a failed tick changes nothing that could be waited for: is_capturing
    // stays true until the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ticks that meet the full disk
    report(capture.is_capturing() ? "capturing" : "idle");
    auto refused = capture.start({});
    report(refused ? "started again" : refused.error().message);
    auto stopped = capture.stop();
    report(stopped ? *stopped : stopped.error().message);
    auto left = spools(dir);
    report(left.size() == 1 ? "kept" : "gone");
    if (left.size() == 1) {
      std::ifstream in(left[0], std::ios::binary);
      std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Bytes 40 to 43 of the header hold the length of the audio data, lowest byte first. The top
      // byte is widened before its shift so that it cannot run into the sign bit of an int. A file
      // too short for a header counts as 0, which the check below rejects.
      std::uint32_t declared =
          b.size() >= 44 ? (b[40] | b[41] << 8 | b[42] << 16 | static_cast<std::uint32_t>(b[43]) << 24) : 0;
      // The declared length must be whole 4-byte samples that are really in the file; bytes of a
      // cut-off write may follow them. On a 65536-byte disk at most 65492 bytes are left after the
      // header, or 16373 samples.
      report(declared > 0 && declared <= b.size() - 44 && declared % 4 == 0 ? "header covers the audio" : "bad header");
    }
  });
  if (out == "mount failed\n") GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(out,
            "started\n"
            "capturing\n"
            "A recording is already in progress.\n"
            "Couldn't write the recording to disk: No space left on device\n"
            "kept\n"
            "header covers the audio\n");
}

// A disk already full: the spool's header does not fit, so the start
// fails with the disk's sentence, records nothing and leaves no file; a
// start once there is room again records.
TEST(MeetingCapture, AStartOnAFullDiskFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto out = in_tiny_tmpfs("64k", [](const fs::path& dir, const Report& report) {
    std::error_code ec;
    // Made while there is still room, so that the start fails on the spool file and not on its
    // folder.
    fs::create_directories(dir / "recordings", ec);
    {
      // Filled to the last byte.
      std::ofstream filler(dir / "filler", std::ios::binary);
      std::vector<char> block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
      // A failed write leaves the stream in an error state in which further writes do nothing.
      // Clearing it lets the one-byte write try for what a whole block could not fill.
      filler.clear();
      filler.write(block.data(), 1);
    }
    MeetingCapture capture(options_for(dir, [] { return fake_sources(true, false, 16000); }));
    testing::internal::CaptureStderr();
    auto started = capture.start({});
    auto err = testing::internal::GetCapturedStderr();
    report(started ? "started" : started.error().message);
    report(capture.is_capturing() ? "capturing" : "idle");
    report(std::to_string(spools(dir).size()) + " spools");
    report(err.find("[meeting_capture] spool create failed: ") != std::string::npos ? "said why" : err);
    // Unlike a crash or a time-out, this failed start leaves no session behind, so stop finds
    // nothing.
    auto stopped = capture.stop();
    report(stopped ? *stopped : stopped.error().message);
    // Frees enough room for the second recording: 44 + 64000 = 64044 bytes fit into the 65536.
    fs::remove(dir / "filler", ec);
    auto again = capture.start({});
    report(again ? "started" : again.error().message);
    // This stop may come before the first tick, so it has to write out the samples still waiting
    // in the buffer to have a recording to return.
    auto kept = capture.stop();
    report(kept ? "kept" : kept.error().message);
  });
  if (out == "mount failed\n") GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(out,
            "Couldn't write the recording to disk: No space left on device\n"
            "idle\n"
            "0 spools\n"
            "said why\n"
            "No recording in progress.\n"
            "started\n"
            "kept\n");
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_capture
