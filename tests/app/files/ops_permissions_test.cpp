// Failures of read, write, mkdir and delete that only a process without
// root meets. Each case runs in a forked child that drops root for nobody.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/files/read_write.h"
#include "src/files/trash.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::run_in_child;
using testing::TempDir;
using testing::write_text;

std::string expect_error(const FileResult<Json>& r, const std::string& expected) {
  std::string got = r ? "success " + r->dump() : r.error().code + ": " + r.error().message;
  return got == expected ? "" : "got " + got + ", expected " + expected + "\n";
}

TEST(OpsAsNobody, SteppedFailuresKeepEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
  TempDir t;
  // A grant folder owned by root that nobody may read but not change, and a
  // trash folder that nobody may fill.
  fs::create_directories(t / "g/sub");
  write_text(t / "g/private.txt", "root only");
  ::chmod((t / "g/private.txt").c_str(), 0600);
  write_text(t / "g/public.txt", "everyone");
  ::chmod((t / "g/public.txt").c_str(), 0644);
  fs::create_directories(t / "data");
  ::chmod((t / "data").c_str(), 0777);
  GrantStore store{1, {FileGrant{"id", t / "g", "g", true, 0}}};
  PathLocks locks;
  const Path trash = t / "data/app-file-trash";

  EXPECT_EQ(run_in_child([&] {
              std::string out;
              out += expect_error(read_range(store, ReadInput{(t / "g/private.txt").native(), 0, 10}),
                                  "FILE_IO_ERROR: Could not open the file.");
              out += expect_error(write_file(store, WriteInput{(t / "g/new.txt").native(), "x", "create"}),
                                  "FILE_IO_ERROR: Could not create the file.");
              out += expect_error(write_file(store, WriteInput{(t / "g/public.txt").native(), "x", "overwrite"}),
                                  "FILE_IO_ERROR: Could not create the temporary file.");
              out += expect_error(write_file(store, WriteInput{(t / "g/public.txt").native(), "x", "append"}),
                                  "FILE_IO_ERROR: Could not open the file for append.");
              out += expect_error(make_directory(store, MkdirInput{(t / "g/made").native(), false}),
                                  "FILE_IO_ERROR: Could not create the directory.");
              out += expect_error(make_directory(store, MkdirInput{(t / "g/made/deeper").native(), true}),
                                  "FILE_IO_ERROR: Could not create the directory.");
              // The token folder is made, the staging rename is refused.
              out += expect_error(delete_path(trash, store, DeleteInput{(t / "g/public.txt").native(), false}, locks),
                                  "FILE_IO_ERROR: Could not stage the item for restorable trash; nothing was deleted.");
              return out;
            }),
            "");
  EXPECT_EQ(testing::read_file(t / "g/public.txt"), "everyone");
  EXPECT_FALSE(fs::exists(t / "g/made"));

  // A trash that cannot be made.
  ::chmod((t / "data").c_str(), 0755);
  fs::remove_all(trash);
  ::chmod((t / "g").c_str(), 0777);
  EXPECT_EQ(run_in_child([&] {
              return expect_error(delete_path(trash, store, DeleteInput{(t / "g/public.txt").native(), false}, locks),
                                  "FILE_IO_ERROR: Could not prepare the restorable trash.");
            }),
            "");
  EXPECT_TRUE(fs::exists(t / "g/public.txt"));
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
