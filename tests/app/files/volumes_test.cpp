// Trash, move and undo between two volumes. Each case runs in a forked
// child with its own mount namespace, where a tmpfs is mounted over the
// folder <tmp>/vol, so that renames between it and the disk fail with EXDEV.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ops_support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Granted;
using testing::read_file;
using testing::run_in_child;
using testing::write_text;

// Repeats delete, undo and move where the granted folder and the trash lie on different
// filesystems. The fixture creates and grants the folder first; the forked child then mounts over
// it, and everything the body writes there lands on the second volume. Checks made in the child do
// not reach the parent's test framework, so a body collects its complaints in a string, the child
// hands that back, and the macro expects it to be empty. A string that begins with SKIP means the
// mounts were not possible and skips the test.
struct Volumes : Granted {
  Volumes() {
    fs::create_directories(vol());
    add_grant("00000000-0000-4000-8000-0000000000d1", vol(), true);
  }
  fs::path vol() const { return tmp() / "vol"; }

  // Runs `body` (after mounting the second volume) in a child; "" when its
  // checks hold.
  std::string on_two_volumes(const std::function<std::string()>& body) {
    // The child keeps its user instead of becoming nobody, because unsharing and mounting need
    // privileges.
    return run_in_child(
        [&]() -> std::string {
          // From here on the child has a mount table of its own, which goes away with it, so
          // nothing has to be unmounted.
          if (::unshare(CLONE_NEWNS) != 0) return "SKIP unshare";
          // This must come before the tmpfs mount. A new namespace can still share mount events
          // with the one it came from, and the tmpfs would then appear outside the child as well.
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP private mounts";
          if (::mount("none", vol().c_str(), "tmpfs", 0, nullptr) != 0) return "SKIP tmpfs";
          return body();
        },
        /*as_nobody=*/false);
  }
  // Gives back "" on a match and one full line otherwise, so a body can append results and report
  // several failures at once. The data pointer is written only on success and keeps its old value
  // after an error.
  std::string check(const std::string& command, const Json& payload, const std::string& expected,
                    Json* data = nullptr) {
    Json e = exec(command, payload);
    std::string got = e["success"] == true ? "ok" : testing::envelope_error(e);
    if (data && e["success"] == true) *data = e["data"];
    return got == expected ? "" : command + " " + payload.dump() + ": got " + got + ", expected " + expected + "\n";
  }
};

// This has to be a macro, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper.
#define RUN_ON_TWO_VOLUMES(h, body)                                           \
  do {                                                                        \
    std::string r = (h).on_two_volumes(body);                                 \
    if (r.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no mount namespace: " << r; \
    EXPECT_EQ(r, "");                                                         \
  } while (0)

TEST(Volumes, DeleteCopiesIntoTheTrashAndUndoCopiesBack) {
  Volumes h;
  RUN_ON_TWO_VOLUMES(h, [&]() -> std::string {
    write_text(h.vol() / "docs/a.txt", "alpha");
    write_text(h.vol() / "docs/sub/b.txt", "beta");
    Json d;
    std::string out =
        h.check("files_delete", Json{{"path", (h.vol() / "docs").native()}, {"recursive", true}}, "ok", &d);
    // Everything below needs the token, which a failed delete does not give.
    if (!out.empty()) return out;
    std::string token = d["undoToken"];
    // Across volumes the trash gets a copy, so the source has to be removed as a separate step.
    // This catches a delete that only copied.
    if (fs::exists(h.vol() / "docs")) out += "source left behind\n";
    if (read_file(h.trash() / token / "docs/sub/b.txt") != "beta") out += "not copied into the trash\n";
    if (!testing::names_with_prefix(h.vol(), ".qova-trash-").empty()) out += "staged item left\n";
    out += h.check("files_undo", Json{{"undoToken", token}}, "ok");
    if (read_file(h.vol() / "docs/a.txt") != "alpha" || read_file(h.vol() / "docs/sub/b.txt") != "beta")
      out += "not restored\n";
    if (fs::exists(h.trash() / token)) out += "token folder left\n";
    if (!testing::names_with_prefix(h.vol(), ".qova-relocate-").empty()) out += "relocation copy left\n";
    return out;
  });
}

TEST(Volumes, ATripThroughTheTrashKeepsEachItemsPermissionBits) {
  Volumes h;
  // The lambda is named and passed in because a comma outside parentheses, as in the std::pair
  // type below, would split it into several macro arguments.
  auto body = [&]() -> std::string {
    const fs::path top = h.vol() / "private";
    write_text(top / "shared/a.txt", "alpha");
    write_text(top / "run.sh", "#!/bin/sh");
    ::umask(022);
    ::chmod((top / "shared").c_str(), 0751);
    ::chmod((top / "shared/a.txt").c_str(), 0640);
    ::chmod((top / "run.sh").c_str(), 04755);  // set-user-id is never copied
    ::chmod(top.c_str(), 0700);
    Json d;
    std::string out = h.check("files_delete", Json{{"path", top.native()}, {"recursive", true}}, "ok", &d);
    if (!out.empty()) return out;
    out += h.check("files_undo", Json{{"undoToken", d["undoToken"]}}, "ok");
    // lstat reads the entry itself, and the 07777 mask keeps the set-user-id bit visible: a script
    // that kept it would show as 4755 and not 755. Because the struct starts zeroed, an item that
    // is not there reads as mode 0.
    auto mode = [](const fs::path& p) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      return st.st_mode & 07777;
    };
    const std::pair<fs::path, mode_t> want[] = {
        {top, 0700}, {top / "shared", 0751}, {top / "shared/a.txt", 0640}, {top / "run.sh", 0755}};
    for (const auto& [p, m] : want)
      if (mode(p) != m) out += fmt::format("{} came back as {:o}, not {:o}\n", p.native(), mode(p), m);
    return out;
  };
  RUN_ON_TWO_VOLUMES(h, body);
}

TEST(Volumes, ALinkInsideRollsTheDeleteBack) {
  Volumes h;
  RUN_ON_TWO_VOLUMES(h, [&]() -> std::string {
    write_text(h.vol() / "tree/file.txt", "kept");
    // Copying refuses links, so this one entry makes the whole delete fail, even if file.txt was
    // copied before the link was met.
    fs::create_symlink("file.txt", h.vol() / "tree/link");
    std::string out =
        h.check("files_delete", Json{{"path", (h.vol() / "tree").native()}, {"recursive", true}},
                "FILE_IO_ERROR: Could not move the item to restorable trash; the operation was rolled back.");
    fs::create_symlink(h.vol() / "tree/file.txt", h.vol() / "alone");
    // A link deleted by itself fails here too. On a single volume the same delete works, because a
    // rename carries the link without copying it.
    out += h.check("files_delete", Json{{"path", (h.vol() / "alone").native()}},
                   "FILE_IO_ERROR: Could not move the item to restorable trash; the operation was rolled back.");
    if (read_file(h.vol() / "tree/file.txt") != "kept" || !fs::is_symlink(h.vol() / "tree/link") ||
        !fs::is_symlink(h.vol() / "alone"))
      out += "items not back in place\n";
    // The overloads that take an error code do not throw, so a trash folder that was never created
    // counts as one with nothing in it.
    std::error_code ec;
    if (fs::exists(h.trash(), ec) && !fs::is_empty(h.trash(), ec)) out += "token folders left in the trash\n";
    if (!testing::names_with_prefix(h.vol(), ".qova-trash-").empty()) out += "staged item left\n";
    return out;
  });
}

TEST(Volumes, AMoveNeverCopies) {
  Volumes h;
  RUN_ON_TWO_VOLUMES(h, [&]() -> std::string {
    write_text(h.vol() / "a.txt", "on tmpfs");
    write_text(h.g() / "b.txt", "on disk");
    write_text(h.vol() / "c.txt", "also on tmpfs");
    std::string out;
    out += h.check("files_move",
                   Json{{"sourcePath", (h.vol() / "a.txt").native()}, {"destinationPath", (h.g() / "a.txt").native()}},
                   "FILE_IO_ERROR: Could not move the item.");
    // Overwriting: the destination goes to the trash, the rename fails, and
    // the destination comes back.
    out += h.check("files_move",
                   Json{{"sourcePath", (h.vol() / "a.txt").native()},
                        {"destinationPath", (h.g() / "b.txt").native()},
                        {"overwrite", true}},
                   "FILE_IO_ERROR: Could not move the item.");
    if (fs::exists(h.g() / "a.txt") || read_file(h.vol() / "a.txt") != "on tmpfs") out += "the move copied\n";
    if (read_file(h.g() / "b.txt") != "on disk") out += "overwritten destination not put back\n";
    // Within the second volume an overwriting move trashes the old item by
    // copying it to the disk, and its token brings it back.
    Json d;
    out += h.check("files_move",
                   Json{{"sourcePath", (h.vol() / "a.txt").native()},
                        {"destinationPath", (h.vol() / "c.txt").native()},
                        {"overwrite", true}},
                   "ok", &d);
    // Stops at the first failed command, since no token would be there to read.
    if (!out.empty()) return out;
    if (read_file(h.vol() / "c.txt") != "on tmpfs") out += "not moved\n";
    std::string token = d["undoToken"];
    // Undo refuses an occupied path, so the file that took the name c.txt is moved back to a.txt
    // first. The undo then brings back the text "also on tmpfs".
    out += h.check(
        "files_move",
        Json{{"sourcePath", (h.vol() / "c.txt").native()}, {"destinationPath", (h.vol() / "a.txt").native()}}, "ok");
    out += h.check("files_undo", Json{{"undoToken", token}}, "ok");
    if (read_file(h.vol() / "c.txt") != "also on tmpfs") out += "overwritten item not restored\n";
    return out;
  });
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
