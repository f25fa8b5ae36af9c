// The updater against a loopback release host, with packages signed by the
// minisign tool at test time.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "peers/peer_server.h"
#include "peers/release_host_peer.h"
#include "platform/base/base64.h"
#include "platform/shell/plugins/minisign.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/plugins/updater.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

using namespace qova::shell::plugins;

using Key = qova::peers::MinisignKey;
using Route = qova::peers::ReleaseRoute;
using ReleaseHost = qova::peers::ReleaseHostPeer;

Key make_key(const TempDir& dir, const std::string& name) { return qova::peers::make_minisign_key(dir.path(), name); }

// The legacy form signs the file's bytes themselves, the other form a hash of them. The comment
// becomes the trusted comment, which the updater later searches for a version.
std::string sign(const Key& key, const fs::path& file, bool legacy, const std::string& comment = "release 0.89.0") {
  return qova::peers::minisign_sign(key, file, legacy, comment);
}

std::string make_package(const TempDir& dir) { return qova::peers::make_app_package(dir.path()); }

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  nlohmann::json m = {{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return m.dump();
}

// The result includes p itself, so a lone bundle gives a list of one name.
std::vector<std::string> siblings_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) out.push_back(e.path().filename().string());
  return out;
}

// Reads at the offset reached so far until nothing more comes. A read error also ends the loop,
// and the short result then fails the caller's comparison with the expected bytes.
std::string contents(const updater::Package& package) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = package.read_at(out.size(), buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Records the progress calls of one download. The callback holds a pointer to this object, so the
// object must stay in place until the download is over.
struct Progress {
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> calls;
  updater::ChunkCallback callback() {
    return [this](std::size_t n, std::optional<std::uint64_t> total) { calls.emplace_back(n, total); };
  }
  std::size_t sum() const {
    std::size_t s = 0;
    for (auto& c : calls) s += c.first;
    return s;
  }
};

// Gives each test a signing key, a package served by a loopback host and an installed old tree to
// replace. Tests publish their own manifest, then usually go through found, download and install.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(dir, "release");
    package = make_package(dir);
    // The bundle sits alone in its own folder, which lets no_staging_left treat any other entry
    // there as a leftover.
    install_dir = dir / "installed/Qova.app";
    write_text(install_dir / "Contents/MacOS/qova-desktop-app", "old");
    // The new package has no such file, so its disappearance shows that the tree was replaced
    // rather than unpacked over the old one.
    write_text(install_dir / "Contents/Resources/only-in-old.txt", "old");
    host.set("/Qova.app.tar.gz", Route{200, package});
    fs::create_directories(downloads);
  }

  // The running version is lower than the 0.89.0 that most tests offer, so the default comparison
  // finds an update. The HTTP options come from the host, so requests for its URLs reach the
  // loopback server.
  updater::Config config(const std::string& public_key) {
    updater::Config c;
    c.endpoints = {host.url("/qova-desktop/latest.json")};
    c.public_key = public_key;
    c.current_version = "0.88.17";
    c.install_dir = install_dir;
    c.download_dir = downloads;
    c.http = host.client();
    return c;
  }

  // Runs create and check. An error is recorded as a test failure, while a successful check
  // without an update just gives nullopt, so callers still assert on the result.
  std::optional<updater::Update> found(const updater::Config& c) {
    auto u = updater::Updater::create(c);
    EXPECT_TRUE(u) << u.error().message;
    if (!u) return std::nullopt;
    auto r = u->check();
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  // Both files are needed: the first shows that nothing was overwritten, the second that nothing
  // was removed.
  bool old_tree_intact() const {
    return read_file(install_dir / "Contents/MacOS/qova-desktop-app") == "old" &&
           fs::exists(install_dir / "Contents/Resources/only-in-old.txt");
  }
  bool no_staging_left() const {
    for (const auto& e : fs::directory_iterator(install_dir.parent_path()))
      if (e.path().filename() != "Qova.app") return false;
    return true;
  }

  TempDir dir;
  ReleaseHost host;
  Key key;
  std::string package;
  fs::path install_dir;
  // Initialised from dir, so dir must stay declared above it. SetUp creates the folder, because a
  // download into a missing folder is refused.
  fs::path downloads = dir / "downloads";
};

TEST_F(UpdaterTest, SignedPackageVerifiesAndReplacesTheInstalledTree) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The first pass has already installed the new tree, so the old files are put back for the
    // second signature form.
    write_text(install_dir / "Contents/MacOS/qova-desktop-app", "old");
    write_text(install_dir / "Contents/Resources/only-in-old.txt", "old");
    auto sig = sign(key, dir / "Qova.app.tar.gz", legacy);
    host.set("/qova-desktop/latest.json",
             Route{200, manifest("0.89.0", host.url("/Qova.app.tar.gz"), qova::base::base64_encode(sig))});
    auto u = found(config(key.setting));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->version(), "0.89.0");
    EXPECT_EQ(u->release().notes, "Fixes");

    Progress p;
    auto bytes = u->download(p.callback());
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(contents(*bytes), package);
    // The package's file has no name: nothing is left where it was made.
    EXPECT_TRUE(fs::is_empty(downloads));
    // The chunk sizes must add up to the full package, and each call must carry the same announced
    // total.
    EXPECT_EQ(p.sum(), package.size());
    for (auto& c : p.calls) EXPECT_EQ(c.second, package.size());

    ASSERT_TRUE(u->install(*bytes));
    EXPECT_EQ(read_file(install_dir / "Contents/MacOS/qova-desktop-app"), "#!/bin/sh\necho new\n");
    // The execute permission has to survive unpacking, or the installed app could not be started.
    EXPECT_EQ(fs::status(install_dir / "Contents/MacOS/qova-desktop-app").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(install_dir / "Contents/Resources/only-in-old.txt"));
    EXPECT_EQ(read_file(install_dir / "Contents/Resources/current.mjs"), "new bridge");
    // The link in the package must be unpacked as a link; the read above passes through it to the
    // file it points to.
    EXPECT_TRUE(fs::is_symlink(install_dir / "Contents/Resources/current.mjs"));
    EXPECT_TRUE(no_staging_left());
  }
  // Covers the requests of both passes: the manifest is asked for as JSON and the package as plain
  // bytes.
  for (const auto& accept : host.accept_headers())
    EXPECT_TRUE(accept == "application/json" || accept == "application/octet-stream") << accept;
}

// Rewrites one line of a .minisig text.
std::string with_line(const std::string& sig, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& sig, int index) {
  std::stringstream in(sig);
  std::string l;
  for (int i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

// Each case spoils one thing and leaves the rest valid, so the expected message shows which check
// refused it. Refusal must come from download, before anything could be installed.
TEST_F(UpdaterTest, TamperedPackagesAndSignaturesAreRefusedAndNothingIsInstalled) {
  auto sig = sign(key, dir / "Qova.app.tar.gz", false);
  auto other = make_key(dir, "other");

  // Same key id, other key bytes: only the signature check can tell.
  auto raw_key = qova::base::base64_decode(line_of(key.pub_file, 1)).value();
  auto other_raw = qova::base::base64_decode(line_of(other.pub_file, 1)).value();
  // The first 10 bytes are 2 for the algorithm and 8 for the key id; the 32 after them are the
  // key. Joining the two halves gives an id that matches and a key that does not.
  std::string same_id = raw_key.substr(0, 10) + other_raw.substr(10);
  std::string same_id_key = qova::base::base64_encode(same_id);

  auto sig_bytes = qova::base::base64_decode(line_of(sig, 1)).value();
  std::string wrong_id = sig_bytes;
  // Byte 2 is the first byte of the key id, after the two algorithm bytes, and one changed bit is
  // enough to make it another id.
  wrong_id[2] = static_cast<char>(wrong_id[2] ^ 0x01);

  std::string flipped = package;
  // A changed bit in the middle keeps the length the same, so a size comparison alone could not
  // notice it.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);

  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    std::string public_key;
    const char* error;
  };
  // In the forged comment case the package signature still fits the package; only the global
  // signature, which also covers the trusted comment, gives the change away.
  const Case cases[] = {
      {"flipped byte", flipped, sig, key.setting, "does not match the downloaded package"},
      {"wrong key id", package, with_line(sig, 1, qova::base::base64_encode(wrong_id)), key.setting,
       "signed with another key"},
      {"forged trusted comment", package, with_line(sig, 2, "trusted comment: release 9.9.9"), key.setting,
       "trusted comment does not match"},
      {"wrong public key", package, sig, other.setting, "signed with another key"},
      {"other key with the same key id", package, sig, same_id_key, "does not match the downloaded package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.set("/pkg", Route{200, c.body});
    host.set("/qova-desktop/latest.json",
             Route{200, manifest("0.89.0", host.url("/pkg"), qova::base::base64_encode(c.signature))});
    auto u = found(config(c.public_key));
    ASSERT_TRUE(u);
    // A null callback is allowed: the download then just reports no progress.
    auto bytes = u->download(nullptr);
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << bytes.error().message;
    // A refused download must leave the installed tree as it was, no package in the download
    // folder and nothing beside the bundle.
    EXPECT_TRUE(old_tree_intact());
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_TRUE(no_staging_left());
  }
}

// The signatures are all genuine, so each download succeeds and the refusal comes from install,
// which compares the version in the comment's file field with the offered one. A comment whose
// file field names no version is let through.
TEST_F(UpdaterTest, ATrustedCommentNamingAnotherVersionRefusesTheInstall) {
  struct Case {
    std::string comment;
    std::string named;  // empty: installed
  } cases[] = {
      {"timestamp:1700000000\tfile:Qova_0.89.0.app.tar.gz\thashed", ""},
      {"timestamp:1700000000\tfile:Qova.app.tar.gz", ""},
      {"timestamp:1767225600\tfile:Qova-0.89.0-linux-x86_64.tar.gz\thashed", ""},
      {"release 0.89.0 of 2026.1.5\tfile:Qova-0.89.0-linux-x86_64.tar.gz", ""},
      {"release 0.89.0", ""},
      {"timestamp:1700000000\tfile:Qova_0.88.10.app.tar.gz", "0.88.10"},
      {"timestamp:1700000000\tfile:Qova-0.88.18-linux-x86_64.tar.gz", "0.88.18"},
      {"file:Qova-0.89.0.1-linux.tar.gz", "0.89.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // An earlier row may have installed the new tree, so each row begins with a freshly written
    // old one.
    fs::remove_all(install_dir);
    write_text(install_dir / "Contents/MacOS/qova-desktop-app", "old");
    write_text(install_dir / "Contents/Resources/only-in-old.txt", "old");
    auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false, c.comment));
    host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/Qova.app.tar.gz"), sig)});
    auto u = found(config(key.setting));
    ASSERT_TRUE(u);
    auto bytes = u->download(nullptr);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto installed = u->install(*bytes);
    if (c.named.empty()) {
      EXPECT_TRUE(installed) << installed.error().message;
      EXPECT_FALSE(old_tree_intact());
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, "The update's signature names version " + c.named +
                                               ", not the offered 0.89.0, so it was not installed.");
      EXPECT_TRUE(old_tree_intact());
    }
    EXPECT_TRUE(no_staging_left());
  }
}

TEST_F(UpdaterTest, ProgressIsReportedPerChunkWithTheAnnouncedTotalOrNone) {
  // Plain bytes rather than an archive are enough, since this test downloads and verifies but
  // never installs.
  std::string body(1000, 'x');
  write_text(dir / "plain.bin", body);
  auto sig = qova::base::base64_encode(sign(key, dir / "plain.bin", false));
  struct Case {
    bool announce;
    std::optional<std::uint64_t> total;
  };
  for (const auto& c : {Case{true, 1000}, Case{false, std::nullopt}}) {
    SCOPED_TRACE(c.announce ? "Content-Length" : "chunked");
    // The body is served in pieces of 400, 400 and 200 bytes, which add up to its 1000. With no
    // announced length, the callback must get nullopt rather than a guessed total.
    host.set("/plain.bin", Route{200, body, c.announce, {400, 400, 200}});
    host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/plain.bin"), sig)});
    auto u = found(config(key.setting));
    ASSERT_TRUE(u);
    Progress p;
    auto bytes = u->download(p.callback());
    ASSERT_TRUE(bytes) << bytes.error().message;
    // Asserted before the loop, which indexes three calls.
    ASSERT_EQ(p.calls.size(), 3u);
    std::size_t want[] = {400, 400, 200};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p.calls[i].first, want[i]);
      EXPECT_EQ(p.calls[i].second, c.total);
    }
  }
}

// The body of an error answer is not part of a package, so it must not reach the progress
// callback.
TEST_F(UpdaterTest, RefusedDownloadStatusNamesTheStatusAndReportsNoProgress) {
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  host.set("/gone", Route{404, "no such package"});
  host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/gone"), sig)});
  auto u = found(config(key.setting));
  ASSERT_TRUE(u);
  Progress p;
  auto bytes = u->download(p.callback());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "Download request failed with status: 404 Not Found");
  EXPECT_TRUE(p.calls.empty());

  // Nowhere to keep the package: refused before anything is fetched.
  auto c = config(key.setting);
  c.download_dir = dir / "no-such-folder";
  // The manifest now points to the good package, which leaves the missing folder as the one reason
  // to fail. The request count at the end shows that the package was never asked for.
  host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/Qova.app.tar.gz"), sig)});
  auto nowhere = found(c);
  ASSERT_TRUE(nowhere);
  auto kept = nowhere->download(p.callback());
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().message.starts_with("The update could not be downloaded: no temporary file can be made in "))
      << kept.error().message;
  EXPECT_EQ(host.count("/Qova.app.tar.gz"), 0u);
}

// A redirect that is not followed is reported with its own status, so a refused 302 reads as 302
// Found, and its body counts as no progress.
TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  auto moved = [](int status, std::string location) {
    Route r{status, ""};
    r.headers = {{"Location", std::move(location)}};
    return r;
  };
  // This chain takes two hops, first an absolute address and then a path that must be resolved
  // against the current URL, before it reaches the package.
  host.set("/to-https", moved(302, host.url("/relative")));
  host.set("/relative", moved(307, "/Qova.app.tar.gz"));
  host.set("/to-http", moved(302, "http://releases.qova.test/Qova.app.tar.gz"));
  host.set("/to-file", moved(301, "file:///etc/passwd"));
  // Points to itself, so only the limit on redirects ends it: one first request and ten followed
  // ones make 11.
  host.set("/loop", moved(302, "/loop"));
  // A redirect status without a Location header leaves nowhere to go, so it ends as a failed
  // download.
  host.set("/nowhere", Route{303, ""});
  struct Case {
    const char* path;
    const char* error;  // null: downloaded
  };
  const Case cases[] = {
      {"/to-https", nullptr},
      {"/to-http", "Download request failed with status: 302 Found"},
      {"/to-file", "Download request failed with status: 301 Moved Permanently"},
      {"/loop", "Download request failed with status: 302 Found"},
      {"/nowhere", "Download request failed with status: 303 See Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url(c.path), sig)});
    auto u = found(config(key.setting));
    ASSERT_TRUE(u);
    Progress p;
    auto bytes = u->download(p.callback());
    if (!c.error) {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(contents(*bytes), package);
      EXPECT_EQ(p.sum(), package.size());
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, c.error);
    EXPECT_TRUE(p.calls.empty());
  }
  // The loop was followed ten times before it was refused.
  EXPECT_EQ(host.count("/loop"), 11u);
}

// The manifest offers 0.80.0 to a running 0.88.17. The default comparison finds no update there,
// while a comparator that returns true turns the same manifest into one.
TEST_F(UpdaterTest, CheckAsksTheComparatorWithTheRunningVersion) {
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  host.set("/qova-desktop/latest.json", Route{200, manifest("0.80.0", host.url("/Qova.app.tar.gz"), sig)});
  auto c = config(key.setting);

  // Default: only a greater version is an update.
  auto u = updater::Updater::create(c);
  ASSERT_TRUE(u);
  auto r = u->check();
  ASSERT_TRUE(r) << r.error().message;
  // The check itself succeeded; the empty value inside means that there is no update, which is
  // different from an error.
  EXPECT_FALSE(*r);

  std::string seen_current, seen_remote;
  // The comparator's answer replaces the default ordering altogether. It stores what it was given,
  // so the test can see that the running version comes first and the manifest's release second.
  c.comparator = [&](std::string_view current, const updater::RemoteRelease& remote) {
    seen_current = current;
    seen_remote = remote.version;
    return true;  // a downgrade, as a channel switch offers
  };
  u = updater::Updater::create(c);
  ASSERT_TRUE(u);
  r = u->check();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(seen_current, "0.88.17");
  EXPECT_EQ(seen_remote, "0.80.0");
  EXPECT_EQ((*r)->version(), "0.80.0");
}

TEST_F(UpdaterTest, ManifestRequestHasItsTimeOut) {
  host.set("/qova-desktop/latest.json", Route{200, "", true, {}, true});
  auto c = config(key.setting);
  EXPECT_EQ(c.timeout, std::chrono::seconds(20));  // the default
  // Long enough for a TLS handshake on a loaded machine under the sanitizers.
  c.timeout = std::chrono::milliseconds(1500);
  auto u = updater::Updater::create(c);
  ASSERT_TRUE(u);
  auto r = u->check();
  ASSERT_FALSE(r);
  // The sentence gives the configured 1500 milliseconds as 1.5 seconds.
  EXPECT_EQ(r.error().message, "The update check timed out after 1.5 seconds.");
}

// Faults in the manifest appear in check, after create has succeeded; faults in the settings are
// already refused by create.
TEST_F(UpdaterTest, BadManifestsAndSettingsAreRefusedWithSentences) {
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  struct Case {
    std::string body;
    const char* error;
  };
  // A well-formed manifest whose only package is for another platform, so the lookup for
  // linux-x86_64 finds nothing.
  nlohmann::json other_platform = {{"version", "0.89.0"},
                                   {"platforms", {{"darwin-aarch64", {{"url", host.url("/x")}, {"signature", sig}}}}}};
  // A repeated version key counts as invalid JSON instead of letting one of the two values win.
  // The package URL must be https already in the manifest, before any download begins.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {R"({"version":"0.89.0","version":"0.90.0"})", "not valid JSON"},
      {R"({"platforms":{}})", "names no version"},
      {other_platform.dump(), "no package for this platform (linux-x86_64)"},
      {manifest("0.89.0", "http://releases.qova.test/pkg", sig), "not an https URL"},
      {manifest("0.89.0", host.url("/Qova.app.tar.gz"), ""), "gives no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    host.set("/qova-desktop/latest.json", Route{200, c.body});
    auto u = updater::Updater::create(config(key.setting));
    ASSERT_TRUE(u);
    auto r = u->check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }

  auto c = config(key.setting);
  // Exactly one endpoint is accepted: none and two are both refused, and so is a single one over
  // plain http.
  c.endpoints = {};
  EXPECT_FALSE(updater::Updater::create(c));
  c.endpoints = {host.url("/a"), host.url("/b")};
  EXPECT_FALSE(updater::Updater::create(c));
  c.endpoints = {"http://releases.qova.test/qova-desktop/latest.json"};
  EXPECT_FALSE(updater::Updater::create(c));
  // Starting from a fresh configuration restores the valid endpoint, so the key is the only thing
  // left to refuse.
  c = config("not a key");
  auto bad = updater::Updater::create(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The updater public key is not a valid minisign public key.");
}

// Set in the environment of the bundled copy that the test below starts.
constexpr const char* kBundleChildCa = "QOVA_TEST_BUNDLE_CHILD_CA";

TEST_F(UpdaterTest, TheSecondInstallOfARunningBundleReplacesTheSameBundle) {
  // A copy of this suite, run from inside a bundle, installs twice; after
  // the first swap its /proc/self/exe names the removed old tree.
  auto bundle = dir / "apps/Qova.app";
  auto exe = bundle / "Contents/MacOS/qova-desktop-app";
  fs::create_directories(exe.parent_path());
  std::error_code ec;
  // The link target is read first so that the real binary is linked and not the /proc entry. A
  // symbolic link would not do, as the child's /proc/self/exe would then name the original path
  // outside the bundle. Hard links cannot cross file systems, hence the copy as a second choice.
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe, ec);
  if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/Qova.app.tar.gz"), sig)});
  auto options = host.client();
  // The filter limits the child to the bundled half. The certificate file, the port and the public
  // key travel in the environment, since the child has no fixture of its own.
  auto [rc, out] = run({exe.string(), "--gtest_filter=UpdaterInBundle.*"},
                       {{kBundleChildCa, options.ca_file},
                        {"QOVA_TEST_BUNDLE_CHILD_PORT", std::to_string(options.host_map[0].address_port)},
                        {"QOVA_TEST_BUNDLE_CHILD_KEY", key.setting}});
  EXPECT_EQ(rc, 0) << out;
  // A skipped test also exits with 0, so two fetches of the package prove that the child really
  // went through both updates.
  EXPECT_EQ(host.count("/Qova.app.tar.gz"), 2u);
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/qova-desktop-app"), "#!/bin/sh\necho new\n");
  // Neither a staging folder nor the removed old tree may remain beside the bundle after the
  // second swap.
  EXPECT_EQ(siblings_of(bundle), std::vector<std::string>{"Qova.app"});
}

// The bundled copy's half: the configuration the app makes at start-up,
// then two updates in a row.
TEST(UpdaterInBundle, InstallsTwice) {
  const char* ca = std::getenv(kBundleChildCa);
  if (!ca) GTEST_SKIP() << "runs only in the bundled copy started by the test above";
  // Made once, before the first swap, and used for both installs. The install folder is
  // deliberately not set below: it has to come from this function, as it does in the app.
  auto c = default_updater_config(qova::net::Endpoints{}, "0.88.17");
  c.endpoints = {"https://releases.qova.test/qova-desktop/latest.json"};
  c.public_key = std::getenv("QOVA_TEST_BUNDLE_CHILD_KEY");
  c.http.ca_file = ca;
  c.http.use_endpoint_network = false;
  // Sends the release host's name on port 443 to the parent's loopback port, so the URLs keep
  // their https form and the certificate is checked against the name.
  c.http.host_map = {{"releases.qova.test", 443, "127.0.0.1",
                      static_cast<std::uint16_t>(std::stoi(std::getenv("QOVA_TEST_BUNDLE_CHILD_PORT")))}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first install" : "second install");
    // The configuration still says 0.88.17 after the first install, so the same 0.89.0 is offered
    // again in the second round.
    auto u = updater::Updater::create(c);
    ASSERT_TRUE(u) << u.error().message;
    auto found = u->check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().message);
    auto bytes = (*found)->download(nullptr);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto installed = (*found)->install(*bytes);
    ASSERT_TRUE(installed) << installed.error().message;
  }
}

// The whole .pub text, its key line alone and the form used in the settings must all parse to the
// same id and key.
TEST(Minisign, PublicKeyFormsAllGiveTheSameKey) {
  TempDir dir;
  auto key = make_key(dir, "k");
  auto from_file = minisign::parse_public_key(key.pub_file);
  auto from_line = minisign::parse_public_key(line_of(key.pub_file, 1));
  auto from_setting = minisign::parse_public_key(key.setting);
  ASSERT_TRUE(from_file && from_line && from_setting);
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key, from_setting->key);
  EXPECT_EQ(from_file->key_id, from_setting->key_id);
  // The id minisign prints in the untrusted comment.
  EXPECT_NE(line_of(key.pub_file, 0).find(minisign::key_id_hex(from_file->key_id)), std::string::npos);
  EXPECT_FALSE(minisign::parse_public_key(""));
  // Four base64 characters stand for three bytes, so the rest still decodes but is three bytes too
  // short for a key.
  EXPECT_FALSE(minisign::parse_public_key(line_of(key.pub_file, 1).substr(4)));
}

// The streamed legacy check against libsodium's one-shot Ed25519 check, on
// valid and damaged signatures, with the data cut into pieces.
TEST(Minisign, StreamedLegacyCheckAgreesWithTheOneShotCheck) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  minisign::PublicKey key;
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(pk.begin(), pk.end(), key.key.begin());

  std::vector<std::uint8_t> data(100'000);
  randombytes_buf(data.data(), data.size());
  // Signs in minisign's layout with libsodium directly: first the message, then a global signature
  // over the 64 signature bytes followed by the trusted comment. The order matters, as the second
  // signature covers the first.
  auto signed_for = [&](const std::vector<std::uint8_t>& message) {
    minisign::Signature sig;
    sig.algorithm = minisign::Algorithm::Legacy;
    sig.key_id = key.key_id;
    crypto_sign_detached(sig.signature.data(), nullptr, message.data(), message.size(), sk.data());
    sig.trusted_comment = "release 0.89.0";
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(), sk.data());
    return sig;
  };
  const auto good = signed_for(data);
  auto add_l = [](minisign::Signature s) {  // S + L: the same point, not canonical
    static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half of the signature, stored lowest byte first, so the addition starts at
    // byte 32 and carries upwards: 0x20 + 0xed is 0x10d, which stores 0x0d and carries 1.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = s.signature[32 + i] + kL[i] + carry;
      s.signature[32 + i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    return s;
  };
  struct Case {
    const char* name;
    minisign::Signature sig;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases = {{"valid", good, data}, {"empty data", signed_for({}), {}}};
  auto flipped = data;
  // With pieces of 4099 bytes this position falls in the 19th, so the change is seen only if later
  // pieces are really hashed.
  flipped[77'777] ^= 0x10;
  cases.push_back({"data changed", good, flipped});
  // The first and last byte of each half: R takes bytes 0 to 31 and S bytes 32 to 63.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    auto s = good;
    s.signature[at] ^= 0x01;
    cases.push_back({at < 32 ? "R changed" : "S changed", s, data});
  }
  cases.push_back({"S not canonical", add_l(good), data});
  auto zero_r = good;
  std::fill(zero_r.signature.begin(), zero_r.signature.begin() + 32, 0);
  cases.push_back({"R of small order", zero_r, data});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected result comes from libsodium and not from the table, so both the one-call and
    // the streamed check must follow its rules on odd encodings too.
    const bool want = crypto_sign_verify_detached(c.sig.signature.data(), c.data.data(), c.data.size(), pk.data()) == 0;
    EXPECT_EQ(minisign::verify(key, c.sig, c.data).has_value(), want);
    minisign::StreamVerifier v(key, c.sig);
    // The 100,000 bytes make 24 full pieces and a last one of 1624. As 4099 is no multiple of the
    // 128-byte SHA-512 block, pieces end inside blocks. Empty data gives no update call at all,
    // only finish.
    for (std::size_t at = 0; at < c.data.size(); at += 4099)
      v.update(std::span(c.data).subspan(at, std::min<std::size_t>(4099, c.data.size() - at)));
    EXPECT_EQ(v.finish().has_value(), want);
  }
  // Anchors the comparison: the undamaged signature must be accepted, so the agreement above is
  // not merely that of checks refusing everything.
  EXPECT_TRUE(crypto_sign_verify_detached(good.signature.data(), data.data(), data.size(), pk.data()) == 0);
}

// The bundle is found from the path text alone, whatever the executable is called and even with a
// space in the folder's name. A path outside a bundle gives nullopt.
TEST(UpdaterPaths, BundleOfTheExecutable) {
  EXPECT_EQ(updater::bundle_of("/opt/Qova.app/Contents/MacOS/qova-desktop-app"), fs::path("/opt/Qova.app"));
  EXPECT_EQ(updater::bundle_of("/Applications/Qova Desktop.app/Contents/MacOS/x"),
            fs::path("/Applications/Qova Desktop.app"));
  EXPECT_EQ(updater::bundle_of("/usr/bin/qova-desktop-app"), std::nullopt);
  // A folder named just .app, with no name before the suffix and no Contents/MacOS below it, is
  // not taken for a bundle.
  EXPECT_EQ(updater::bundle_of("/opt/.app/bin/x"), std::nullopt);
}

}  // namespace
}  // namespace qova_plugin_tests

namespace qova_plugin_tests {
namespace {

// Takes the same route as a page would, through the plugin's commands, with the update kept
// between calls and named by its rid.
TEST_F(UpdaterTest, PageCommandsCheckDownloadWithProgressAndInstall) {
  auto sig = qova::base::base64_encode(sign(key, dir / "Qova.app.tar.gz", false));
  host.set("/qova-desktop/latest.json", Route{200, manifest("0.89.0", host.url("/Qova.app.tar.gz"), sig)});
  auto c = config(key.setting);
  // An empty version makes the plugin use the app's own, which the check below reports as 0.88.17.
  c.current_version.clear();  // the app's version
  PluginHarness h([c](qova::shell::App& app) { install_updater_plugin(app, c); });

  auto check = h.call("main", "plugin:updater|check");
  ASSERT_TRUE(check->ok) << check->error;
  EXPECT_EQ(check->value["currentVersion"], "0.88.17");
  EXPECT_EQ(check->value["version"], "0.89.0");
  // This handle links the later download and install calls to the update that check found.
  auto rid = check->value["rid"];

  // Installing before downloading is an error but does not use up the update, as the same rid
  // still works below.
  auto early = h.call("main", "plugin:updater|install", {{"rid", rid}});
  EXPECT_EQ(early->error, "The update is not downloaded yet.");
  // The rid is valid, so the refusal depends on the calling window alone.
  EXPECT_EQ(h.call("recorder-pill", "plugin:updater|download", {{"rid", rid}})->error,
            "Command plugin:updater|download not allowed by ACL");

  auto dl = h.call("main", "plugin:updater|download", {{"rid", rid}});
  ASSERT_TRUE(dl->ok) << dl->error;
  std::vector<std::string> kinds;
  std::uint64_t sum = 0;
  for (const auto& e : h.app->events()) {
    if (e.event != kDownloadProgressEvent) continue;
    // Progress goes to the window that asked for the download.
    EXPECT_EQ(e.target, "main");
    kinds.push_back(e.payload["event"]);
    if (e.payload["event"] == "Started") {
      EXPECT_EQ(e.payload["contentLength"], package.size());
    }
    if (e.payload["event"] == "Progress") sum += e.payload["chunkLength"].get<std::uint64_t>();
  }
  // Started, at least one Progress and Finished. The assertion also keeps front and back from
  // being used on an empty list.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  // The Progress events together must account for every byte of the package, as the direct
  // callback does.
  EXPECT_EQ(sum, package.size());

  auto inst = h.call("main", "plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(inst->ok) << inst->error;
  EXPECT_EQ(read_file(install_dir / "Contents/MacOS/qova-desktop-app"), "#!/bin/sh\necho new\n");
}

}  // namespace
}  // namespace qova_plugin_tests
