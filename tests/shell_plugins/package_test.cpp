// Installing update packages: what a package may hold, and that a refused
// package leaves the installed tree as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include "platform/shell/plugins/package.h"
#include "shell_plugins/support.h"

namespace qova_plugin_tests {
namespace {

using qova::shell::plugins::package::install_tree;

// Builds a .tar.gz with Python's tarfile from (kind, name, payload) rows:
// kind "file" (payload: contents), "dir", "link" (payload: target),
// "hardlink" (payload: target), "fifo".
std::string make_tar(const TempDir& dir, const std::vector<std::array<std::string, 3>>& rows) {
  std::string script = R"PY(
import io, sys, tarfile, json
rows = json.loads(sys.argv[2])
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as t:
    for kind, name, payload in rows:
        info = tarfile.TarInfo(name)
        data = None
        if kind == "file":
            data = payload.encode()
            info.size = len(data)
            info.mode = 0o4755 if name.endswith(".suid") else 0o644
        elif kind == "dir":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "link":
            info.type = tarfile.SYMTYPE
            info.linkname = payload
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = payload
        elif kind == "fifo":
            info.type = tarfile.FIFOTYPE
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)PY";
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : rows) j.push_back({r[0], r[1], r[2]});
  auto out = dir / "p.tar.gz";
  auto [rc, text] = run({"python3", "-c", script, out.string(), j.dump()});
  EXPECT_EQ(rc, 0) << text;
  return read_file(out);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> siblings(const fs::path& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(target.parent_path())) out.push_back(e.path().filename().string());
  return out;
}

TEST(Package, RefusedPackagesLeaveTheTreeUntouched) {
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> rows;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"absolute path", {{"file", "a.txt", "x"}, {"file", "/tmp/evil", "x"}}, "outside the application folder"},
      {"dot-dot", {{"file", "Contents/../../evil", "x"}}, "outside the application folder"},
      {"link out of the tree", {{"file", "a", "x"}, {"link", "Contents/up", "../../.."}}, "link that leaves"},
      {"absolute link", {{"link", "Contents/etc", "/etc"}}, "link that leaves"},
      {"link out of the .app root", {{"file", "Qova.app/a", "x"}, {"link", "Qova.app/up", "../x"}}, "link that leaves"},
      {"hard link", {{"file", "a", "x"}, {"hardlink", "b", "a"}}, "cannot be installed"},
      {"fifo", {{"fifo", "pipe", ""}}, "cannot be installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "inst/Qova.app";
    write_text(target / "old.txt", "old");
    auto tar = make_tar(dir, c.rows);
    auto r = install_tree(bytes(tar), target);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(target / "old.txt"), "old");
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST(Package, CorruptOrTruncatedArchivesAreRefused) {
  TempDir dir;
  auto target = dir / "inst/Qova.app";
  write_text(target / "old.txt", "old");
  auto tar = make_tar(dir, {{"file", "a.txt", std::string(100000, 'a')}});
  for (const std::string& bad : {std::string("not gzip at all"), tar.substr(0, tar.size() / 2), std::string()}) {
    auto r = install_tree(bytes(bad), target);
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(target / "old.txt"), "old");
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
  }
}

TEST(Package, FlatAndBundleArchivesInstallTheirTree) {
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "Qova.app/ root" : "flat");
    TempDir dir;
    auto target = dir / "inst/Qova.app";
    write_text(target / "old.txt", "old");
    std::string p = bundle ? "Qova.app/" : "./";
    auto tar = make_tar(dir, {{"dir", p + "Contents", ""},
                              {"file", p + "Contents/Info.plist", "plist"},
                              {"file", p + "Contents/MacOS/tool.suid", "bin"},
                              {"link", p + "Contents/Current", "MacOS"}});
    ASSERT_TRUE(install_tree(bytes(tar), target));
    EXPECT_EQ(read_file(target / "Contents/Info.plist"), "plist");
    EXPECT_FALSE(fs::exists(target / "old.txt"));
    EXPECT_EQ(read_file(target / "Contents/Current/tool.suid"), "bin");
    // Set-user-id is never installed.
    auto perms = fs::status(target / "Contents/MacOS/tool.suid").permissions();
    EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none);
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
  }
}

TEST(Package, InstallsWhereNoTreeWasYet) {
  TempDir dir;
  auto target = dir / "Qova.app";
  auto tar = make_tar(dir, {{"file", "Contents/a", "a"}});
  fs::remove(dir / "p.tar.gz");
  ASSERT_TRUE(install_tree(bytes(tar), target));
  EXPECT_EQ(read_file(target / "Contents/a"), "a");
  auto missing_parent = install_tree(bytes(tar), dir / "no/such/Qova.app");
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(missing_parent.error().message.find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace qova_plugin_tests
