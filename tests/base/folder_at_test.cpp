/*
 * Runs calls that work from an open folder descriptor against a real temporary tree: listing
 * names, opening a folder by name or by a whole path, and removing a tree. The fixture opens one
 * folder before each test and hands its descriptor to most of the calls, while std::filesystem
 * builds and changes the same tree by path. A sibling folder holds files with known text, so tests
 * that plant links to it can read them back and show that no removal went through a link. Failures
 * are compared as errno values.
 */
#include "platform/base/folder_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/read_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qova::base {
namespace {

class FolderAt : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    fs::create_directories(outside_ / "kept");
    std::ofstream(outside_ / "victim") << "outside";
    std::ofstream(outside_ / "kept" / "file") << "kept";
    // O_PATH gives a descriptor that names the folder but cannot be read itself, so a listing
    // through it has to obtain a readable one.
    folder_ = UniqueFd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(qova::testing::read_file(outside_ / "victim"), "outside");
    EXPECT_EQ(qova::testing::read_file(outside_ / "kept" / "file"), "kept");
  }

  // Must stay ahead of dir_ and outside_: members are built in declaration order, and both paths
  // derive from it.
  qova::testing::TempDir tmp_{"qova-folder-at"};
  fs::path dir_ = tmp_ / "data";
  fs::path outside_ = tmp_ / "outside";
  UniqueFd folder_;
};

TEST_F(FolderAt, ListsTheNamesThroughTheDescriptorEvenAfterTheFolderMoved) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / ".hidden") << "h";
  fs::create_symlink(outside_ / "gone", dir_ / "dangling");
  // The descriptor stays with the folder, not its path, so it now refers to `moved`; a lookup by
  // the old path would list `other` instead.
  fs::rename(dir_, tmp_ / "moved");
  fs::create_directories(dir_);  // a new folder at the old path is not the one open
  std::ofstream(dir_ / "other") << "o";

  auto names = names_at(folder_.get());
  ASSERT_TRUE(names) << errno_text(names.error());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "dangling", "sub"}));

  // Stopping early, and the descriptor stays usable.
  int seen = 0;
  // The callback returns true to go on: 1 < 2 continues, 2 < 2 stops, so two of the three names
  // are seen, and stopping early still counts as success.
  ASSERT_TRUE(each_name_at(folder_.get(), [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(names_at(folder_.get()).value().size(), 3u);

  UniqueFd file(::open((tmp_ / "moved" / ".hidden").c_str(), O_RDONLY | O_CLOEXEC));
  auto not_a_folder = names_at(file.get());
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), ENOTDIR);
}

TEST_F(FolderAt, OpensOnlyAFolderThatIsNoLink) {
  fs::create_directories(dir_ / "sub");
  fs::create_directory_symlink(outside_, dir_ / "link");
  std::ofstream(dir_ / "file") << "f";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  auto sub = open_folder_at(folder_.get(), "sub");
  ASSERT_TRUE(sub) << errno_text(sub.error());
  EXPECT_TRUE(names_at(sub->get()).value().empty());
  auto link = open_folder_at(folder_.get(), "link");
  ASSERT_FALSE(link);
  // Linux reports a link as ELOOP under O_NOFOLLOW alone and as ENOTDIR when O_DIRECTORY is added,
  // so either will do.
  EXPECT_TRUE(link.error() == ELOOP || link.error() == ENOTDIR) << errno_text(link.error());
  for (const char* name : {"file", "fifo"}) {
    auto other = open_folder_at(folder_.get(), name);  // a FIFO is not waited on
    ASSERT_FALSE(other) << name;
    EXPECT_EQ(other.error(), ENOTDIR) << name;
  }
  EXPECT_EQ(open_folder_at(folder_.get(), "absent").error(), ENOENT);
}

TEST_F(FolderAt, OpensAPathOnlyWhenNoneOfItsComponentsIsALink) {
  // Resolved first because the temporary folder may itself lie behind a link, which would make the
  // good paths below fail too.
  const fs::path base = fs::canonical(dir_);
  fs::create_directories(base / "sub/deep");
  fs::create_directory_symlink(outside_, base / "link");
  for (const std::string& path : {(base / "sub/deep").string(), (base / "sub//deep/").string(), std::string("/")}) {
    auto fd = open_folder_no_links(path);
    ASSERT_TRUE(fd) << path << ": " << errno_text(fd.error());
    EXPECT_TRUE(names_at(fd->get()));
  }
  for (const fs::path& through : {base / "link", base / "link/kept"}) {
    // O_PATH with O_NOFOLLOW alone would open the link itself and succeed, so this flag needs its
    // own check.
    auto fd = open_folder_no_links(through.string(), O_PATH);
    ASSERT_FALSE(fd) << through;
    EXPECT_TRUE(fd.error() == ELOOP || fd.error() == ENOTDIR) << through << ": " << errno_text(fd.error());
  }
  // Refused for their form alone: the last two name folders that exist.
  for (const std::string& path : {std::string("relative/sub"), (base / "sub/../sub").string(), (base / ".").string()})
    EXPECT_EQ(open_folder_no_links(path).error(), EINVAL) << path;
  EXPECT_EQ(open_folder_no_links((base / "absent").string()).error(), ENOENT);
}

TEST_F(FolderAt, RemovingATreeRemovesItsLinksNotWhatTheyPointAt) {
  fs::create_directories(dir_ / "tree" / "sub" / "deeper");
  std::ofstream(dir_ / "tree" / "sub" / "deeper" / "f") << "f";
  std::ofstream(dir_ / "tree" / "top") << "t";
  fs::create_directory_symlink(outside_ / "kept", dir_ / "tree" / "sub" / "to-folder");
  fs::create_symlink(outside_ / "victim", dir_ / "tree" / "to-file");
  fs::create_symlink(outside_ / "gone", dir_ / "tree" / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "tree" / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(outside_ / "kept", dir_ / "link");
  std::ofstream(dir_ / "plain") << "p";

  int removed = 0;
  RemoveTreeOptions counted{.removed = [&] { ++removed; }};
  // `absent` names nothing, yet its removal must succeed and add nothing to the count.
  for (const char* name : {"tree", "link", "plain", "absent"}) {
    auto r = remove_tree_at(folder_.get(), name, counted);
    EXPECT_TRUE(r) << name << ": " << errno_text(r.error());
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  // tree, sub, deeper, f, top, to-folder, to-file, dangling, fifo; link; plain.
  EXPECT_EQ(removed, 11);
  expect_outside_untouched();

  // A name must be a single real component; `..` would reach the parent, which also holds the
  // outside folder.
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto refused = remove_tree_at(folder_.get(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), EINVAL);
  }
  expect_outside_untouched();
}

// A folder that another process swaps for a link while the tree is being
// removed is not followed: the removal fails where the link stands.
TEST_F(FolderAt, AFolderSwappedForALinkDuringTheRemovalIsNotFollowed) {
  fs::create_directories(dir_ / "tree" / "sub");
  std::ofstream(dir_ / "tree" / "sub" / "f") << "f";
  bool swapped = false;
  // The first entry to go must be `f`, since neither folder above it is empty before that. The
  // swap therefore lands after sub was emptied and before sub itself is removed by name.
  RemoveTreeOptions swap{.removed = [&] {
    if (std::exchange(swapped, true)) return;
    fs::rename(dir_ / "tree" / "sub", tmp_ / "aside");
    fs::create_directory_symlink(outside_ / "kept", dir_ / "tree" / "sub");
  }};
  auto r = remove_tree_at(folder_.get(), "tree", swap);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTDIR) << errno_text(r.error());
  EXPECT_TRUE(fs::is_symlink(dir_ / "tree" / "sub"));
  expect_outside_untouched();

  // Once the link stands in the folder's place, it is what goes.
  ASSERT_TRUE(remove_tree_at(folder_.get(), "tree"));
  EXPECT_TRUE(fs::is_empty(dir_));
  expect_outside_untouched();
}

}  // namespace
}  // namespace qova::base
