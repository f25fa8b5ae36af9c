// The spill store through its command rows, as the dispatcher calls them:
// ownership and reclaim of the shared tree, sessions, records, quotas and
// the end of every session at a reload of the main page.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "platform/base/uuid.h"
#include "src/commands/commands.h"
#include "src/stores/memory_spill/commands.h"
#include "src/stores/memory_spill/store.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::memory_spill {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using qova::testing::TempDir;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Calls go through the command table with a window label and a state registry, as they would from
// a page. Each test has its own temporary folder and state, so tests share neither sessions nor
// quotas.
class Spill : public ::testing::Test {
 protected:
  Spill() {
    register_commands(table_);
    // Making the state only tells it where its tree will be. The registry shares ownership with
    // state_, which tests also use directly to reach the lock, the generation and clear_owner.
    state_ = std::make_shared<MemorySpillState>(dir_.path());
    states_.manage<MemorySpillState>(state_);
  }

  commands::Answer call(const std::string& name, Json args = Json::object(), const std::string& label = "main") {
    const auto* row = table_.find(name);
    if (!row) ADD_FAILURE() << "no row " << name;
    return row->body(commands::Call(name, std::move(args), label, &states_));
  }
  // An append carries raw bytes as its body, so session, record and offset travel as headers. The
  // offset is text here, which lets tests send malformed ones.
  static commands::Call append_call(const std::string& session, const std::string& record, const std::string& offset,
                                    Bytes body, const std::string& label, const commands::StateRegistry* states) {
    commands::RawRequest raw;
    raw.body = std::move(body);
    raw.headers = {{"x-qova-cache-session", session}, {"x-qova-cache-record", record}, {"x-qova-cache-offset", offset}};
    return commands::Call("memory_spill_append", std::move(raw), label, states);
  }
  // Runs the blocking body alone, without the quick body that the dispatcher would try first.
  // Tests of the quick path build their call with append_call instead.
  commands::Answer append(const std::string& session, const std::string& record, const std::string& offset, Bytes body,
                          const std::string& label = "main") {
    return table_.find("memory_spill_append")
        ->body(append_call(session, record, offset, std::move(body), label, &states_));
  }

  std::string open_session() {
    auto r = call("memory_spill_open");
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::get<Json>(r->value).get<std::string>() : std::string();
  }
  // Reserves room for a record of exactly this many bytes and returns its id. The size is binding:
  // a record can be finished only once all of it has been appended.
  std::string begin(const std::string& session, std::uint64_t bytes) {
    auto r = call("memory_spill_begin", {{"session", session}, {"bytes", bytes}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::get<Json>(r->value).get<std::string>() : std::string();
  }
  // A committed record with the given bytes.
  std::string store(const std::string& session, const std::string& content) {
    // The content must be neither empty nor over the chunk limit, as it goes out in a single
    // append at offset 0.
    std::string id = begin(session, content.size());
    EXPECT_TRUE(append(session, id, "0", bytes_of(content)));
    EXPECT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", id}}));
    return id;
  }
  // Offset and length are passed on as Json, so the command does the decoding and range checks
  // itself.
  commands::Answer read(const std::string& session, const std::string& id, Json offset, Json length) {
    return call("memory_spill_read", {{"session", session}, {"id", id}, {"offset", offset}, {"length", length}});
  }

  fs::path root() const { return dir_.path() / "inactive-memory"; }
  // Takes the store's lock for the length of the call, so do not use it while a test holds a guard
  // on the store.
  fs::path process_dir() { return (*state_->store()->lock())->process_dir(); }

  static std::string error_of(const commands::Answer& a) { return a ? std::string("<ok>") : a.error().message; }

  TempDir dir_;
  commands::Table table_;
  commands::StateRegistry states_;
  std::shared_ptr<MemorySpillState> state_;
};

// ------------------------------------------------------------ ownership

TEST_F(Spill, NothingIsWrittenUntilTheFirstOpenWhichBuildsTheTree) {
  // The fixture has already made the state, so this shows that starting the app without using the
  // store leaves the disk untouched.
  EXPECT_FALSE(fs::exists(root()));
  std::string session = open_session();
  fs::path mine = process_dir();
  EXPECT_EQ(mine.parent_path(), root());
  EXPECT_TRUE(fs::is_regular_file(root() / ".coordinator.lock"));
  EXPECT_TRUE(fs::is_regular_file(mine / ".owner.lock"));
  EXPECT_TRUE(fs::is_directory(mine / session));
  // Parsing and printing again must give the same text, which proves that the id is in canonical
  // form. Reclaiming depends on the form of folder names, as the next test shows.
  auto parsed = qova::base::Uuid::parse(session);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), session);
  EXPECT_EQ(parsed->version(), 4u);

  // The owner lock stays held: another holder cannot take it.
  auto again = lock_file(mine / ".owner.lock", false);
  // The lock belongs to the open file and not to the process, so a second open conflicts even from
  // within this same process. That lets one test process play several copies of the app.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Resource temporarily unavailable (os error 11)");
}

TEST_F(Spill, FirstOpenReclaimsEndedCopiesAndLeavesEverythingElse) {
  auto uuid = [] { return qova::base::Uuid::v4().to_string(); };
  // An ended copy: its owner lock file exists, but nobody holds the lock. It has a session folder,
  // a finished record and a half-written one, so the whole content has to go.
  fs::path dead = root() / uuid();
  fs::create_directories(dead / uuid());
  std::ofstream(dead / ".owner.lock") << "";
  std::ofstream(dead / (uuid() + ".bin")) << "sealed";
  std::ofstream(dead / (uuid() + ".part")) << "half";

  // A live copy: a forked child holds its owner lock.
  fs::path live = root() / uuid();
  fs::create_directories(live);
  std::ofstream(live / ".owner.lock") << "";
  // The child reports over this pipe once it has the lock. Without that, the open below could run
  // first and take the live folder for an ended one.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner or runs the parent's
  // cleanup, such as the removal of the temporary folder.
  if (child == 0) {
    int fd = ::open((live / ".owner.lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child's byte arrives, which it writes only after flock has succeeded.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // Without an owner lock file there is no proof that a copy of the app made this folder, so it
  // must stay.
  fs::path no_lock = root() / uuid();
  fs::create_directories(no_lock);
  // The same kind of name in capitals is not what the store writes itself, so even a free lock
  // file inside does not make the folder its own.
  std::string upper = uuid();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fs::path upper_dir = root() / upper;
  fs::create_directories(upper_dir);
  std::ofstream(upper_dir / ".owner.lock") << "";
  // The target of the link has a free lock file and would count as ended if the link were
  // followed. Following it would delete files outside the store's tree.
  fs::path linked_target = dir_.path() / "elsewhere";
  fs::create_directories(linked_target);
  std::ofstream(linked_target / ".owner.lock") << "";
  fs::path link = root() / uuid();
  fs::create_directory_symlink(linked_target, link);

  open_session();
  // Only the folder with a canonical name and a lock that can be taken is gone; the checks below
  // go through the others one by one.
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live / ".owner.lock"));
  EXPECT_TRUE(fs::exists(no_lock));
  EXPECT_TRUE(fs::exists(upper_dir / ".owner.lock"));
  EXPECT_TRUE(fs::exists(linked_target / ".owner.lock"));
  EXPECT_TRUE(fs::is_symlink(link));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Once that copy has ended, the next copy's first open reclaims it, and
  // this copy's folder survives because its lock is held.
  MemorySpillState other(dir_.path());
  commands::StateRegistry other_states;
  // The deleter does nothing because `other` lives on the stack. The registry is declared after it
  // and so is destroyed first, which keeps the pointer valid for as long as it is held.
  other_states.manage<MemorySpillState>(std::shared_ptr<MemorySpillState>(&other, [](MemorySpillState*) {}));
  auto opened = table_.find("memory_spill_open")
                    ->body(commands::Call("memory_spill_open", Json::object(), "main", &other_states));
  ASSERT_TRUE(opened) << opened.error().message;
  // The child was killed and waited for, so its descriptor is closed and its lock is free by the
  // time of this open.
  EXPECT_FALSE(fs::exists(live));
  // process_dir() is the folder of the fixture's state, not that of `other`.
  EXPECT_TRUE(fs::exists(process_dir() / ".owner.lock"));
}

TEST_F(Spill, BusyCoordinatorFailsTheOpenAtOnceAndTheNextOpenRetries) {
  fs::create_directories(root());
  // Plays a copy of the app that is in the middle of its own first open. The second argument lets
  // lock_file create the file, which does not exist yet.
  auto held = lock_file(root() / ".coordinator.lock", true);
  ASSERT_TRUE(held);
  EXPECT_EQ(error_of(call("memory_spill_open")), "Resource temporarily unavailable (os error 11)");
  // The folder's name is already fixed, but the folder must not be made before the coordinator
  // lock is held.
  EXPECT_FALSE(fs::exists(process_dir()));
  // Lets go of the lock. The failed open must have left nothing behind that makes the state give
  // up for good.
  held->reset();
  open_session();
  EXPECT_TRUE(fs::exists(process_dir() / ".owner.lock"));
}

TEST(SpillLockFile, RefusesLinksSpecialFilesAndMissingFiles) {
  TempDir dir;
  fs::path regular = dir.path() / "regular";
  std::ofstream(regular) << "";
  fs::path link = dir.path() / "link";
  fs::create_symlink(regular, link);
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  // The link points to a regular file that could be locked, so the refusal is about the link
  // itself, even when creating is allowed.
  EXPECT_EQ(lock_file(link, true).error().message, "Too many levels of symbolic links (os error 40)");
  // Opening a FIFO can wait for the other end, so the call has to come back at once. The open
  // itself succeeds here and the file type is refused afterwards, hence the store's own sentence
  // and not a system error.
  EXPECT_EQ(lock_file(fifo, false).error().message, "Invalid inactive ownership file");
  EXPECT_EQ(lock_file(folder, false).error().message, "Is a directory (os error 21)");
  // Same call as the next one but for the flag: without it a missing file is an error, with it the
  // file is made.
  EXPECT_EQ(lock_file(dir.path() / "missing", false).error().message, "No such file or directory (os error 2)");
  auto made = lock_file(dir.path() / "made", true);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "made").c_str(), &st), 0);
  // The mask 0077 covers the permissions of group and others, none of which may be set on a lock
  // file the store creates.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// -------------------------------------------------------------- records

TEST_F(Spill, RecordsAreWrittenInChunksCommittedAndReadBack) {
  std::string session = open_session();
  std::string id = begin(session, 10);
  fs::path dir = process_dir() / session;
  EXPECT_TRUE(fs::exists(dir / (id + ".part")));
  // Two chunks of five fill the ten reserved bytes exactly, each starting where the last one
  // ended. The second offset also shows that a leading plus is accepted.
  ASSERT_TRUE(append(session, id, "0", bytes_of("01234")));
  ASSERT_TRUE(append(session, id, "+5", bytes_of("56789")));
  EXPECT_EQ(error_of(read(session, id, 0, 1)), "Invalid inactive read range");  // still being written
  ASSERT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", id}}));
  // While a record is being written its file ends in .part; committing leaves only the .bin file,
  // so the name tells on disk whether a record is whole.
  EXPECT_FALSE(fs::exists(dir / (id + ".part")));
  EXPECT_TRUE(fs::exists(dir / (id + ".bin")));
  // A second finish is an error but does no harm: the record stays readable, as the reads below
  // show.
  EXPECT_EQ(error_of(call("memory_spill_finish", {{"session", session}, {"id", id}})),
            "Inactive record already committed");

  auto whole = read(session, id, 0, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<commands::Bytes>(whole->value).data, bytes_of("0123456789"));
  auto tail = read(session, id, 7, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::get<commands::Bytes>(tail->value).data, bytes_of("789"));
  // On a record of 10 bytes: 8 + 3 ends at 11, an empty read, a start at the very end, one byte
  // more than 1 MiB, and an offset whose sum with the length would wrap around to 1 and look valid
  // if it were added carelessly.
  for (auto [offset, length] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8, 3}, {0, 0}, {10, 1}, {0, 1048577}, {UINT64_MAX, 2}})
    EXPECT_EQ(error_of(read(session, id, offset, length)), "Invalid inactive read range") << offset << "+" << length;
  EXPECT_EQ(error_of(read(session, "nope", 0, 1)), "Unknown inactive record");

  // A record file cut short on disk reads as a short file.
  ::truncate((dir / (id + ".bin")).c_str(), 4);
  // The store remembers 10 bytes, so the range passes its check. Only the read finds 4 on disk,
  // and it must fail and not hand out a partial answer.
  EXPECT_EQ(error_of(read(session, id, 0, 10)), "failed to fill whole buffer");

  ASSERT_TRUE(call("memory_spill_remove", {{"session", session}, {"id", id}}));
  EXPECT_FALSE(fs::exists(dir / (id + ".bin")));
  EXPECT_EQ(error_of(read(session, id, 0, 1)), "Unknown inactive record");
  // Removing an unknown id succeeds, so a caller may repeat a removal without first asking whether
  // the record is still there.
  EXPECT_TRUE(call("memory_spill_remove", {{"session", session}, {"id", "never-there"}}));
}

TEST_F(Spill, ARecordFilePutInPlaceByAnotherIsRefusedWithoutBlocking) {
  std::string session = open_session();
  fs::path dir = process_dir() / session;
  fs::path outside = dir_.path() / "outside";
  std::ofstream(outside) << "foreign";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
    const char* sentence;
  };
  // Each replacement fails with its own system error. The FIFO's says that it cannot be read at an
  // offset, which is only reached if opening it did not block.
  const std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "Too many levels of symbolic links (os error 40)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Invalid argument (os error 22)"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh record. The content "private" has 7 bytes, the length read below,
    // so the range is valid and the replaced file is the only cause of the failure.
    std::string id = store(session, "private");
    fs::path bin = dir / (id + ".bin");
    fs::remove(bin);
    c.replace(bin);
    // A read that blocked on the FIFO would never answer: it runs aside,
    // and the FIFO gets a writer if it has not answered in time.
    auto answer = std::async(std::launch::async, [&] { return read(session, id, 0, 7); });
    // The long limit is for slow machines; a read that works answers far sooner. A test that
    // simply called read here would hang forever instead of failing.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the read blocked";
      ::close(::open(bin.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(error_of(answer.get()), c.sentence) << c.what;
    // A record whose file was replaced can still be removed, even with a folder in its place.
    // Otherwise it would hold its share of the quota.
    ASSERT_TRUE(call("memory_spill_remove", {{"session", session}, {"id", id}}));
  }
  // Removing the first case's record must not have reached through the link to the file behind it.
  EXPECT_TRUE(fs::exists(outside));

  // The store goes on: a new record is written and read back.
  std::string id = store(session, "after");
  auto back = read(session, id, 0, 5);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(std::get<commands::Bytes>(back->value).data, bytes_of("after"));
}

TEST_F(Spill, AppendChecksHeadersOffsetsAndChunks) {
  std::string session = open_session();
  std::string id = begin(session, 4);
  struct Case {
    std::string offset;
    Bytes body;
    const char* sentence;
  };
  // The offsets cover empty text, a lone sign, a minus, spaces and 2^64, one past the largest
  // value. A header that is not plain ASCII counts as missing. An empty chunk and one over 1 MiB
  // are refused, as are a chunk that does not start at the next free byte and one of 5 bytes for a
  // 4-byte record.
  const std::vector<Case> cases = {
      {"", bytes_of("a"), "Invalid inactive offset"},
      {"+", bytes_of("a"), "Invalid inactive offset"},
      {"-0", bytes_of("a"), "Invalid inactive offset"},
      {" 0", bytes_of("a"), "Invalid inactive offset"},
      {"0 ", bytes_of("a"), "Invalid inactive offset"},
      {"18446744073709551616", bytes_of("a"), "Invalid inactive offset"},
      {"0\xc3\xa9", bytes_of("a"), "Missing inactive header"},
      {"0", Bytes{}, "Invalid inactive chunk"},
      {"0", Bytes(1048577, 1), "Invalid inactive chunk"},
      {"1", bytes_of("a"), "Invalid inactive chunk offset"},
      {"0", bytes_of("abcde"), "Invalid inactive chunk offset"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(append(session, id, c.offset, c.body)), c.sentence) << c.offset;
  // The session is looked up before the record: a known session with a wrong id and an unknown
  // session with a good id get different sentences.
  EXPECT_EQ(error_of(append(session, "other", "0", bytes_of("a"))), "Unknown inactive record");
  EXPECT_EQ(error_of(append("gone", id, "0", bytes_of("a"))), "Inactive data session ended");

  commands::RawRequest raw;
  raw.body = bytes_of("a");
  // The record header is left out.
  raw.headers = {{"x-qova-cache-session", session}, {"x-qova-cache-offset", "0"}};
  auto* row = table_.find("memory_spill_append");
  EXPECT_EQ(error_of(row->body(commands::Call("memory_spill_append", raw, "main", &states_))),
            "Missing inactive header");
  // A JSON body where raw bytes are needed is treated as a bad chunk, before the missing headers
  // are noticed.
  EXPECT_EQ(error_of(row->body(commands::Call("memory_spill_append", Json{{"a", 1}}, "main", &states_))),
            "Invalid inactive chunk");

  // Nothing above changed the record: it still takes its bytes from 0.
  EXPECT_EQ(error_of(call("memory_spill_finish", {{"session", session}, {"id", id}})), "Incomplete inactive record");
  // Leading zeros are accepted, so "00" is 0. The refused finish just above has also left the
  // record open for writing.
  ASSERT_TRUE(append(session, id, "00", bytes_of("ab")));
  ASSERT_TRUE(append(session, id, "2", bytes_of("cd")));
  EXPECT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", id}}));
}

// The dispatcher runs the quick body on the main thread first, then the
// blocking body with the call as the quick body left it.
TEST_F(Spill, ChunksTakenOnTheMainThreadAreWrittenInOrderBehindTheirAnswers) {
  std::string session = open_session();
  const std::size_t chunk = 100 * 1024 + 1;  // each goes to the file in several writes
  // Enough chunks to fill the queue of pending writes, then one that finds it full, then one more
  // that comes after the forced wait.
  const std::size_t chunks = kWritesBehind + 2;
  std::string id = begin(session, chunk * chunks);
  const auto* row = table_.find("memory_spill_append");
  ASSERT_TRUE(row->quick);
  Bytes expected;
  // Collects the actions that would run once each answer has gone out. Holding them back keeps the
  // writes from starting, so the queue is sure to be full at chunk kWritesBehind.
  std::vector<std::function<void()>> starts;
  for (std::size_t i = 0; i < chunks; ++i) {
    // Each chunk is filled with its own letter, so chunks written in the wrong order or twice
    // would show in the final comparison.
    Bytes body(chunk, static_cast<std::uint8_t>('a' + i));
    expected.insert(expected.end(), body.begin(), body.end());
    auto c = append_call(session, id, std::to_string(i * chunk), body, "main", &states_);
    auto quick = row->quick(c);
    if (i < kWritesBehind) {
      // Answered at once; its write waits for the answer to have gone out.
      ASSERT_TRUE(quick && *quick) << i;
      for (auto& start : c.take_after_answer()) starts.push_back(std::move(start));
    } else if (i == kWritesBehind) {
      // The writes are behind (none was started): the blocking body gets
      // the whole chunk and waits for them, which starts them.
      EXPECT_FALSE(quick) << i;
      // Declining must leave the call untouched. Had the quick body moved the bytes out first, the
      // blocking body would write an empty or partial chunk.
      EXPECT_EQ(*c.raw_body(), body);
      ASSERT_TRUE(row->body(c)) << i;
    } else {
      // Either, as far as the writes have got by now.
      ASSERT_TRUE(quick ? bool(*quick) : bool(row->body(c))) << i;
      for (auto& start : c.take_after_answer()) starts.push_back(std::move(start));
    }
  }
  // Refused chunks are left to the blocking body, which answers them.
  for (const auto& [record, offset] : std::vector<std::pair<std::string, std::string>>{{id, "0"}, {"nope", "0"}}) {
    // One chunk repeats an offset that is already taken and one names an unknown record. The quick
    // body gives no error of its own, so refusals are worded in a single place.
    auto c = append_call(session, record, offset, bytes_of("x"), "main", &states_);
    EXPECT_FALSE(row->quick(c));
  }
  // With the lock held here, waiting for it would hang the main thread. The chunk is out of room
  // too, but the quick body also has to return without knowing that.
  auto held = state_->store()->lock();
  auto busy = append_call(session, id, std::to_string(chunk * chunks), bytes_of("x"), "main", &states_);
  EXPECT_FALSE(row->quick(busy));  // never waits for the store's lock
  // The finish below needs the store's lock, so it has to be free again first.
  held->unlock();

  ASSERT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", id}}));
  for (auto& start : starts) start();  // late starts are harmless
  auto back = read(session, id, 0, expected.size());
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(std::get<commands::Bytes>(back->value).data, expected);
}

TEST_F(Spill, AFailedWriteIsReportedByTheNextCallOfItsRecordAndRemovesIt) {
  std::string session = open_session();
  // Reserves 1000 bytes and stays open throughout; the quota sums at the end count on it.
  std::string quota_holder = begin(session, 1000);
  // Files of this process may grow to 4 KiB only, for the length of the test.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, which would end the process. Ignored, it lets the
  // write fail with error 27, which the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers only the soft limit, so the process may raise it again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // After the failure has been reported once, the record is unknown and its .part file is gone, so
  // a second finish does not repeat the first error.
  auto expect_gone = [&](const std::string& id, const char* how) {
    EXPECT_EQ(error_of(call("memory_spill_finish", {{"session", session}, {"id", id}})), "Unknown inactive record")
        << how;
    EXPECT_FALSE(fs::exists(process_dir() / session / (id + ".part"))) << how;
  };
  // Finishing waits for every write.
  std::string finished = begin(session, 8192);
  // The append is answered before its 8192 bytes meet the limit of 4096, so success here says only
  // that the chunk was taken.
  ASSERT_TRUE(append(session, finished, "0", Bytes(8192, 1)));  // its write fails behind the answer
  EXPECT_EQ(error_of(call("memory_spill_finish", {{"session", session}, {"id", finished}})),
            "File too large (os error 27)");
  expect_gone(finished, "finish");
  // An append waits once kWritesBehind writes are queued: the failure has
  // come out by then.
  const std::size_t chunks = kWritesBehind + 2;
  std::string appended = begin(session, chunks * 8192);
  commands::Answer last;
  // Stops at the first failed append, since that one carries the error; another append would find
  // the record gone and hide it behind a different sentence. The i == 0 part lets the loop start
  // before there is an answer to look at.
  for (std::size_t i = 0; i < chunks && (i == 0 || last); ++i)
    last = append(session, appended, std::to_string(i * 8192), Bytes(8192, 2));
  EXPECT_EQ(error_of(last), "File too large (os error 27)");
  expect_gone(appended, "append");
  // The rest of the test makes new records, so the usual limit and signal handling come back
  // first.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  // Their reservations went with them: the session's quota holds only the
  // first record and the new one.
  begin(session, kMaxRecordBytes);
  // The process may reserve twice kMaxRecordBytes. With 1000 and one full record held, another
  // kMaxRecordBytes - 999 is one byte too many, while kMaxRecordBytes - 1000 fits exactly. If a
  // failed record still held its bytes, the second call would fail as well.
  EXPECT_EQ(error_of(call("memory_spill_begin", {{"session", session}, {"bytes", kMaxRecordBytes - 999}})),
            "Inactive process storage quota exceeded");
  EXPECT_TRUE(call("memory_spill_begin", {{"session", session}, {"bytes", kMaxRecordBytes - 1000}}));
}

TEST_F(Spill, SizeAndWriterLimitsOfOneSession) {
  std::string session = open_session();
  // An empty record is refused with the same sentence as one of 1 GiB and one byte, so a size has
  // to lie between 1 and 1 GiB.
  EXPECT_EQ(error_of(call("memory_spill_begin", {{"session", session}, {"bytes", 0}})),
            "Inactive storage quota exceeded");
  EXPECT_EQ(error_of(call("memory_spill_begin", {{"session", session}, {"bytes", 1073741825ull}})),
            "Inactive storage quota exceeded");
  // Not valid as unsigned integers, so these fail when the arguments are decoded; their wording is
  // left open.
  for (Json bad : {Json(-1), Json(1.5), Json("1")})
    EXPECT_FALSE(call("memory_spill_begin", {{"session", session}, {"bytes", bad}})) << bad.dump();

  std::vector<std::string> writing;
  // Four records being written at a time is the limit of a session, however small they are.
  for (int i = 0; i < 4; ++i) writing.push_back(begin(session, 1));
  EXPECT_EQ(error_of(call("memory_spill_begin", {{"session", session}, {"bytes", 1}})),
            "Inactive storage quota exceeded");
  // A committed record no longer counts as being written. Finishing one of the four therefore
  // makes room for the next begin, although the finished record is kept.
  ASSERT_TRUE(append(session, writing[0], "0", bytes_of("x")));
  ASSERT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", writing[0]}}));
  begin(session, 1);
}

TEST_F(Spill, ProcessQuotaCountsEverySessionAndComesBeforeTheSessionCheck) {
  std::string a = open_session();
  std::string b = open_session();
  // Space counts from the begin on, at its full announced size, though not a byte has been
  // appended.
  std::string big = begin(a, 1073741824ull);
  begin(b, 1073741824ull);
  // Even a session that does not exist gets the quota sentence, so the process total is checked
  // first. Swapping the two checks would change the answer to the third call.
  for (const std::string& s : {a, b, std::string("not-a-session")})
    EXPECT_EQ(error_of(call("memory_spill_begin", {{"session", s}, {"bytes", 1}})),
              "Inactive process storage quota exceeded");
  // Gives back the whole 1 GiB of session a, which session b can then use, since the total is
  // shared.
  ASSERT_TRUE(call("memory_spill_remove", {{"session", a}, {"id", big}}));
  begin(b, 1);
}

TEST_F(Spill, SessionsAreLimitedClearedAndMainWindowOnly) {
  std::vector<std::string> sessions;
  // Four sessions at once is the limit; the fifth open fails without disturbing the others.
  for (int i = 0; i < 4; ++i) sessions.push_back(open_session());
  EXPECT_EQ(error_of(call("memory_spill_open")), "Inactive session limit reached");
  std::string id = store(sessions[0], "kept");
  // Clearing deletes the session's folder with its records and frees its place, so the open at the
  // end of this part succeeds again.
  ASSERT_TRUE(call("memory_spill_clear", {{"session", sessions[0]}}));
  EXPECT_FALSE(fs::exists(process_dir() / sessions[0]));
  EXPECT_EQ(error_of(read(sessions[0], id, 0, 1)), "Inactive data session ended");
  // Unlike removing a record, clearing a session twice is an error.
  EXPECT_EQ(error_of(call("memory_spill_clear", {{"session", sessions[0]}})), "Inactive data session ended");
  open_session();

  // The id belongs to the session cleared above, so several of these calls would fail anyway. That
  // they all name the window shows that the label is checked before session and record.
  const std::vector<std::pair<std::string, Json>> gated = {
      {"memory_spill_open", Json::object()},
      {"memory_spill_begin", {{"session", sessions[1]}, {"bytes", 1}}},
      {"memory_spill_finish", {{"session", sessions[1]}, {"id", id}}},
      {"memory_spill_read", {{"session", sessions[1]}, {"id", id}, {"offset", 0}, {"length", 1}}},
      {"memory_spill_remove", {{"session", sessions[1]}, {"id", id}}},
      {"memory_spill_clear", {{"session", sessions[1]}}},
  };
  for (const auto& [name, args] : gated)
    EXPECT_EQ(error_of(call(name, args, "launcher")), "Inactive storage is main-window only") << name;
  EXPECT_EQ(error_of(append(sessions[1], id, "0", bytes_of("a"), "launcher")), "Inactive storage is main-window only");
  // The refused clear must not have deleted anything.
  EXPECT_TRUE(fs::exists(process_dir() / sessions[1]));
}

// A session folder that another process replaces by a link to a folder
// outside the store: no record is made, finished or removed through the
// link, and clearing the session removes the link, not what it points to.
TEST_F(Spill, ASessionFolderReplacedByALinkLeadsNoRecordOutsideTheStore) {
  // A folder outside the store's tree with one file in it. Its list of names must stay exactly as
  // it is through every step below.
  TempDir outside;
  { std::ofstream(outside.path() / "victim") << "outside"; }
  auto outside_entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(outside.path())) out.push_back(e.path().filename().string());
    return out;
  };
  const std::string session = open_session();
  const fs::path dir = process_dir() / session;
  // Its .part file exists before the swap, so the store has made it in the real folder and must go
  // on using that one.
  const std::string early = begin(session, 4);  // begun before the swap
  ASSERT_TRUE(append(session, early, "0", bytes_of("earl")));

  // The folder is moved aside within the store and a link takes its name.
  const fs::path aside = process_dir() / "moved";
  // Renaming leaves the folder and its open files intact and changes only the name, so the store's
  // path for the session now leads through the link.
  fs::rename(dir, aside);
  fs::create_directory_symlink(outside.path(), dir);

  auto late = call("memory_spill_begin", {{"session", session}, {"bytes", 4}});
  // The begin must fail rather than create its file in the linked folder, where the path would
  // take it.
  EXPECT_EQ(error_of(late), "No such file or directory (os error 2)");
  // The record begun before is finished where it was made.
  ASSERT_TRUE(call("memory_spill_finish", {{"session", session}, {"id", early}}));
  // The .bin file appears in the moved folder, so finishing does not look the session folder up by
  // its path again. The read below finds it there too.
  EXPECT_TRUE(fs::exists(aside / (early + ".bin")));
  auto back = read(session, early, 0, 4);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<commands::Bytes>(back->value).data, bytes_of("earl"));
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"victim"});

  ASSERT_TRUE(call("memory_spill_clear", {{"session", session}}));
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // outside folder, which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"victim"});
}

TEST_F(Spill, ReloadOfTheMainPageEndsItsSessionsAndDeletesThem) {
  std::string old_session = open_session();
  std::string id = store(old_session, "secret");
  std::string writing = begin(old_session, 8);
  fs::path old_dir = process_dir() / old_session;

  // Sessions belong to the window label that opened them, so a reload of another window leaves
  // these alone.
  state_->clear_owner("launcher");
  EXPECT_TRUE(read(old_session, id, 0, 6));

  // The session ends for callers at once, for finished and half-written records alike. Its files
  // are deleted later by a background task, which is why the folder is waited for further down.
  state_->clear_owner("main");
  EXPECT_EQ(error_of(read(old_session, id, 0, 6)), "Inactive data session ended");
  EXPECT_EQ(error_of(append(old_session, writing, "0", bytes_of("x"))), "Inactive data session ended");
  EXPECT_EQ(error_of(call("memory_spill_remove", {{"session", old_session}, {"id", id}})),
            "Inactive data session ended");

  std::string fresh = open_session();
  EXPECT_NE(fresh, old_session);
  // The new session lives in the same process folder: a reload ends sessions, not the app's claim
  // on its folder.
  EXPECT_EQ((process_dir() / fresh).parent_path(), old_dir.parent_path());
  // The wait only limits how long the deletion may take; the check after it decides the test.
  qova::testing::wait_until([&] { return !fs::exists(old_dir); }, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(read(fresh, "none", 0, 1).error().message == "Unknown inactive record");
}

TEST_F(Spill, AnOperationOverlappingAReloadFailsEvenWhenItsWorkIsDone) {
  // The generation is read before the work begins, as a command would do. clear_owner moves it on,
  // which is how work can tell that the page has gone in the meantime.
  std::uint64_t e = state_->current_generation();
  // The open inside succeeds and returns an id, but work compares the generation again afterwards
  // and gives the error instead. Otherwise the new page would own a session id from the old one.
  // clear_owner also has to return while the store is in use here, so it must not wait for it.
  auto opened = work<std::string>(*state_, e, [this, e](Store& s) -> Result<std::string> {
    auto id = s.open("main", e);
    state_->clear_owner("main");  // the page reloads while the operation runs
    return id;
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Inactive data session ended");
  // Its session was made on disk and is cleaned up by the retire task.
  auto sessions_on_disk = [&] {
    // Counts folders only, since the owner lock file also lies in the process folder and stays.
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(process_dir()))
      if (entry.is_directory()) ++n;
    return n;
  };
  qova::testing::wait_until([&] { return sessions_on_disk() == 0; }, std::chrono::seconds(20));
  EXPECT_EQ(sessions_on_disk(), 0u);
  // The same old generation is refused again, although this work does not touch the store and
  // would succeed.
  auto stale = work<std::string>(*state_, e, [](Store&) -> Result<std::string> { return std::string("x"); });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Inactive data session ended");
}

TEST_F(Spill, FourStaleSessionsCountUntilTheyAreRetired) {
  for (int i = 0; i < 4; ++i) open_session();
  // Hold the store so the retire task cannot run yet.
  auto guard = state_->store()->lock();
  ASSERT_TRUE(guard);
  // Returns although the test holds the store, so a page reload does not wait for running work.
  state_->clear_owner("main");
  // Ended sessions still take up their places until their files are deleted. Freeing the places
  // earlier would let quick reloads pile up more data on disk than the limit allows.
  EXPECT_EQ((*guard)->session_count(), 4u);
  // Opens directly through the guard, as the command would have to wait for the lock held here.
  // The generation is the new one, so the refusal comes from the limit and not from the reload.
  EXPECT_EQ((*guard)->open("main", state_->current_generation()).error().message, "Inactive session limit reached");
  guard->unlock();
  // An open succeeds again once the retire task has run.
  commands::Answer opened = call("memory_spill_open");
  // Tries again until one open succeeds and then stops, because `opened` is looked at first; a
  // later check does not open a second session.
  qova::testing::wait_until([&] { return opened || (opened = call("memory_spill_open")); }, std::chrono::seconds(20),
                            std::chrono::milliseconds(20));
  EXPECT_TRUE(opened) << error_of(opened);
}

TEST(SpillOffset, DecimalWithOneOptionalPlus) {
  EXPECT_EQ(parse_offset("0"), 0u);
  EXPECT_EQ(parse_offset("+0"), 0u);
  // The largest 64-bit value, 2^64 - 1, still parses. The append test covers the next number up,
  // which must be refused and not wrap to 0.
  EXPECT_EQ(parse_offset("18446744073709551615"), UINT64_MAX);
  // Only digits after at most one plus: no second sign, minus, space, hexadecimal or exponent
  // form.
  for (const char* bad : {"", "+", "++1", "-0", " 0", "0x1", "1e3"}) EXPECT_FALSE(parse_offset(bad)) << bad;
}

}  // namespace
}  // namespace qova_desktop_app_lib::memory_spill
