/*
 * Runs the file helpers against real files in a folder made afresh for each test, then checks the
 * returned error, the bytes left in the target and the names left in the folder. An atomic write
 * goes through open, write, fsync, rename and a directory fsync. Failures come either from a fault
 * hook, which is asked at a step and answers with an errno value, or from the system itself
 * through limits, missing folders and files of the wrong kind. Later tests turn to in-place writes
 * and size-capped reads, which must refuse FIFOs, sockets, devices and folders without blocking.
 */
#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/base/fd.h"
#include "platform/base/uuid.h"

namespace fs = std::filesystem;

namespace qova::base {
namespace {

// Gives each test its own folder under the system's temporary one. The random UUID in its name
// keeps test processes that run side by side out of each other's files.
class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qova-atomic-" + Uuid::v4().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lists bare file names as a set, so the order of the directory scan does not matter. Comparing
  // the whole set also catches a temporary file left under a name the test cannot predict.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // The cap is 1 MiB, and value() throws when the read fails, so a missing file ends the test
  // instead of passing as empty text.
  static std::string contents(const fs::path& p) { return read_file(p, 1 << 20).value(); }

  fs::path dir_;
};

TEST_F(AtomicFile, WritesAndReplaces) {
  fs::path target = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(contents(target), "one");
  ASSERT_TRUE(write_file_atomic(target, "two, longer"));
  EXPECT_EQ(contents(target), "two, longer");
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // No mode was given, so this is the default one. The mask 07777 takes in the set-id and sticky
  // bits too, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicFile, ModeAndTempNameFromTheCaller) {
  fs::path target = dir_ / "settings.json";
  StagedFileOptions o;
  o.mode = 0644;
  o.temp_name = "settings.json.tmp";
  std::string seen_temp;
  o.fault = [&](AtomicStep step) {
    // The hook is asked before its step is carried out, so at Rename the finished temporary file
    // must still be there under the name the caller chose.
    if (step == AtomicStep::Rename) seen_temp = fs::exists(dir_ / "settings.json.tmp") ? "present" : "absent";
    // Zero injects nothing and lets the step go ahead.
    return 0;
  };
  ASSERT_TRUE(write_file_atomic(target, "{}", o));
  EXPECT_EQ(seen_temp, "present");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(), (std::set<std::string>{"settings.json"}));
  // The temporary name must stay inside the target's folder, so one that climbs out of it is
  // refused.
  o.temp_name = "../escape";
  EXPECT_FALSE(write_file_atomic(target, "{}", o));
}

// Every step that can fail before the rename leaves the old file and no temp.
TEST_F(AtomicFile, InjectedFailuresLeaveOldFileAndNoTemp) {
  fs::path target = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // These are the steps up to and including the rename. The directory fsync has another outcome
  // and is tested after the loop.
  for (AtomicStep step : {AtomicStep::Open, AtomicStep::Write, AtomicStep::Fsync, AtomicStep::Rename}) {
    StagedFileOptions o;
    // Starts with a step the loop does not use and an error of 0, so the checks below pass only if
    // the call filled in both fields.
    AtomicFailure failure{AtomicStep::FsyncDirectory, 0};
    o.fault = [step](AtomicStep s) { return s == step ? EIO : 0; };
    o.failure = &failure;
    auto r = write_file_atomic(target, "new", o);
    ASSERT_FALSE(r) << static_cast<int>(step);
    EXPECT_EQ(failure.step, step);  // callers word their sentence from it
    EXPECT_EQ(failure.error, EIO);
    EXPECT_NE(r.error().message.find("could not replace"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("Input/output error"), std::string::npos) << r.error().message;
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
  }
  // A failed directory fsync is reported, but the new contents are in place.
  StagedFileOptions o;
  // This step comes after the rename. The call therefore returns an error although the target
  // already reads "new", and a caller must not take the error to mean that the old file survived.
  o.fault = [](AtomicStep s) { return s == AtomicStep::FsyncDirectory ? EIO : 0; };
  auto r = write_file_atomic(target, "new", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
}

// The folder-relative form writes where the descriptor points, even after
// the folder's path has moved, and fails as the path form does.
TEST_F(AtomicFile, TheFolderRelativeFormWritesInTheOpenFolder) {
  fs::create_directories(dir_ / "granted");
  // The descriptor refers to the folder itself and not to its path, so it follows the rename to
  // "moved".
  UniqueFd dirfd(::open((dir_ / "granted").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirfd);
  fs::rename(dir_ / "granted", dir_ / "moved");
  // A second folder at the old path acts as a decoy: a write that looked the path up again would
  // land here, and the is_empty check would fail.
  fs::create_directories(dir_ / "granted");
  ASSERT_TRUE(write_file_atomic_at(dirfd.get(), "notes.txt", "one"));
  EXPECT_EQ(contents(dir_ / "moved" / "notes.txt"), "one");
  EXPECT_TRUE(fs::is_empty(dir_ / "granted"));

  // The umask belongs to the whole process. It is put back before the first assertion on the
  // result, because a failed ASSERT returns at once and would leave 027 set for later tests.
  const mode_t old_umask = ::umask(027);
  StagedFileOptions o;
  o.mode = 0666;
  // Without the exact mode the umask applies as it does for an ordinary open: 0666 with the bits
  // of 027 removed gives 0640.
  o.exact_mode = false;
  auto made = write_file_atomic_at(dirfd.get(), "shared.txt", "two", o);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "moved" / "shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The same options are used again with a fault added, now on a file that already exists in the
  // moved folder.
  AtomicFailure failure;
  o.failure = &failure;
  o.fault = [](AtomicStep s) { return s == AtomicStep::Write ? EIO : 0; };
  ASSERT_FALSE(write_file_atomic_at(dirfd.get(), "notes.txt", "new", o));
  EXPECT_EQ(failure.step, AtomicStep::Write);
  EXPECT_EQ(contents(dir_ / "moved" / "notes.txt"), "one");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "moved")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "shared.txt"}));
  // The name has to be a single entry of the open folder: empty text, the two dot names and
  // anything with a slash are refused.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(write_file_atomic_at(dirfd.get(), bad, "x")) << bad;
}

// A real write failure that holds for root too: the file-size limit.
TEST_F(AtomicFile, RealWriteFailureLeavesOldFileAndNoTemp) {
  fs::path target = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write fails with an errno value that the code under test can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit goes down. The hard limit stays, so the saved value can be restored
  // without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 4096 bytes only 1024 fit. The limit and the handler are restored right after the call,
  // before an assertion can leave the test or another file is written.
  auto r = write_file_atomic(target, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("writing the temporary file failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
}

// A real rename failure: the target is a non-empty folder.
TEST_F(AtomicFile, RenameOverNonEmptyFolderFailsAndLeavesNoTemp) {
  // A plain file cannot be renamed over a folder, so writing the temporary file succeeds and the
  // failure comes as late as the rename. By then there is a temporary file to clean up.
  fs::path target = dir_ / "store.json";
  fs::create_directories(target);
  { std::ofstream(target / "keep") << "kept"; }
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("renaming the temporary file over it failed"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
  EXPECT_EQ(contents(target / "keep"), "kept");
}

// By default the temporary file is created exclusively, so a name already taken fails with EEXIST.
// The cleanup after that failure must not delete the file, since this call did not create it.
TEST_F(AtomicFile, ExistingTempIsNeitherUsedNorRemoved) {
  fs::path target = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  { std::ofstream(dir_ / "busy.tmp") << "someone else's"; }
  StagedFileOptions o;
  o.temp_name = "busy.tmp";
  auto r = write_file_atomic(target, "new", o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("File exists"), std::string::npos) << r.error().message;
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(contents(dir_ / "busy.tmp"), "someone else's");
}

// The leftover holds 1000 bytes and the new text 3. Without truncation the target would end up as
// "new" followed by 997 old bytes.
TEST_F(AtomicFile, ANonExclusiveTempOfItsOwnNameIsTruncatedAndReused) {
  fs::path target = dir_ / "store.json";
  { std::ofstream(dir_ / "store.json.tmp") << std::string(1000, 'x'); }  // an interrupted write's
  StagedFileOptions o;
  o.temp_name = "store.json.tmp";
  o.replace_leftover = true;
  o.exact_mode = false;
  ASSERT_TRUE(write_file_atomic(target, "new", o));
  EXPECT_EQ(contents(target), "new");
  EXPECT_FALSE(fs::exists(dir_ / "store.json.tmp"));
}

TEST_F(AtomicFile, MissingFolder) {
  // Starts at Rename so that finding Open afterwards shows the call set it.
  AtomicFailure failure{AtomicStep::Rename, 0};
  StagedFileOptions o;
  o.failure = &failure;
  auto r = write_file_atomic(dir_ / "no" / "such" / "store.json", "x", o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(failure.step, AtomicStep::Open);
  EXPECT_EQ(failure.error, ENOENT);
}

TEST_F(AtomicFile, WriteInPlaceAndCappedRead) {
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(write_in_place(p, "a long first version"));
  // The second text is shorter, 5 bytes after 20, so the write must cut the file or the tail of
  // the first version would remain.
  ASSERT_TRUE(write_in_place(p, "short", {.mode = 0600, .sync = true}));
  EXPECT_EQ(contents(p), "short");
  // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(read_file(p, 5).value(), "short");
  auto big = read_file(p, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, p.string() + " is larger than the 4-byte limit");
  auto missing = read_file(dir_ / "absent", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");
  EXPECT_FALSE(read_file(dir_, 10));
  // Files whose size stat() does not tell are capped while reading.
  auto proc = read_file("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message.find("larger than"), std::string::npos);
}

// Things that are not regular files, put where a data file is expected.
// Each read and each in-place write answers at once: a FIFO with no writer
// would otherwise hold the open (and a blocking read) for good.
TEST_F(AtomicFile, NonRegularFilesAreRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  {
    // Binding creates the socket's entry in the folder. Closing the descriptor at the end of this
    // block does not remove it, so the path remains for the cases below.
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = (dir_ / "socket").string();
    // Strictly less leaves room for the terminating zero, which the zeroed address already holds
    // because copy() adds none.
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    at.copy(addr.sun_path, at.size());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  fs::create_symlink("/dev/null", dir_ / "link-to-device");
  ASSERT_TRUE(write_in_place(dir_ / "real.json", "{}"));
  fs::create_symlink(dir_ / "real.json", dir_ / "link-to-file");

  struct Case {
    const char* name;
    // Three kinds of value: a text is the exact cause expected in the read error, null means that
    // the calls fail but the cause is not compared, and empty means that they succeed.
    const char* cause;  // empty: a regular file, read and written through
  };
  const Case cases[] = {
      {"fifo", "it is not a regular file"},
      {"folder", "it is a folder"},
      {"socket", nullptr},  // open() itself refuses a socket (ENXIO)
      {"link-to-fifo", "it is not a regular file"},
      {"link-to-device", "it is not a regular file"},
      {"link-to-file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    auto read = read_file(p, 1 << 20);
    if (c.cause && !*c.cause) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "{}");
      ASSERT_TRUE(write_in_place(p, "{\"a\":1}"));
      EXPECT_EQ(contents(dir_ / "real.json"), "{\"a\":1}");  // written through the link
      EXPECT_TRUE(fs::is_symlink(p));
      continue;
    }
    ASSERT_FALSE(read);
    // A path that exists but cannot be read must not look absent, or a caller that treats a
    // missing file as normal would hide the trouble.
    EXPECT_NE(read.error().code, kFileNotFoundCode);
    if (c.cause) {
      EXPECT_EQ(read.error().message, "could not read " + p.string() + ": " + c.cause);
    }
    auto write = write_in_place(p, "x");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().message.starts_with("could not open " + p.string() + " for writing ("))
        << write.error().message;
  }
  // Neither the FIFO nor the device was turned into a file or opened for good.
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A FIFO that does have a writer is refused too, without reading from it.
TEST_F(AtomicFile, FifoWithAWriterIsNotRead) {
  const fs::path p = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // The reading end is opened first and without blocking. Opening a FIFO for writing waits until a
  // reader exists, so the next line would hang in the other order.
  UniqueFd reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd writer(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(write_all(writer.get(), "pending", 7));
  auto read = read_file(p, 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "could not read " + p.string() + ": it is not a regular file");
  char buf[16] = {};
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 7);  // the bytes are still in the pipe
}

}  // namespace
}  // namespace qova::base
