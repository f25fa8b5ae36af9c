/*
 * Checks how saved main-thread samples become telemetry events, from the text helpers up to runs
 * over a whole directory. The earlier tests call single steps directly: masking of paths and user
 * names, the size cut, reading the time from a file name, and building one event. The Reporting
 * tests then run report_previous_hangs or start against a temporary directory and a local ingest
 * peer, and judge the result from two sides: the events the peer received and the file names left
 * on disk. A ".reported" suffix marks a file as done, so renames show what a later run would pick
 * up. The user-name variables belong to the whole process, so tests change them only through
 * UserEnv, which restores them.
 */
#include "src/diagnostics/hang_report/report.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "peers/ingest_peer.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/diagnostics/error_tracking/telemetry.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace hr = qova_desktop_app_lib::hang_report;
namespace et = qova_desktop_app_lib::error_tracking;
namespace fs = std::filesystem;
using qova::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// A main-thread sample in the format of the macOS sampling profiler.
const char* const kMacSample = R"(Analysis of sampling qova-desktop-app (pid 501) every 1 millisecond
Process:         qova-desktop-app [501]
Path:            /Applications/Qova Desktop.app/Contents/MacOS/qova-desktop-app
Load Address:    0x100000000
Identifier:      com.tessiro.desktop
Version:         0.88.17 (0.88.17)
Code Type:       X86-64
Platform:        macOS
Parent Process:  launchd [1]
Responsible:     qova-desktop-app [501]
User ID:         501
Date/Time:       2026-01-02 03:04:05.000 +0000
OS Version:      macOS 14.2 (23C64)
Analysis Tool:   /usr/bin/sample
Hardware model:  MacBookPro18,1
Physical footprint:         120.5M
Physical footprint (peak):  130.0M
Opened by:       alice for alice2
----

Call graph:
    2500 Thread_8155621   DispatchQueue_1: com.apple.main-thread  (serial)
    + 2500 start  (in dyld) + 1903  [0x7ff80f4f541f]
    +   2500 main  (in qova-desktop-app) + 50  [0x100001000]
    +     2500 qova_desktop_app_lib::run  (in qova-desktop-app) + 20  [0x100002000]
    +       2500 -[NSApplication run]  (in AppKit) + 586  [0x7ff810000000]
    +         2498 __NSFireTimer  (in Foundation) + 67  [0x7ff811000000]
    +         ! 2498 qova_desktop_app_lib::tray::refresh_menu  (in qova-desktop-app) + 100  [0x100003000]
    +         !   2498 std::sync::Mutex::lock  (in qova-desktop-app) + 12  [0x100004000]
    +         !     2498 __psynch_mutexwait  (in libsystem_kernel.dylib) + 10  [0x7ff812000000]
    +         2 _nextEvent  (in AppKit) + 1  [0x7ff810000100]
    2500 Thread_8155622
    + 2500 thread_start  (in libsystem_pthread.dylib) + 15  [0x7ff813000000]
    +   2500 load /Users/alice/Library/Application Support/x.db  (in qova-desktop-app) + 1  [0x100005000]

Total number in stack (recursive counted multiple, when >=5):

Sort by top of stack, same collapsed (when >= 5):
        __psynch_mutexwait  (in libsystem_kernel.dylib)        2498

Binary Images:
       0x100000000 -        0x100ffffff +qova-desktop-app (0.88.17) /Applications/Qova Desktop.app/Contents/MacOS/qova-desktop-app
)";

// The stream is flushed and closed on return, so the file is complete before the code under test
// opens it. An existing file of that name is replaced, not appended to.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sorted because directory_iterator gives entries in no defined order, while the tests compare
// whole lists. Returns bare file names, without the directory.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a client that accepts the certificate of the local ingest peer, whose CA file the caller
// passes in. The short connect time-out keeps the case where the peer has been stopped from
// holding up the run.
qova::net::HttpClient http_trusting(const std::string& ca_file) {
  qova::net::ClientOptions o;
  o.ca_file = ca_file;
  o.use_endpoint_network = false;
  o.connect_timeout = 2s;
  return qova::net::HttpClient::create(o).value();
}

// Sets the user-name variables for one test and puts them back after it.
struct UserEnv {
  // Values from before the test; nullopt means the variable was not set, which is restored by
  // unsetting it and is different from an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  UserEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    // All four variables are cleared first, so a test sees just the names it passes in and not
    // those of the machine it runs on. Pass only these four: any other variable would be set but
    // not restored.
    for (const char* v : {"USER", "LOGNAME", "USERNAME", "HOME"}) {
      const char* old = std::getenv(v);
      // The value is copied into a string before the unsetenv below, because the pointer from
      // getenv may not outlive a change to the environment.
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    for (const auto& [k, v] : vars) ::setenv(k, v, 1);
  }
  // Runs on scope end, also when a failed ASSERT leaves the test early, so later tests see the
  // original environment.
  ~UserEnv() {
    for (const auto& [k, v] : saved) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
};

}  // namespace

TEST(MaskPaths, KeepsTheDelimiterAndTheLastComponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/Users/alice/Library/x.db", "\u2026/x.db"},
      {"open /home/bob/work/ now", "open \u2026/work now"},
      {"path=\"/etc/hosts\" and (/var/log) [/tmp/a]", "path=\"\u2026/hosts\" and (\u2026/log) [\u2026/a]"},
      {"<'/a/b'> x=/c/d", "<'\u2026/b'> x=\u2026/d"},
      {"only / slash and //", "only / slash and \u2026/"},
      {"relative/path/stays and a/b", "relative/path/stays and a/b"},
      {"tab\t/x/y\n/z/w", "tab\t\u2026/y\n\u2026/w"},
      {"no paths", "no paths"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::mask_paths(c.in), c.out) << c.in;
}

TEST(MaskedSampleLines, DropsIdentifyingHeadersAndHidesUserNames) {
  const auto lines = hr::masked_sample_lines(kMacSample, {"alice"});
  // Matches at the very start of a line, so "Process:" is not satisfied by a "Parent Process:"
  // line, and call-graph lines must keep their indentation and tree marks to match.
  auto has_prefix = [&](std::string_view p) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(p); });
  };
  for (const char* gone :
       {"Path:", "Identifier:", "Version:", "Code Type:", "Parent Process:", "Responsible:", "User ID:",
        "Load Address:", "Analysis Tool:", "Date/Time:", "Physical footprint", "Hardware model:"})
    EXPECT_FALSE(has_prefix(gone)) << gone;
  EXPECT_TRUE(has_prefix("Process:"));
  EXPECT_TRUE(has_prefix("Call graph:"));
  EXPECT_TRUE(has_prefix("    +         !   2498 std::sync::Mutex::lock  (in qova-desktop-app)"));
  // Only the whole word "alice" becomes "~"; "alice2" is a different name and must survive.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opened by:       ~ for alice2"), lines.end());
  // The masked path is "/Users/alice/Library/Application", cut at the blank. The rest,
  // "Support/x.db", starts with no slash and so stays as relative text.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "    +   2500 load \u2026/Application Support/x.db  (in qova-desktop-app) + 1  [0x100005000]"),
            lines.end())
      << "a path ends at the first blank";

  // Names next to letters or digits of any script stay.
  const auto l = hr::masked_sample_lines("bob bob2 xbob bob_x \u00e9bob bob\u0661 (bob)", {"bob"});
  // An underscore is neither a letter nor a digit, so "bob_x" turns into "~_x". The accented
  // letter before "bob" and the Arabic-Indic digit after it do count, which a check limited to
  // ASCII would miss.
  EXPECT_EQ(l, (std::vector<std::string>{"~ bob2 xbob ~_x \u00e9bob bob\u0661 (~)"}));
}

TEST(UserNames, SortedDistinctWithoutBlanks) {
  {
    // "alice" comes from USER, from LOGNAME and from the last component of HOME despite its
    // trailing slash, yet is listed once. The USERNAME of two blanks adds nothing; hiding it would
    // replace spaces throughout a sample.
    UserEnv env({{"USER", "alice"}, {"LOGNAME", "alice"}, {"USERNAME", "  "}, {"HOME", "/home/alice/"}});
    EXPECT_EQ(hr::user_names_to_hide(), (std::vector<std::string>{"alice"}));
  }
  {
    // The HOME directory name need not match a login name: "bo" is added beside "amy" and "zed",
    // and the result is in sorted order, not in the order of the variables.
    UserEnv env({{"USER", "zed"}, {"LOGNAME", "amy"}, {"HOME", "/srv/homes/bo"}});
    EXPECT_EQ(hr::user_names_to_hide(), (std::vector<std::string>{"amy", "bo", "zed"}));
  }
}

TEST(SampleText, IsCutBetweenLinesUnderTheLimitAndRedacted) {
  std::string big;
  for (int i = 0; big.size() < 20'000; ++i)
    big += "    + " + std::to_string(i) + " frame_" + std::string(40, 'x') + "  (in lib)\n";
  // Each line has 64 characters plus the digits of its number, so at most 67. Cutting at the last
  // line end within 8000 therefore leaves fewer than 100 characters unused, which is why the lower
  // bound of 7900 holds.
  const auto text = hr::sample_text(big, {});
  EXPECT_LE(text.size(), 8000u);
  EXPECT_GT(text.size(), 7900u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(big.substr(0, text.size()), text);  // whole lines, in order

  // The limit counts characters, not bytes.
  std::string wide;
  // The two-byte letter replaces two of 99 bytes, so a line with its newline is 100 bytes but 99
  // characters. Eighty lines make 7,920 characters, and one more would make 8,019, over the limit
  // of 8,000.
  for (int i = 0; i < 100; ++i) wide += std::string(99 * 2 / 2, 'a').replace(0, 2, "\u00e9") + "\n";
  EXPECT_EQ(hr::sample_text(wide, {}), wide.substr(0, 80 * (wide.find('\n') + 1)));

  // The word "Bearer" goes together with the token after it, while the newline stays, so redaction
  // does not join lines.
  EXPECT_EQ(hr::sample_text("token Bearer abc\n", {}), "token [redacted]\n");
  EXPECT_EQ(hr::sample_text("", {}), "");
}

TEST(SampledAt, ReadsTheTimeInTheFileName) {
  EXPECT_EQ(hr::sampled_at("hang-20260102T030405Z.txt"), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(hr::sampled_at("hang-20241231T235959Z.txt"), "2024-12-31T23:59:59+00:00");
  // Each name must give no value instead of a wrong time. Among them are a missing "Z", month 13,
  // 30 February, hour 25 and a "T" in the wrong place; the last is a valid name with ".reported"
  // added, which must not match either.
  for (const char* bad :
       {"hang-.txt", "hang-x.txt", "hang-20260102T030405.txt", "hang-20261302T030405Z.txt", "hang-20260230T030405Z.txt",
        "hang-20260102T250405Z.txt", "hang-2026010203T0405Z.txt", "hang-20260102T030405Z.txt.reported"})
    EXPECT_FALSE(hr::sampled_at(bad)) << bad;
}

TEST(HangEvent, CulpritAndFingerprintCarryNoAbiTags) {
  std::string sample = kMacSample;
  const std::string plain = "qova_desktop_app_lib::tray::refresh_menu";
  // The function name occurs once in the sample, so replacing the first match is enough to change
  // the culprit frame.
  sample.replace(sample.find(plain), plain.size(), "qova_desktop_app_lib::tray::label_for[abi:cxx11]");
  const auto e = hr::hang_event("hang-20260102T030405Z.txt", sample, {"alice"});
  // With the tag left in, the same function would get a different fingerprint depending on how it
  // was built, and its hangs would be split into separate groups.
  EXPECT_EQ(e.fingerprint,
            (std::vector<std::string>{"main-thread-hang", "app", "qova_desktop_app_lib::tray::label_for"}));
  EXPECT_EQ(e.extra["culprit"], "qova_desktop_app_lib::tray::label_for");
}

TEST(HangEvent, ReadableSampleNamesTheCulpritAndItsLock) {
  const auto e = hr::hang_event("hang-20260102T030405Z.txt", kMacSample, {"alice"});
  EXPECT_EQ(e.level, et::Level::Warning);
  ASSERT_EQ(e.exceptions.size(), 1u);
  const auto& x = e.exceptions[0];
  EXPECT_EQ(x.type, "MainThreadHang");
  // The culprit is refresh_menu and not the deeper Mutex::lock, although both lie in the app's own
  // library: the lock frames only supply the "waiting on a lock" part.
  EXPECT_EQ(x.value,
            "Main thread hung in qova_desktop_app_lib::tray::refresh_menu (qova-desktop-app), waiting on a lock");
  EXPECT_EQ(x.mechanism->type, "hang_watch");
  EXPECT_EQ(x.mechanism->handled, true);
  // The path runs from the outermost frame to the innermost. Under "-[NSApplication run]" it
  // follows the branch with 2498 samples and leaves out _nextEvent with 2, which gives eight
  // frames.
  ASSERT_EQ(x.frames.size(), 8u);
  EXPECT_EQ(x.frames[0], (et::Frame{"start", "dyld", "dyld", false, std::nullopt}));
  EXPECT_EQ(x.frames[1], (et::Frame{"main", "qova-desktop-app", "qova-desktop-app", true, std::nullopt}));
  EXPECT_EQ(x.frames[7].function, "__psynch_mutexwait");
  EXPECT_EQ(e.fingerprint,
            (std::vector<std::string>{"main-thread-hang", "app", "qova_desktop_app_lib::tray::refresh_menu"}));
  EXPECT_EQ(e.tags,
            (std::map<std::string, std::string>{
                {"hang.origin", "app"}, {"hang.culprit_library", "qova-desktop-app"}, {"hang.waiting_on", "a lock"}}));
  EXPECT_EQ(e.extra["culprit"], "qova_desktop_app_lib::tray::refresh_menu");
  EXPECT_EQ(e.extra["culprit_samples"], 2498);
  EXPECT_EQ(e.extra["sample_file"], "hang-20260102T030405Z.txt");
  EXPECT_EQ(e.extra["sampled_at"], "2026-01-02T03:04:05+00:00");
  const std::string sample = e.extra["sample"];
  EXPECT_EQ(sample.find("Path:"), std::string::npos);
  // Searches for "alice for" because plain "alice" would also match "alice2", which is meant to
  // stay.
  EXPECT_EQ(sample.find("alice for"), std::string::npos);
  EXPECT_NE(sample.find("~ for alice2"), std::string::npos);
  EXPECT_NE(sample.find("Call graph:\n"), std::string::npos);
}

TEST(HangEvent, IdleAndUnreadableSamples) {
  // The innermost frame is the run loop waiting for events, so the hang is over and "main" is not
  // blamed even though it is an app frame. The file name holds no time, so "sampled_at" is left
  // out and not filled with a guess.
  const auto idle = hr::hang_event("hang-x.txt",
                                   "Call graph:\n    9 Thread_1\n    + 9 main  (in qova-desktop-app)\n"
                                   "    +   9 __CFRunLoopServiceMachPort  (in CoreFoundation)\n",
                                   {});
  EXPECT_EQ(idle.exceptions[0].value, "Main thread hung; the sample caught it idle after it recovered");
  EXPECT_EQ(idle.tags.at("hang.origin"), "idle");
  EXPECT_FALSE(idle.tags.contains("hang.waiting_on"));
  EXPECT_FALSE(idle.extra.contains("sampled_at"));

  // An empty sample still gives an event, with a fingerprint of its own and no culprit fields. The
  // time is taken from the file name, so it does not depend on readable contents.
  const auto empty = hr::hang_event("hang-20260102T030405Z.txt", "", {});
  EXPECT_EQ(empty.exceptions[0].value, "Main thread hung; the sample could not be read");
  EXPECT_TRUE(empty.exceptions[0].frames.empty());
  EXPECT_EQ(empty.fingerprint, (std::vector<std::string>{"main-thread-hang", "unreadable-sample"}));
  EXPECT_EQ(empty.tags, (std::map<std::string, std::string>{{"hang.origin", "unknown"}}));
  EXPECT_EQ(empty.extra["sample"], "");
  EXPECT_EQ(empty.extra["sample_file"], "hang-20260102T030405Z.txt");
  EXPECT_FALSE(empty.extra.contains("culprit"));
  EXPECT_FALSE(empty.extra.contains("culprit_samples"));
}

// Members are destroyed in reverse order: the environment is restored first, then the telemetry
// guard goes while the ingest peer still runs, and the directory goes last. Keep guard below
// ingest for that reason.
struct Reporting : ::testing::Test {
  TempDir dir;
  std::unique_ptr<qova::peers::IngestPeer> ingest = qova::peers::IngestPeer::start().value();
  et::Guard guard;
  UserEnv env{{"USER", "alice"}, {"HOME", "/Users/alice"}};
  void SetUp() override {
    // Clears a user that an earlier test may have left behind, for example when a failed ASSERT
    // skipped its own reset.
    et::telemetry().set_user(std::nullopt);
    guard = et::init(ingest->dsn(), http_trusting(ingest->ca_file()));
    // Four files with different roles: a readable sample, an empty one without a time in its name,
    // one already reported and an ordinary log. Only the first two may be sent and renamed, hence
    // the count of 2 in the tests below.
    write_file(dir.path() / "hang-20260102T030405Z.txt", kMacSample);
    write_file(dir.path() / "hang-notatime.txt", "");
    write_file(dir.path() / "hang-20250101T000000Z.txt.reported", "old");
    write_file(dir.path() / "qova.log", "2026-01-02T03:04:05.000Z WARN main thread unresponsive for 5 s\n");
  }
};

TEST_F(Reporting, SendsOneEventPerFileThenRenamesThem) {
  et::telemetry().set_user(et::TelemetryUser{"u-5", "eh", "org-2"});
  hr::ReportOptions options;
  const auto sent = hr::report_previous_hangs(dir.path(), options);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"hang-20250101T000000Z.txt.reported", "hang-20260102T030405Z.txt.reported",
                                      "hang-notatime.txt.reported", "qova.log"}));
  const auto events = ingest->events();
  ASSERT_EQ(events.size(), 2u);
  // Finds the events by their sample file, so the test does not depend on the order in which they
  // arrive. The address comparison then picks whichever element is left.
  const auto& readable = events[0]["extra"]["sample_file"] == "hang-notatime.txt" ? events[1] : events[0];
  const auto& unreadable = &readable == &events[0] ? events[1] : events[0];

  EXPECT_EQ(readable["level"], "warning");
  const auto& x = readable["exception"]["values"][0];
  EXPECT_EQ(x["type"], "MainThreadHang");
  EXPECT_EQ(x["value"],
            "Main thread hung in qova_desktop_app_lib::tray::refresh_menu (qova-desktop-app), waiting on a lock");
  EXPECT_EQ(x["mechanism"], (nlohmann::json{{"type", "hang_watch"}, {"handled", true}}));
  EXPECT_EQ(x["stacktrace"]["frames"][2], (nlohmann::json{{"function", "qova_desktop_app_lib::run"},
                                                          {"package", "qova-desktop-app"},
                                                          {"filename", "qova-desktop-app"},
                                                          {"in_app", true}}));
  EXPECT_EQ(readable["fingerprint"],
            (nlohmann::json{"main-thread-hang", "app", "qova_desktop_app_lib::tray::refresh_menu"}));
  EXPECT_EQ(readable["tags"]["hang.waiting_on"], "a lock");
  // The organisation travels as a tag, while the user object carries just the id and the email
  // hash.
  EXPECT_EQ(readable["tags"]["orgId"], "org-2");
  EXPECT_EQ(readable["user"], (nlohmann::json{{"id", "u-5"}, {"email_hash", "eh"}}));
  EXPECT_EQ(readable["extra"]["sampled_at"], "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(readable["extra"]["culprit_samples"], 2498);
  const std::string sample = readable["extra"]["sample"];
  // The blank after the name keeps "alice2" from matching; a user name left unmasked in "Opened
  // by:" would be found here.
  EXPECT_EQ(sample.find("alice "), std::string::npos);
  EXPECT_EQ(sample.find("/Users"), std::string::npos);

  EXPECT_EQ(unreadable["exception"]["values"][0]["value"], "Main thread hung; the sample could not be read");
  EXPECT_EQ(unreadable["fingerprint"], (nlohmann::json{"main-thread-hang", "unreadable-sample"}));
  EXPECT_EQ(unreadable["tags"]["hang.origin"], "unknown");
  EXPECT_FALSE(unreadable["extra"].contains("sampled_at"));
  EXPECT_EQ(unreadable["extra"]["sample"], "");
  et::telemetry().set_user(std::nullopt);
}

// A FIFO where a hang file should be is read at once, as an unreadable
// sample, and set aside under its ".reported" name like any other.
TEST_F(Reporting, AFifoInPlaceOfAHangFileIsAnUnreadableSample) {
  const std::string name = "hang-20260103T000000Z.txt";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0600), 0);
  // The two files from the fixture plus the FIFO.
  EXPECT_EQ(hr::report_previous_hangs(dir.path()).size(), 3u);
  EXPECT_TRUE(fs::is_fifo(dir.path() / (name + ".reported")));
  const auto events = ingest->events();
  const auto fifo = std::find_if(events.begin(), events.end(),
                                 [&](const nlohmann::json& e) { return e["extra"]["sample_file"] == name; });
  ASSERT_NE(fifo, events.end());
  EXPECT_EQ((*fifo)["fingerprint"], (nlohmann::json{"main-thread-hang", "unreadable-sample"}));
  EXPECT_EQ((*fifo)["extra"]["sample"], "");
}

TEST_F(Reporting, UndeliveredReportsKeepTheirFileNames) {
  const auto before = names_in(dir.path());
  hr::ReportOptions options;
  options.flush_timeout = 3s;
  ingest->answer_with(429);
  // The result counts the events that were made, not those delivered: it is 2 although the ingest
  // turned them down. Whether delivery worked shows only in the file names.
  EXPECT_EQ(hr::report_previous_hangs(dir.path(), options).size(), 2u);
  EXPECT_EQ(names_in(dir.path()), before);
  ingest->answer_with(503);
  // Since the names did not change, the same two files are picked up again, now against a server
  // error.
  hr::report_previous_hangs(dir.path(), options);
  EXPECT_EQ(names_in(dir.path()), before);
  // Must come last, as the peer is not started again in this test.
  ingest->server().stop();  // the ingest is down
  hr::report_previous_hangs(dir.path(), options);
  EXPECT_EQ(names_in(dir.path()), before);
}

TEST_F(Reporting, WithoutAClientFilesAreStillMarkedReported) {
  // Assigning an empty guard ends the client that SetUp started, so nothing can be sent from here
  // on.
  guard = et::Guard();
  hr::report_previous_hangs(dir.path());
  // A rename keeps the number of files at four. Without a client there is no delivery to wait for,
  // so the files are marked done and a later run will not send them.
  EXPECT_EQ(names_in(dir.path()).size(), 4u);
  EXPECT_TRUE(fs::exists(dir.path() / "hang-notatime.txt.reported"));
  EXPECT_TRUE(ingest->events().empty());
  // A directory that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(hr::report_previous_hangs(dir.path() / "missing").empty());
}

TEST_F(Reporting, StartReportsOnItsOwnThreadAfterTheWait) {
  hr::ReportOptions options;
  options.sign_in_wait = 200ms;
  hr::start(dir.path(), options);
  // start does the work on another thread, so the test has to poll. It waits for "hang-notatime",
  // which sorts after the dated file, and the next check relies on the dated file having been
  // renamed by then.
  qova::testing::wait_until([&] { return fs::exists(dir.path() / "hang-notatime.txt.reported"); });
  EXPECT_TRUE(fs::exists(dir.path() / "hang-20260102T030405Z.txt.reported"));
  // Can be checked without another wait because files are renamed only after their events were
  // delivered.
  EXPECT_EQ(ingest->events().size(), 2u);
}
