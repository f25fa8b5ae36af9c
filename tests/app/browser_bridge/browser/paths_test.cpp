// The children's PATH, program locations, the socket folder and the marker
// variables.
#include <sys/stat.h>

#include "fixture.h"
#include "src/browser_bridge/browser/paths.h"

namespace qova_desktop_app_lib::browser {
namespace {

using testing::BrowserFixture;
using testing::write_file;

using Paths = BrowserFixture;

// Checks what the path helpers derive from a Host: the search path for children, the npm command,
// the places of the tool and the bridge script, and the environment given to tool processes. The
// tests change the fixture's folders or its env map and then ask again through host(). A change to
// env is followed by install_host(), which builds the host's environment from the map anew; files
// put on disk need no such step.
TEST_F(Paths, EnrichedPathOrdersItsEntries) {
  // Created in numeric order but expected in text order: 18.17.0, 20.1.0, 9.11.2, then plain-file,
  // which is listed although it is no folder.
  for (const char* v : {"9.11.2", "18.17.0", "20.1.0"}) fs::create_directories(home / ".nvm/versions/node" / v);
  write_file(home / ".nvm/versions/node/plain-file", "");
  fs::create_directories(resources / "node-runtime");
  env["PATH"] = "/usr/local/bin:/bin";
  install_host();
  const auto h = home.string();
  // The inherited PATH comes last and is not searched for duplicates, so /usr/local/bin appears
  // twice.
  EXPECT_EQ(enriched_path(host()), (resources / "node-runtime").string() + ":/usr/local/bin:/opt/homebrew/bin:" + h +
                                       "/.nvm/versions/node/18.17.0/bin:" + h + "/.nvm/versions/node/20.1.0/bin:" + h +
                                       "/.nvm/versions/node/9.11.2/bin:" + h +
                                       "/.nvm/versions/node/plain-file/bin:" + h + "/.local/bin:/usr/local/bin:/bin");

  // An empty PATH must not leave a trailing colon, because an empty entry in a search path means
  // the current folder.
  env = {{"PATH", ""}};  // no home, empty PATH, no runtime folder
  fs::remove_all(resources / "node-runtime");
  install_host();
  EXPECT_EQ(enriched_path(host()), "/usr/local/bin:/opt/homebrew/bin");
}

TEST_F(Paths, NpmIsTheBundledRuntimeOnlyWithBothItsParts) {
  const auto rt = resources / "node-runtime";
  EXPECT_EQ(npm_command(host()).program, "npm");
  write_file(rt / "node", "");
  EXPECT_EQ(npm_command(host()).program, "npm") << "node without npm's entry";
  write_file(rt / "npm/bin/npm-cli.js", "");
  // With both parts there, node is the program and npm's script its first argument, so npm's own
  // arguments have to follow it.
  auto cmd = npm_command(host());
  EXPECT_EQ(cmd.program, (rt / "node").string());
  EXPECT_EQ(cmd.args, std::vector<std::string>{(rt / "npm/bin/npm-cli.js").string()});
  fs::remove(rt / "node");
  EXPECT_EQ(npm_command(host()).program, "npm") << "npm's entry without node";
}

TEST_F(Paths, ToolAndScriptLocations) {
  // Without a file at tool() the bare name is returned, which leaves the search to PATH.
  EXPECT_EQ(agent_browser_bin(host()), "agent-browser");
  install_tool();
  EXPECT_EQ(agent_browser_bin(host()), tool());
  write_file(resources / "bridge/browser-device-bridge.mjs", "");
  EXPECT_EQ(bridge_script_path(host()), resources / "bridge/browser-device-bridge.mjs");

  // Both folder lookups fail in this copy. The bare tool name comes back although the tool still
  // exists on disk, since its folder can no longer be worked out.
  Host no_data = host();
  no_data.data_dir = [] { return qova::base::Result<fs::path>(qova::base::fail("HOME is not set")); };
  no_data.resource_dir = [] { return qova::base::Result<fs::path>(qova::base::fail("no bundle")); };
  EXPECT_EQ(bridge_node_dir(no_data).error().message, "no app data dir: HOME is not set");
  EXPECT_EQ(agent_browser_bin(no_data), "agent-browser");
  EXPECT_TRUE(bridge_script_path(no_data).is_absolute()) << "the build's own copy";
  EXPECT_EQ(bridge_script_path(no_data).filename(), "browser-device-bridge.mjs");
  qova::os::ChildCommand cmd{"x"};
  EXPECT_EQ(isolate_agent_browser(no_data, cmd).error().message, "no app data dir: HOME is not set");
  EXPECT_TRUE(cmd.env_changes.empty());
}

// Both owner variables are set in the test process first, so env_value can tell a replaced value
// from an inherited or a removed one. A one-off run gets its own QOVA_BROWSER_OWNER and inherits
// the other; the bridge has QOVA_BROWSER_OWNER removed and gets the QOVA_AGENT_BROWSER_ names
// instead.
TEST_F(Paths, MarkerVariablesForOneOffRunsAndForTheBridge) {
  ::setenv("QOVA_AGENT_BROWSER_OWNER", "inherited", 1);
  ::setenv("QOVA_BROWSER_OWNER", "inherited", 1);
  const auto sockets = (data / "agent-browser-run").string();
  qova::os::ChildCommand one_off{"x"};
  ASSERT_TRUE(isolate_agent_browser(host(), one_off));
  EXPECT_EQ(one_off.env_value("QOVA_BROWSER_OWNER"), "qova-desktop");
  EXPECT_EQ(one_off.env_value("AGENT_BROWSER_SOCKET_DIR"), sockets);
  EXPECT_EQ(one_off.env_value("QOVA_AGENT_BROWSER_OWNER"), "inherited");
  struct stat st {};
  ASSERT_EQ(::stat(sockets.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  qova::os::ChildCommand bridge{"x"};
  fs::remove_all(sockets);  // recreated on every use
  ASSERT_TRUE(configure_bridge_agent_browser(host(), bridge));
  EXPECT_TRUE(fs::is_directory(sockets));
  EXPECT_EQ(bridge.env_value("QOVA_BROWSER_OWNER"), std::nullopt);
  EXPECT_EQ(bridge.env_value("QOVA_AGENT_BROWSER_OWNER"), "qova-desktop");
  EXPECT_EQ(bridge.env_value("QOVA_AGENT_BROWSER_SOCKET_DIR"), sockets);
  ::unsetenv("QOVA_AGENT_BROWSER_OWNER");
  ::unsetenv("QOVA_BROWSER_OWNER");

  // A regular file where the socket folder belongs makes its creation fail, and the command must
  // then be left unchanged, with no half-set markers.
  fs::remove_all(sockets);
  write_file(sockets, "in the way");
  qova::os::ChildCommand blocked{"x"};
  EXPECT_EQ(isolate_agent_browser(host(), blocked).error().message, "mkdir agent-browser socket dir: Not a directory");
  EXPECT_TRUE(blocked.env_changes.empty());
}

TEST_F(Paths, InstalledPackageVersion) {
  struct Case {
    const char* json;
    std::optional<std::string> version;
  } cases[] = {{R"({"version": "1.0.1 "})", "1.0.1 "},
               {R"({"version": 1})", std::nullopt},
               {R"(["1.0.1"])", std::nullopt},
               {"{not json", std::nullopt},
               {R"({"name": "x"})", std::nullopt}};
  for (const auto& c : cases) {
    write_file(root / "pkg/package.json", c.json);
    EXPECT_EQ(installed_package_version(root / "pkg"), c.version) << c.json;
  }
  EXPECT_EQ(installed_package_version(root / "missing"), std::nullopt);
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
