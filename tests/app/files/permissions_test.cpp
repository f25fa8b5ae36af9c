// Failures that only a process without root meets. Each case runs in a
// forked child that drops root for nobody (CI runs as root).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/files/executor.h"
#include "src/files/grant_store.h"
#include "src/files/listing.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::run_in_child;
using testing::TempDir;
using testing::touch;

// Reports through its return value because the checks run in a forked child, where a gtest failure
// would not reach the parent: empty means a match, and other text travels back to be compared with
// "". A success is written as "success " plus its JSON, so it cannot equal an expected "CODE:
// sentence".
std::string expect_error(const FileResult<Json>& r, const std::string& expected) {
  std::string got = r ? "success " + r->dump() : r.error().code + ": " + r.error().message;
  return got == expected ? "" : "got " + got + ", expected " + expected;
}

class AsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no folder or store is made, and gtest then leaves
    // out the test body as well.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
    fs::create_directories(t_ / "g");
    store_ = GrantStore{1, {FileGrant{"id", t_ / "g", "g", true, 0}}};
  }
  fs::path g() const { return t_ / "g"; }
  TempDir t_;
  GrantStore store_;
};

// The folders are made and closed by root before the fork. In the child the bits for others apply:
// mode 0 refuses both listing and search, while 0444 lets names be read but no entry be reached.
TEST_F(AsNobody, UnreadableDirectoriesAndEntries) {
  fs::create_directories(g() / "closed");
  touch(g() / "closed/a");
  ::chmod((g() / "closed").c_str(), 0);
  // Readable but not searchable: names are listed, their metadata is not.
  fs::create_directories(g() / "names-only");
  for (auto* n : {"a", "b", "c"}) touch(g() / "names-only" / n);
  ::chmod((g() / "names-only").c_str(), 0444);

  EXPECT_EQ(run_in_child([&] {
              ListPasses passes;
              ListInput closed{(g() / "closed").native(), std::nullopt, 10};
              std::string a = expect_error(list_with_cancel(store_, closed, qova::rt::CancelToken(), passes),
                                           "FILE_IO_ERROR: Could not read the directory.");
              if (!a.empty()) return a;
              // Under a folder that cannot be searched the item cannot be seen.
              a = expect_error(stat_path(store_, PathInput{(g() / "closed/a").native()}),
                               "NOT_FOUND: The path is unavailable.");
              if (!a.empty()) return a;
              // Three names against a page size of 2, so the page fills before the names run out.
              // Entries whose metadata is refused drop out and leave an empty array, yet a cursor
              // must still come back, or a caller would take the empty page for the end of the
              // folder.
              auto listed = list_with_cancel(store_, ListInput{(g() / "names-only").native(), std::nullopt, 2},
                                             qova::rt::CancelToken(), passes);
              if (!listed) return listed.error().message;
              if ((*listed)["entries"] != Json::array()) return "entries: " + (*listed)["entries"].dump();
              // Needs the explicit std::string: the lambda has no declared return type, so a bare
              // literal would deduce a second, conflicting one.
              if (!(*listed)["nextCursor"].is_string()) return std::string("no cursor");
              return std::string();
            }),
            "");
}

TEST_F(AsNobody, AGrantWhoseFolderCannotBeResolvedIsLeftOut) {
  fs::create_directories(t_ / "locked/inner");
  ::chmod((t_ / "locked").c_str(), 0700);
  // The folder exists, but nobody cannot pass through its 0700 parent to resolve it. Asking for
  // the grant's own root shows the effect: the answer is PATH_OUTSIDE_GRANTS, as if the grant were
  // not in the store, and not NOT_FOUND.
  store_.grants.push_back(FileGrant{"inner", t_ / "locked/inner", "inner", true, 0});
  EXPECT_EQ(run_in_child([&] {
              return expect_error(stat_path(store_, PathInput{(t_ / "locked/inner").native()}),
                                  "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");
            }),
            "");
}

TEST_F(AsNobody, GrantFileThatCannotBeReadOrWritten) {
  fs::path file = t_ / "data/app-file-grants.v1.json";
  testing::write_grant_file(
      file, Json::array({testing::grant_entry("00000000-0000-4000-8000-000000000001", g().native(), true)}));
  ::chmod(file.c_str(), 0600);  // root's own
  fs::create_directories(t_ / "root-only");
  // The declared return type lets literals and {} be returned here. An unreadable grant file has
  // to load as an empty store, without an error to the caller.
  EXPECT_EQ(run_in_child([&]() -> std::string {
              if (!load_grant_store(file).grants.empty()) return "read a file it cannot open";
              auto create = persist_grant_store(t_ / "data/app-file-grants.v1.json", store_);
              // error() is read only after the test for success has failed, since a success holds
              // no error. This folder exists but is root's, so the failing step is making a file
              // in it.
              if (create || create.error().message != "Could not create the grant store.")
                return "create: " + (create ? std::string("ok") : create.error().message);
              // Here the parent folder "new" is itself missing and cannot be made under root's
              // folder, so the failure comes one step earlier and carries its own message.
              auto prepare = persist_grant_store(t_ / "root-only/new/app-file-grants.v1.json", store_);
              if (prepare || prepare.error().message != "Could not prepare the grant store.")
                return "prepare: " + (prepare ? std::string("ok") : prepare.error().message);
              return {};
            }),
            "");
  // As root the file was never touched.
  EXPECT_EQ(load_grant_store(file).grants.size(), 1u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
