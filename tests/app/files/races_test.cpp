// Deletes, undos and a rename of their folder sent at once: whatever order
// they run in, every item ends at its name (in the folder wherever it went)
// or behind a token that some answer gave, and nothing is left under one of
// the app's hidden names, neither right after nor after the next start.
// On one volume and across two (a tmpfs in a mount namespace of its own).
#include <sched.h>
#include <sys/mount.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ops_support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::Granted;
using testing::read_file;
using testing::write_text;

constexpr int kItems = 8;

struct Storm : Granted {
  Storm() {
    fs::create_directories(vol());
    add_grant("00000000-0000-4000-8000-0000000000f1", vol(), true);
  }
  fs::path vol() const { return tmp() / "vol"; }

  // Where an item's content is: every regular file under `root` and the
  // trash, by content, with the app's hidden names listed apart.
  static void census(const fs::path& root, std::map<std::string, std::vector<std::string>>& where,
                     std::string& hidden) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".qova-")) hidden += "hidden " + it->path().string() + "\n";
      if (it->is_regular_file() && it->path().filename() != "manifest.json")
        where[read_file(it->path())].push_back(it->path().string());
    }
  }

  // Each item `content(i)` is at its name in `folder` or in the folder of a
  // token in `tokens`, once.
  std::string check(const fs::path& base, const fs::path& folder, const std::set<std::string>& tokens, bool dirs,
                    const std::function<std::string(int)>& content) {
    std::map<std::string, std::vector<std::string>> where;
    std::string out;
    census(base, where, out);
    std::map<std::string, std::vector<std::string>> in_trash;
    census(trash(), in_trash, out);
    for (int i = 0; i < kItems; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string c = content(i);
      const fs::path at_name = dirs ? folder / name / "inner.txt" : folder / name;
      std::size_t seen = 0;
      bool placed = false;
      std::string places;
      for (const auto& p : where[c]) places += " " + p;
      for (const auto& p : in_trash[c]) places += " " + p;
      for (const auto& p : where[c]) {
        ++seen;
        placed = placed || p == at_name.string();
      }
      for (const auto& p : in_trash[c]) {
        ++seen;
        for (const auto& t : tokens) placed = placed || p.starts_with((trash() / t).string() + "/");
      }
      if (!placed) out += fmt::format("{} is neither at its name nor behind a returned token:{}\n", name, places);
      if (seen != 1) out += fmt::format("{} is in {} places:{}\n", name, seen, places);
    }
    return out;
  }

  // One round: 8 deletes of E/f<i> and the move E -> D at once, then the
  // undo of every token while D is moved back to E.
  std::string round(const fs::path& base, int n, bool dirs) {
    const fs::path q = base / fmt::format("q{}{}", n, dirs ? "d" : "f");
    const fs::path e = q / "E", d = q / "D";
    auto content = [&](int i) { return fmt::format("round {} item {}", n, i); };
    for (int i = 0; i < kItems; ++i) {
      const fs::path item = e / ("f" + std::to_string(i));
      write_text(dirs ? item / "inner.txt" : item, content(i));
    }
    std::vector<Json> answers(kItems);
    Json moved;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kItems; ++i)
        threads.emplace_back([&, i] {
          answers[i] =
              exec("files_delete", Json{{"path", (e / ("f" + std::to_string(i))).native()}, {"recursive", true}});
        });
      threads.emplace_back([&] {
        moved = exec("files_move", Json{{"sourcePath", e.native()}, {"destinationPath", d.native()}});
      });
    }
    std::string out;
    if (moved["success"] != true) return "the move failed: " + moved.dump() + "\n";
    std::set<std::string> tokens;
    for (const auto& a : answers)
      if (a["success"] == true) tokens.insert(a["data"]["undoToken"].get<std::string>());
    out += check(q, d, tokens, dirs, content);
    // The undos race the folder's way back.
    std::vector<Json> undone(tokens.size());
    {
      std::vector<std::jthread> threads;
      std::size_t k = 0;
      for (const auto& t : tokens) {
        threads.emplace_back([&, t, k] { undone[k] = exec("files_undo", Json{{"undoToken", t}}); });
        ++k;
      }
      threads.emplace_back([&] {
        moved = exec("files_move", Json{{"sourcePath", d.native()}, {"destinationPath", e.native()}});
      });
    }
    if (moved["success"] != true) return out + "the move back failed: " + moved.dump() + "\n";
    std::set<std::string> left;
    std::size_t k = 0;
    for (const auto& t : tokens)
      if (undone[k++]["success"] != true) left.insert(t);
    out += check(q, e, left, dirs, content);
    load();  // the next start
    out += check(q, e, left, dirs, content);
    if (!out.empty()) out = fmt::format("[round {}{}] ", n, dirs ? " folders" : " files") + out;
    return out;
  }

  std::string rounds(const fs::path& base) {
    std::string out;
    for (int n = 0; n < 24 && out.empty(); ++n) out += round(base, n, n % 2 == 1);
    return out;
  }
};

TEST(Storm, DeletesAndUndosRacedByARenameOfTheirFolderHideNothingOnOneVolume) {
  Storm h;
  EXPECT_EQ(h.rounds(h.g()), "");
}

TEST(Storm, DeletesAndUndosRacedByARenameOfTheirFolderHideNothingAcrossVolumes) {
  Storm h;
  std::string r = testing::run_in_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "SKIP unshare";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP private mounts";
        if (::mount("none", h.vol().c_str(), "tmpfs", 0, nullptr) != 0) return "SKIP tmpfs";
        return h.rounds(h.vol());
      },
      /*as_nobody=*/false);
  if (r.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no mount namespace: " << r;
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
