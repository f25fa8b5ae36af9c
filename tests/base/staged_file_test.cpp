/*
 * Exercises writing a file under a temporary name and renaming it into place on commit, in a real
 * scratch folder. The tests take a staged file from create through writes to commit or discard,
 * then look at the folder's entries and contents to see what remains. Obstacles are put in
 * between: foreign objects at the temporary name, a failing flush or fsync, and a folder whose
 * path is swapped. Throughout, files the stager did not make must survive, and the target must
 * change only on a successful commit.
 */
#include "platform/base/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "platform/base/atomic_file.h"
#include "platform/base/uuid.h"
#include "support/intruders.h"

namespace fs = std::filesystem;

namespace qova::base {
namespace {

// Gives each test a data folder to write in and a sibling folder that nothing may reach. Both lie
// under one root, so teardown removes them together.
class Staged : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps parallel or interrupted runs from sharing a folder.
    root_ = fs::temp_directory_path() / ("qova-staged-" + Uuid::v4().to_string());
    dir_ = root_ / "data";
    outside_ = root_ / "outside";
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    // A known content here reveals any write that followed a link out of the data folder.
    std::ofstream(outside_ / "victim") << "outside";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Lists every name in the data folder, so a forgotten temporary file makes a comparison fail;
  // the set makes directory order irrelevant.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string contents(const fs::path& p) { return read_file(p, 1 << 20).value(); }

  fs::path root_, dir_, outside_;
};

// What may stand at a fixed temporary name, as another process could put it
// there, and a folder.
std::vector<qova::testing::Intruder> intruders() {
  auto all = qova::testing::intruders();
  all.push_back(
      {"folder", fs::file_type::directory, [](const fs::path& at, const fs::path&) { fs::create_directory(at); }});
  // Opening this link with plain creation flags would create "new" in the outside folder, which a
  // check on existing files alone would miss.
  all.push_back({"dangling link outside", fs::file_type::symlink,
                 [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "new", at); }});
  return all;
}

TEST_F(Staged, WhatStandsAtAFixedTempNameIsNeitherUsedNorRemoved) {
  // Even permission to replace leftovers does not extend to these objects, so both settings expect
  // the same refusal.
  for (const bool replace_leftover : {false, true}) {
    for (const auto& intruder : intruders()) {
      SCOPED_TRACE(std::string(intruder.what) + (replace_leftover ? ", leftovers replaced" : ""));
      const fs::path at = dir_ / "store.json.tmp";
      intruder.make(at, outside_);
      StagedFileOptions o;
      o.temp_name = "store.json.tmp";
      o.replace_leftover = replace_leftover;
      AtomicFailure failure;
      o.failure = &failure;
      const auto began = std::chrono::steady_clock::now();
      auto staged = StagedFile::create(dir_, o);
      // A create that waited on the intruder before giving up would fail here despite returning
      // the right error.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
      ASSERT_FALSE(staged);
      EXPECT_EQ(failure.step, AtomicStep::Open);
      // An exclusive create reports this error when the name is taken, even by a link whose target
      // does not exist.
      EXPECT_EQ(failure.error, EEXIST);
      EXPECT_FALSE(staged.error().message.empty());
      // symlink_status looks at the link itself; a following status would report the target and
      // miss a replaced link.
      EXPECT_EQ(fs::symlink_status(at).type(), intruder.type);
      EXPECT_EQ(contents(outside_ / "victim"), "outside");
      EXPECT_FALSE(fs::exists(outside_ / "new"));
      // Frees the name for the next intruder. On a link this removes just the link, not what it
      // points to.
      fs::remove_all(at);
    }
  }
}

TEST_F(Staged, ARegularLeftoverIsReplacedOnlyWhenAsked) {
  const fs::path at = dir_ / "store.json.tmp";
  // Far longer than the later "new", so reusing the old file without truncating it would leave 997
  // trailing x's.
  std::ofstream(at) << std::string(1000, 'x');
  StagedFileOptions o;
  o.temp_name = "store.json.tmp";
  EXPECT_FALSE(StagedFile::create(dir_, o));
  EXPECT_EQ(contents(at), std::string(1000, 'x'));

  o.replace_leftover = true;
  auto staged = StagedFile::create(dir_, o);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(staged->write("new"));
  ASSERT_TRUE(staged->commit("store.json"));
  EXPECT_EQ(contents(dir_ / "store.json"), "new");
  EXPECT_EQ(entries(), (std::set<std::string>{"store.json"}));
}

TEST_F(Staged, NamesOfItsOwnPerWriteAndADropRemovesOnlyWhatItMade) {
  StagedFileOptions o;
  o.prefix = ".part-";
  auto a = StagedFile::create(dir_, o);
  auto b = StagedFile::create(dir_, o);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->temp_name(), b->temp_name());
  EXPECT_TRUE(a->temp_name().starts_with(".part-") && a->temp_name().ends_with(".tmp"));
  EXPECT_EQ(a->temp_path(), dir_ / a->temp_name());

  // Another process puts its own file in place of b's temporary file.
  const fs::path theirs = dir_ / b->temp_name();
  // The name stays the same but now belongs to another file, so discard has to compare the file's
  // identity and not just its name.
  fs::remove(theirs);
  std::ofstream(theirs) << "theirs";
  a->discard();
  b->discard();
  EXPECT_EQ(entries(), (std::set<std::string>{b->temp_name()}));
  EXPECT_EQ(contents(theirs), "theirs");

  { auto dropped = StagedFile::create(dir_, o); }
  // The file staged in the block above was never committed, so leaving the scope removed it.
  EXPECT_EQ(entries(), (std::set<std::string>{b->temp_name()}));
}

// Counts what the writes report and fails like a flush that lost its data.
class FakeFlusher final : public FlushHook {
 public:
  explicit FakeFlusher(std::vector<off_t>& ends, int error) : ends_(ends), error_(error) {}
  void wrote(off_t end) override { ends_.push_back(end); }
  // Nothing runs in the background here, so there is nothing to wait for.
  void drain() const override {}
  int error() const override { return error_; }

 private:
  // A reference, because the hook is handed over to the staged file and the test can then read the
  // offsets only through its own vector.
  std::vector<off_t>& ends_;
  int error_;
};

TEST_F(Staged, CommitWaitsForTheFlusherAndAFailedFlushFailsTheFile) {
  for (const int flush_error : {0, EIO}) {
    SCOPED_TRACE(flush_error);
    std::ofstream(dir_ / "out") << "old";
    auto staged = StagedFile::create(dir_);
    ASSERT_TRUE(staged);
    std::vector<off_t> ends;
    staged->flush_behind(std::make_unique<FakeFlusher>(ends, flush_error));
    ASSERT_TRUE(staged->write("abc"));
    ASSERT_TRUE(staged->write("defg"));
    // The hook receives the end offset of the file so far, not the size of each write: 3, then 3 +
    // 4 = 7.
    EXPECT_EQ(ends, (std::vector<off_t>{3, 7}));
    auto done = staged->commit("out");
    EXPECT_EQ(static_cast<bool>(done), flush_error == 0);
    // After a failed commit this removes the temporary file; after a good one it must leave the
    // committed file alone.
    staged->discard();
    EXPECT_EQ(contents(dir_ / "out"), flush_error == 0 ? "abcdefg" : "old");
    EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
  }
}

TEST_F(Staged, AFailedFsyncLeavesTheFileStagedForAnotherCommit) {
  int fsync_error = EIO;
  StagedFileOptions o;
  // The exchange hands out EIO once and stores 0, so the first fsync fails and the second
  // succeeds; other steps get 0, meaning no fault.
  o.fault = [&](AtomicStep step) { return step == AtomicStep::Fsync ? std::exchange(fsync_error, 0) : 0; };
  auto staged = StagedFile::create(dir_, o);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->write("bytes"));
  auto first = staged->commit("out");
  ASSERT_FALSE(first);
  EXPECT_EQ(staged->failure().step, AtomicStep::Fsync);
  EXPECT_TRUE(staged->is_open());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // No write is repeated, so the bytes must still be in the staged file.
  ASSERT_TRUE(staged->commit("out"));
  EXPECT_EQ(contents(dir_ / "out"), "bytes");
  EXPECT_EQ(entries(), (std::set<std::string>{"out"}));
}

TEST_F(Staged, TheFolderIsHeldOpenSoASwappedPathIsNotWrittenThrough) {
  // The descriptor stays bound to the directory itself through a rename, whereas the path is
  // looked up afresh at each use. The test keeps ownership and lends only the number.
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto staged = StagedFile::create_at(folder.get());
  ASSERT_TRUE(staged);
  // The folder is moved away and a link to the outside takes its name.
  fs::rename(dir_, root_ / "moved");
  fs::create_directory_symlink(outside_, dir_);
  ASSERT_TRUE(staged->write("kept inside"));
  ASSERT_TRUE(staged->commit("out"));
  // Both the write and the rename came after the swap, so the commit must also have resolved its
  // name against the held folder.
  EXPECT_EQ(contents(root_ / "moved" / "out"), "kept inside");
  EXPECT_FALSE(fs::exists(outside_ / "out"));
}

}  // namespace
}  // namespace qova::base
