// Start-up recovery: a process killed at any named step of a trash, an
// overwriting move, an undo or an overwriting write leaves, after the next
// start, every item at its name or under a working token, and no hidden
// name of the app in the user's folders. Each kill is a forked child that
// stops dead at the step (no clean-up of any kind runs), on one volume and
// across two (a tmpfs mounted in a mount namespace of its own).
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "platform/base/json.h"
#include "platform/base/uuid.h"
#include "src/files/recovery.h"
#include "src/files/trash.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::Granted;
using testing::read_file;
using testing::write_text;

constexpr int kStopped = 77;
std::string stop_step;
void stop_at(std::string_view step) {
  if (step == stop_step) ::_exit(kStopped);
}

// Runs `op` in a child that dies at `step`; true when it got there.
bool killed_at(const std::string& step, const std::function<void()>& op) {
  pid_t pid = ::fork();
  if (pid == 0) {
    stop_step = step;
    set_crash_handler(stop_at);
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
}

// The app's hidden names anywhere under `root`.
std::string hidden_names(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().starts_with(".qova-")) out += "hidden " + it->path().string() + "\n";
  return out;
}

enum class Op { Delete, Move, Undo };

struct Recovery : Granted {
  Recovery() {
    fs::create_directories(vol());
    add_grant("00000000-0000-4000-8000-0000000000e1", vol(), true);
  }
  fs::path vol() const { return tmp() / "vol"; }

  static bool whole(const fs::path& docs) {
    return read_file(docs / "a.txt") == "alpha" && read_file(docs / "sub/b.txt") == "beta";
  }
  // Every folder of the trash is complete (a manifest, no record of an
  // operation under way, its item there); the token of the one whose item
  // came from `original` and is whole, or "".
  std::string token_for(const fs::path& original, std::string& problems) {
    std::string found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trash(), ec)) {
      const std::string name = e.path().filename().string();
      auto m = decode_manifest(read_file(e.path() / "manifest.json"));
      if (!m || exists_no_follow(e.path() / ".qova-op.json") || !exists_no_follow(m->trashed_path)) {
        problems += "incomplete trash folder " + name + "\n";
        continue;
      }
      if (m->original_path == original.native() && whole(m->trashed_path)) found = name;
    }
    return found;
  }

  // One kill at `step` of `op` on items under `base`, then a start.
  std::string kill_and_start(const fs::path& base, Op op, const std::string& step, bool must_reach) {
    const fs::path dir = base / (step + "-" + std::to_string(static_cast<int>(op)));
    const fs::path docs = dir / "docs", incoming = dir / "incoming.txt";
    write_text(docs / "a.txt", "alpha");
    write_text(docs / "sub/b.txt", "beta");
    write_text(incoming, "incoming");
    std::string token;
    if (op == Op::Undo) token = data("files_delete", Json{{"path", docs.native()}, {"recursive", true}})["undoToken"];
    const bool reached = killed_at(step, [&] {
      if (op == Op::Delete) exec("files_delete", Json{{"path", docs.native()}, {"recursive", true}});
      if (op == Op::Move)
        exec("files_move",
             Json{{"sourcePath", incoming.native()}, {"destinationPath", docs.native()}, {"overwrite", true}});
      if (op == Op::Undo) exec("files_undo", Json{{"undoToken", token}});
    });
    std::string out;
    const std::string where = dir.string() + ": ";
    if (must_reach && !reached) out += where + "the step was not reached\n";
    load();  // the next start
    std::string problems;
    const std::string held = token_for(docs, problems);
    out += problems + hidden_names(dir);
    if (op == Op::Move && read_file(docs) == "incoming") {
      if (held.empty()) out += where + "the replaced folder has no working token\n";
    } else if (!whole(docs)) {
      if (held.empty())
        out += where + "the folder is neither at its name nor under a working token\n";
      else if (outcome("files_undo", Json{{"undoToken", held}}) != "ok" || !whole(docs))
        out += where + "its token does not restore it\n";
    }
    if (op == Op::Move && !exists_no_follow(incoming) && read_file(docs) != "incoming")
      out += where + "the moved file is lost\n";
    if (!out.empty()) out = "[" + step + "] " + out;
    return out;
  }

  std::string every_step(const fs::path& base, bool two_volumes) {
    const std::vector<std::string> trash_steps = {"trash-recorded",       "trash-staged",    "relocate-copy-made",
                                                  "relocate-copied-file", "relocate-placed", "removed-entry",
                                                  "trash-relocated"};
    const std::vector<std::string> undo_steps = {"undo-recorded", "relocate-copy-made", "relocate-copied-file",
                                                 "relocate-placed", "removed-entry"};
    // On one volume nothing is copied, and an item is never removed from
    // its own folder.
    auto reachable = [&](const std::string& s, Op op) {
      return two_volumes || (!s.starts_with("relocate-cop") && (s != "removed-entry" || op == Op::Undo));
    };
    std::string out;
    for (const auto& s : trash_steps) out += kill_and_start(base, Op::Delete, s, reachable(s, Op::Delete));
    auto move_steps = trash_steps;
    move_steps.push_back("move-trashed");
    for (const auto& s : move_steps) out += kill_and_start(base, Op::Move, s, reachable(s, Op::Move));
    for (const auto& s : undo_steps) out += kill_and_start(base, Op::Undo, s, reachable(s, Op::Undo));
    return out;
  }
};

TEST(Recovery, AKillAtAnyStepOnOneVolumeLeavesEveryItemFindable) {
  Recovery h;
  EXPECT_EQ(h.every_step(h.g(), false), "");
}

TEST(Recovery, AKillAtAnyStepAcrossVolumesLeavesEveryItemFindable) {
  Recovery h;
  std::string r = testing::run_in_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "SKIP unshare";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP private mounts";
        if (::mount("none", h.vol().c_str(), "tmpfs", 0, nullptr) != 0) return "SKIP tmpfs";
        return h.every_step(h.vol(), true);
      },
      /*as_nobody=*/false);
  if (r.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no mount namespace: " << r;
  EXPECT_EQ(r, "");
}

TEST(Recovery, AKilledOverwriteLeavesTheOldContentAndOnlyTheUsersLookalikes) {
  // Killed as soon as the temporary exists, and as it is renamed into place.
  for (const std::string step : {"write-temp-made", "write-renaming"}) {
    SCOPED_TRACE(step);
    Recovery h;
    const fs::path file = h.g() / "a.txt";
    write_text(file, "old");
    const std::string mine = ".qova-write-" + qova::base::Uuid::v4().to_string() + ".tmp";
    write_text(h.g() / mine, "the user's own");
    EXPECT_TRUE(killed_at(step, [&] {
      h.exec("files_write", Json{{"path", file.native()}, {"content", "new"}, {"mode", "overwrite"}});
    }));
    EXPECT_EQ(testing::names_with_prefix(h.g(), ".qova-write-").size(), 2u) << "the kill left no temporary";
    h.load();
    EXPECT_EQ(testing::names_with_prefix(h.g(), ".qova-write-"), std::vector<std::string>{mine});
    EXPECT_EQ(read_file(file), "old");
  }
}

TEST(Recovery, EmptyTokenFoldersGoAndOthersStay) {
  Recovery h;
  const std::string empty = qova::base::Uuid::v4().to_string(), other = qova::base::Uuid::v4().to_string();
  fs::create_directories(h.trash() / empty);
  // A folder without any record is not ours to judge: it stays.
  write_text(h.trash() / other / "kept.txt", "kept");
  h.load();
  EXPECT_FALSE(exists_no_follow(h.trash() / empty));
  EXPECT_EQ(read_file(h.trash() / other / "kept.txt"), "kept");
}

// Every regular file and link under `root`, with its content or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out[it->path().string()] = it->is_symlink()        ? "-> " + fs::read_symlink(it->path()).string()
                               : it->is_regular_file() ? read_file(it->path())
                                                       : "folder";
  return out;
}

std::string hidden(std::string_view prefix) {
  return std::string(prefix) + qova::base::Uuid::v4().to_string() + ".tmp";
}

// "<device> <inode> <path>", as the record lists what the app made.
std::string temp_entry(const fs::path& p, int inode_offset = 0) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return fmt::format("{} {} {}", st.st_dev, st.st_ino + inode_offset, p.native());
}

TEST(Recovery, HostileRecordsChangeNothingOutsideAWritableGrantNorWhatTheAppDidNotMake) {
  Recovery h;
  const fs::path out = h.outside(), ro = h.ro(), g = h.g();
  const fs::path w_out = out / hidden(".qova-write-"), r_out = out / hidden(".qova-relocate-");
  const fs::path t_out = out / hidden(".qova-trash-"), w_ro = ro / hidden(".qova-write-");
  const fs::path r_user = g / hidden(".qova-relocate-"), t_user = g / hidden(".qova-trash-");
  const fs::path t_ro = ro / hidden(".qova-trash-"), ours = g / hidden(".qova-write-");
  for (const auto& p : {w_out, r_out, t_out, w_ro, r_user, t_user, t_ro, ours})
    write_text(p, "the user's " + p.native());
  fs::create_directory_symlink(out, g / "link");

  std::string temps;
  for (const std::string& e :
       {temp_entry(w_out), temp_entry(w_ro), r_out.native(), r_user.native(), temp_entry(r_user, 1),
        temp_entry(w_out).replace(temp_entry(w_out).find(out.native()), out.native().size(), (g / "link").native()),
        std::string("garbage"), temp_entry(ours)})
    (temps += e) += '\0';
  write_text(h.data_dir() / "file-op-temps", temps);

  // Records of trashings under way, each in a token folder of its own.
  auto plant = [&](const fs::path& original, const fs::path& staged, std::optional<int> inode_offset, bool placed) {
    const std::string token = qova::base::Uuid::v4().to_string();
    const fs::path dir = h.trash() / token, trashed = dir / original.filename();
    if (placed) write_text(trashed, "planted in the trash");
    Json r{{"op", "trash"},
           {"token", token},
           {"originalPath", original.native()},
           {"stagedPath", staged.native()},
           {"trashedPath", trashed.native()}};
    struct stat st {};
    if (inode_offset && ::lstat(staged.c_str(), &st) == 0) {
      r["stagedDevice"] = static_cast<std::uint64_t>(st.st_dev);
      r["stagedInode"] = static_cast<std::uint64_t>(st.st_ino) + *inode_offset;
    }
    write_text(dir / ".qova-op.json", qova::base::dump(r, 2));
  };
  plant(out / "x.txt", t_out, 0, false);                        // would take a file from outside into the trash
  plant(out / "x.txt", t_out, 0, true);                         // would remove it, the copy being in the trash
  plant(out / "y.txt", out / hidden(".qova-trash-"), 0, true);  // would write outside
  plant(ro / "y.txt", t_ro, 0, false);                          // inside a read-only grant
  plant(g / "z.txt", t_user, 1, false);                         // the user's look-alike, not the item recorded
  plant(g / "z.txt", t_user, std::nullopt, false);              // no identity at all
  plant(g / "z.txt", t_user, 1, true);                          // would remove the look-alike

  const auto before_out = snapshot(out), before_ro = snapshot(ro), before_g = snapshot(g);
  h.load();
  EXPECT_EQ(snapshot(out), before_out);
  EXPECT_EQ(snapshot(ro), before_ro);
  // Only the temporary the app made, at the name and with the identity it
  // recorded, goes.
  auto want_g = before_g;
  want_g.erase(ours.string());
  EXPECT_EQ(snapshot(g), want_g);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(h.trash(), ec))
    EXPECT_FALSE(exists_no_follow(e.path() / ".qova-op.json")) << "a record stays in " << e.path();
}

TEST(Recovery, ATrashFolderReplacedByALinkLeadsNothingOutside) {
  Recovery h;
  const fs::path elsewhere = h.outside() / "elsewhere";
  const auto token = [] { return qova::base::Uuid::v4().to_string(); };
  const std::string empty = token(), leftover = token(), undoing = token(), trashing = token();
  write_text(elsewhere / (".qova-retired-" + token()) / "f.txt", "outside");
  fs::create_directories(elsewhere / empty);
  write_text(elsewhere / leftover / hidden(".qova-op-"), "outside");
  write_text(elsewhere / leftover / "kept.txt", "outside");
  // Records as a trash at that place would hold them.
  write_text(elsewhere / undoing / "item.txt", "outside");
  write_text(elsewhere / undoing / ".qova-op.json",
             qova::base::dump(Json{{"op", "undo"},
                                   {"token", undoing},
                                   {"originalPath", (h.g() / "item.txt").native()},
                                   {"stagedPath", ""},
                                   {"trashedPath", (elsewhere / undoing / "item.txt").native()}},
                              2));
  write_text(elsewhere / trashing / "z.txt", "outside");
  write_text(elsewhere / trashing / ".qova-op.json",
             qova::base::dump(Json{{"op", "trash"},
                                   {"token", trashing},
                                   {"originalPath", (h.g() / "z.txt").native()},
                                   {"stagedPath", (h.g() / hidden(".qova-trash-")).native()},
                                   {"trashedPath", (elsewhere / trashing / "z.txt").native()}},
                              2));
  fs::remove_all(h.trash());
  fs::create_directory_symlink(elsewhere, h.trash());
  const auto before = snapshot(h.outside());
  h.load();
  EXPECT_EQ(snapshot(h.outside()), before);
  // Nor does a delete put anything there: it fails, and the item stays.
  write_text(h.g() / "a.txt", "alpha");
  EXPECT_EQ(h.outcome("files_delete", Json{{"path", (h.g() / "a.txt").native()}}),
            "FILE_IO_ERROR: Could not prepare the restorable trash.");
  EXPECT_EQ(read_file(h.g() / "a.txt"), "alpha");
  EXPECT_EQ(snapshot(h.outside()), before);
  EXPECT_TRUE(fs::is_symlink(h.trash()));
}

// What the step "temp-checked" does once: `swap_folder` is renamed aside and
// a link to `swap_target` put in its place.
fs::path swap_folder, swap_target;
void swap_for_link(std::string_view step) {
  if (step != "temp-checked" || swap_folder.empty()) return;
  fs::rename(swap_folder, swap_folder.string() + ".aside");
  fs::create_directory_symlink(swap_target, swap_folder);
  swap_folder.clear();
}

TEST(Recovery, AFolderSwappedForALinkWhileATemporaryIsRemovedKeepsWhatIsOutside) {
  // An export's temporary (beside a destination the user picked) and those
  // of a relocation and of a write (in a writable grant).
  for (const std::string prefix : {".qova-save-", ".qova-relocate-", ".qova-write-"}) {
    SCOPED_TRACE(prefix);
    Recovery h;
    const fs::path folder = (prefix == ".qova-save-" ? h.tmp() / "saves" : h.g()) / "sub";
    const std::string name = hidden(prefix);
    write_text(folder / name, "left by a crash");
    write_text(h.outside() / name, "outside");
    write_text(h.data_dir() / "file-op-temps", temp_entry(folder / name) + '\0');
    swap_folder = folder;
    swap_target = h.outside();
    set_crash_handler(swap_for_link);
    h.load();
    set_crash_handler(nullptr);
    EXPECT_EQ(read_file(h.outside() / name), "outside");
    EXPECT_FALSE(exists_no_follow(fs::path(folder.string() + ".aside") / name));
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
