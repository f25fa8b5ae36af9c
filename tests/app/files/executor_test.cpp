/*
 * Checks the local file commands end to end, from a command name and JSON payload to the success
 * or error envelope that comes back, and checks the parsing of payloads into typed inputs. Tests
 * that need files build a Granted harness, whose constructor lays out a small tree, writes a grant
 * for it and loads the state; exec then runs commands against that state. Other tests reach into
 * the same state to hold the grant lock, count permits or register watches, so they can show how
 * commands behave while something else is in progress. The last test needs no harness and calls
 * parse directly.
 */
#include "src/files/executor.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/files/inputs.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

// A harness with one read-only grant of <tmp>/g holding a file and links.
struct Granted : Harness {
  // The order matters: the grant file has to be on disk before load() runs. The link "dangling"
  // points at g/gone, which is never created, and "escape" sits inside the grant but leads to a
  // folder beside it.
  Granted() {
    fs::create_directories(tmp() / "g/dir");
    testing::write_text(tmp() / "g/note.txt", "hello");
    fs::create_symlink(tmp() / "g/gone", tmp() / "g/dangling");
    fs::create_directories(tmp() / "outside");
    fs::create_symlink(tmp() / "outside", tmp() / "g/escape");
    testing::write_grant_file(
        grants_file(),
        Json::array({testing::grant_entry("00000000-0000-4000-8000-000000000001", g().native(), false)}));
    load();
  }
  fs::path g() const { return tmp() / "g"; }
};

// The envelope's own keys come out in alphabetical order, while the payload inside "data" keeps
// the order it was given, here b before a.
TEST(Envelope, KeysComeOutSorted) {
  EXPECT_EQ(success(Json{{"b", 1}, {"a", 2}}).dump(), R"({"data":{"b":1,"a":2},"success":true})");
  EXPECT_EQ(failure(file_error("NOT_FOUND", "The path is unavailable.")).dump(),
            R"({"error":"NOT_FOUND","message":"The path is unavailable.","success":false})");
}

// Runs a table of commands through exec. Names are matched by exact case, an explicit null limit
// is refused rather than read as absent, files_roots takes whatever payload it gets, and an
// unknown extra key does not fail files_stat.
TEST(Executor, NamesPayloadsAndRoots) {
  Granted h;
  struct Case {
    std::string command;
    Json payload;
    std::string expected;  // "CODE: sentence" or "ok"
  } cases[] = {
      {"files_copy", Json::object(), "UNSUPPORTED_COMMAND: The desktop file command is not supported."},
      {"FILES_ROOTS", Json::object(), "UNSUPPORTED_COMMAND: The desktop file command is not supported."},
      {"files_stat", "text", "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_stat", 5, "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_stat", Json::object(), "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_stat", Json{{"path", 5}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_list", Json{{"path", "/x"}, {"limit", nullptr}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_list", Json{{"path", "/x"}, {"limit", -1}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_list", Json{{"path", "/x"}, {"limit", 1.5}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {"files_watch_cancel", Json{{"watchId", 5}}, "INVALID_PAYLOAD: watchId is required."},
      {"files_watch_cancel", nullptr, "INVALID_PAYLOAD: watchId is required."},
      {"files_watch_cancel", Json{{"watchId", "w"}}, "WATCH_NOT_FOUND: The file watch is not active."},
      {"files_roots", "anything", "ok"},
      {"files_stat", Json{{"path", (h.g() / "note.txt").native()}, {"unknown", 1}}, "ok"},
  };
  // A success is reduced to "ok" and a failure to "CODE: sentence", so one string comparison
  // covers both kinds of row.
  for (const auto& c : cases) {
    Json e = h.exec(c.command, c.payload);
    EXPECT_EQ(e["success"] == true ? "ok" : testing::envelope_error(e), c.expected) << c.command << " " << c.payload;
  }
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The false for "write" is the flag passed to grant_entry in the harness.
  EXPECT_EQ(h.exec("files_roots", nullptr)["data"],
            (Json{{"roots", Json::array({Json{{"displayName", "g"}, {"path", h.g().native()}, {"write", false}}})}}));

  // Having no grants is not an error: the command succeeds with an empty list.
  Harness empty;
  empty.load();
  EXPECT_EQ(empty.exec("files_roots").dump(), R"({"data":{"roots":[]},"success":true})");
}

TEST(Executor, StatDescribesTheItemItself) {
  Granted h;
  Json file = h.exec("files_stat", Json{{"path", (h.g() / "note.txt").native()}});
  ASSERT_EQ(file["success"], true) << file;
  const Json& d = file["data"];
  EXPECT_EQ(d["name"], "note.txt");
  EXPECT_EQ(d["path"], (h.g() / "note.txt").native());
  // The five bytes of "hello", written without a line end.
  EXPECT_EQ(d["sizeBytes"], 5);
  EXPECT_EQ(d["type"], "file");
  EXPECT_TRUE(d["modifiedAt"].is_number_unsigned());
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Iteration follows the order in which the object holds its keys, so this fixes both the set of
  // fields and their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "modifiedAt", "name", "path", "sizeBytes", "type"}));

  // A link whose target is missing is described as the link.
  Json link = h.exec("files_stat", Json{{"path", (h.g() / "dangling").native()}});
  EXPECT_EQ(link["data"]["type"], "symlink");
  // The size of a symbolic link is the length of the target path stored in it, not the size of a
  // file.
  EXPECT_EQ(link["data"]["sizeBytes"], (h.g() / "gone").native().size());

  // The path is normalised before it is reported: g/dir/.. comes back as g.
  Json dir = h.exec("files_stat", Json{{"path", (h.g() / "dir/..").native()}});
  EXPECT_EQ(dir["data"]["path"], h.g().native());
  EXPECT_EQ(dir["data"]["type"], "directory");

  EXPECT_EQ(testing::envelope_error(h.exec("files_stat", Json{{"path", (h.g() / "missing").native()}})),
            "NOT_FOUND: The path is unavailable.");
  // The link's own location is inside the grant, but its target is not, and that is enough for a
  // refusal. The dangling link above passes because its target path stays under g.
  EXPECT_EQ(h.exec("files_stat", Json{{"path", (h.g() / "escape").native()}})["error"], "PATH_OUTSIDE_GRANTS");
  EXPECT_EQ(h.exec("files_stat", Json{{"path", "relative"}})["error"], "INVALID_PATH");
}

// Sixteen commands hold permits, the seventeenth is
// refused at once, and a watch can still be cancelled.
TEST(Executor, TheSeventeenthCommandIsRefusedWhileCancellingAWatchStillWorks) {
  Granted h;
  AppFilesState& state = h.state();
  qova::rt::CancelToken watch;
  ASSERT_TRUE(state.register_watch("running-watch", watch));

  auto change = state.write_grants();  // a grant change in progress holds the file commands back
  std::vector<std::thread> held;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<Json> answers(kCommandPermits);
  for (std::size_t i = 0; i < kCommandPermits; ++i)
    held.emplace_back([&, i] {
      // Odd indexes ask for the roots and even ones for a listing, so both commands are shown
      // waiting on the grant lock.
      answers[i] = h.exec(i % 2 ? "files_roots" : "files_list", Json{{"path", h.g().native()}});
    });
  while (state.grant_lock_waiting() < kCommandPermits) std::this_thread::yield();
  // The loop above ends once all the commands are waiting on the grant lock, so the permits are
  // known to be taken and the next call cannot race with a thread that is still starting.
  EXPECT_EQ(state.command_permits().available(), 0u);

  // This thread still holds the write guard, so a command that went on to wait for the grants here
  // would never return. The refusal has to come before that lock.
  EXPECT_EQ(testing::envelope_error(h.exec("files_roots")),
            "TOO_MANY_COMMANDS: Too many local file commands are already running.");
  // No permit: refused before the name or the payload is looked at.
  EXPECT_EQ(h.exec("files_copy", "not an object")["error"], "TOO_MANY_COMMANDS");
  // Cancelling needs neither a permit nor the grant lock, both of which are taken at this point.
  EXPECT_EQ(h.exec("files_watch_cancel", Json{{"watchId", "running-watch"}}).dump(),
            R"({"data":{"cancelled":true,"watchId":"running-watch"},"success":true})");
  EXPECT_TRUE(watch.cancelled());
  // The first cancel removed the entry, so the same id is now unknown.
  EXPECT_EQ(h.exec("files_watch_cancel", Json{{"watchId", "running-watch"}})["error"], "WATCH_NOT_FOUND");

  // Must come before the joins: the held commands cannot finish until the guard is released.
  change.unlock();
  for (auto& t : held) t.join();
  for (const auto& a : answers) EXPECT_EQ(a["success"], true) << a;
  EXPECT_EQ(state.command_permits().available(), kCommandPermits);
  EXPECT_EQ(h.exec("files_roots")["success"], true);
}

TEST(Executor, BackgroundReadsStopWhenAbandonedAndReportAFailedWorker) {
  Granted h;
  qova::rt::CancelToken abandoned;
  abandoned.cancel();
  // The token is already cancelled when the command starts, so the answer is the cancellation and
  // not a listing.
  EXPECT_EQ(testing::envelope_error(execute(h.state(), "files_list", Json{{"path", h.g().native()}}, abandoned)),
            "FILE_COMMAND_CANCELLED: The local file command was cancelled.");

  qova::rt::CancelToken seen;
  // Calls the background runner directly with a job that keeps a copy of its token and then
  // throws. The exception must come back as an error result instead of leaving the worker thread.
  auto r = run_background_file_read<ListInput>(
      h.state(), ListInput{"/", std::nullopt, 100},
      [&](const GrantStore&, const ListInput&, const qova::rt::CancelToken& token) -> FileResult<Json> {
        seen = token;
        throw std::runtime_error("boom");
      },
      qova::rt::CancelToken::never());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code + ": " + r.error().message, "FILE_IO_ERROR: The local file worker stopped unexpectedly.");
  // The caller's token is never(), so this cancellation comes from the runner itself.
  EXPECT_TRUE(seen.cancelled());  // the job's token is cancelled once the wait ends
  // The read guard went with the job: a grant change can proceed.
  h.state().write_grants();
  EXPECT_EQ(h.state().command_permits().available(), kCommandPermits);
}

TEST(Executor, MainWebviewCleanUpCancelsWatches) {
  Granted h;
  qova::rt::CancelToken w;
  ASSERT_TRUE(h.state().register_watch("w", w));
  // An id can be registered once at a time; the second attempt is refused and the first watch
  // stays in place.
  EXPECT_EQ(h.state().register_watch("w", qova::rt::CancelToken()).error().code, "WATCH_EXISTS");
  // Clean-up for another label must leave the watch running; the call for "main" below is the one
  // that ends it.
  cancel_file_work_for_webview(h.states(), "launcher");
  EXPECT_FALSE(w.cancelled());
  cancel_file_work_for_webview(h.states(), "main");
  EXPECT_TRUE(w.cancelled());
  EXPECT_EQ(h.state().running_watches(), 0u);
  cancel_file_work_for_webview(commands::StateRegistry(), "main");  // nothing managed: nothing to do
}

TEST(Inputs, DefaultsAndRequiredFields) {
  auto read = parse<ReadInput>(Json{{"path", "/a"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 0u);
  EXPECT_EQ(read->max_bytes, 65536u);
  // A null pattern is accepted and reads as absent, unlike the null limit refused by files_list
  // above.
  auto watch = parse<WatchInput>(Json{{"path", "/a"}, {"watchId", "w"}, {"threadId", "t"}, {"pattern", nullptr}});
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->recursive);
  EXPECT_EQ(watch->timeout_seconds, 600u);
  EXPECT_FALSE(watch->pattern);
  // Empty content is a valid write; only the mode is left to its default.
  EXPECT_EQ(parse<WriteInput>(Json{{"path", "/a"}, {"content", ""}})->mode, "create");
  auto move = parse<MoveInput>(Json{{"sourcePath", "/a"}, {"destinationPath", "/b"}});
  ASSERT_TRUE(move);
  EXPECT_FALSE(move->overwrite);
  auto upload = parse<UploadInput>(
      Json{{"path", "/a"}, {"uploadUrl", "u"}, {"requiredHeaders", {{"x-a", "1"}}}, {"expiresAt", "t"}});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->required_headers.at("x-a"), "1");

  // Each entry breaks one rule and is matched by index to the type parsed below: a header value
  // that is a number, a missing destinationPath, a string where a boolean belongs, and an array
  // instead of an object.
  const Json refused[] = {
      Json{{"path", "/a"}, {"uploadUrl", "u"}, {"requiredHeaders", {{"x-a", 1}}}, {"expiresAt", "t"}},
      Json{{"sourcePath", "/a"}},
      Json{{"path", "/a"}, {"recursive", "yes"}},
      Json::array({"/a"}),
  };
  EXPECT_FALSE(parse<UploadInput>(refused[0]));
  EXPECT_FALSE(parse<MoveInput>(refused[1]));
  EXPECT_FALSE(parse<DeleteInput>(refused[2]));
  EXPECT_EQ(parse<PathInput>(refused[3]).error().message, "The command payload is invalid.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
