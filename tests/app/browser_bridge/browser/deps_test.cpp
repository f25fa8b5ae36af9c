// The prefix check, npm's install line and its failures, the engine
// download and the progress events, against a fake npm and tool.
#include "src/browser_bridge/browser/deps.h"
#include "fixture.h"

namespace qova_desktop_app_lib::browser {
namespace {

using testing::BrowserFixture;
using testing::read_file;
using testing::write_file;
using testing::write_program;

struct Deps : BrowserFixture {
  // Each fake npm writes its arguments, one per line, before running body, so a missing npm-args
  // file means npm never ran.
  void install_npm(const std::string& body) {
    write_program(bin / "npm", "printf '%s\\n' \"$@\" > " + (log / "npm-args").string() + "\n" + body);
  }
  // The texts of a full install in order; one that fails early sends just the beginning.
  const std::vector<std::string> all_events = {"Installing browser engine + bridge\u2026", "Downloading Chrome\u2026",
                                               "Ready!"};
};

TEST_F(Deps, AReadyPrefixOnlyAsksTheToolForItsVersion) {
  install_tool();
  install_packages();
  install_npm("exit 0\n");
  EXPECT_EQ(ok("browser_install"), Json(nullptr));
  EXPECT_EQ(read_file(log / "tool-args"), "--version\n");
  // Neither npm nor a progress event: a prefix found ready is left as it is.
  EXPECT_FALSE(fs::exists(log / "npm-args"));
  EXPECT_TRUE(events->payloads("browser-setup-progress").empty());
  EXPECT_EQ(ok("browser_check"), Json(true));
}

TEST_F(Deps, AnotherDeviceClientVersionInstallsAllThreeAndFetchesTheEngine) {
  install_tool("[ \"$1\" = install ] && exit 3\nexit 0\n");  // a failing engine download does not matter
  // A newer version does not count as ready: with 1.0.2 in place, npm is asked for exactly 1.0.1.
  install_packages("1.0.2");
  install_npm("exit 0\n");
  EXPECT_EQ(ok("browser_install"), Json(nullptr));
  EXPECT_EQ(read_file(log / "npm-args"), "install\n--prefix=" + prefix().string() +
                                             "\nagent-browser\n@qova-ai-global/device-client@1.0.1\ncross-spawn\n");
  EXPECT_EQ(read_file(log / "tool-args"), "install\n");
  const auto tool_env = read_file(log / "tool-env");
  EXPECT_NE(tool_env.find("QOVA_BROWSER_OWNER=qova-desktop\n"), std::string::npos);
  EXPECT_NE(tool_env.find("AGENT_BROWSER_SOCKET_DIR=" + (data / "agent-browser-run").string() + "\n"),
            std::string::npos);
  // "Ready!" is sent even though the tool's install exited with 3.
  EXPECT_EQ(events->payloads("browser-setup-progress"), all_events);
}

TEST_F(Deps, FailuresAndTheEventsSentBeforeThem) {
  // No tool anywhere: the install runs and npm's failure is its reason.
  install_npm("echo 'only on stdout'\nexit 1\n");
  EXPECT_EQ(ok("browser_check"), Json(false));
  // The reason is taken from stderr, so output on stdout leaves it empty. The next case shows that
  // blanks around it are trimmed.
  EXPECT_EQ(error("browser_install"), "Installing the Computer Control engine failed: ");
  install_npm("echo '  npm ERR! 404  ' >&2\nexit 1\n");
  EXPECT_EQ(error("browser_install"), "Installing the Computer Control engine failed: npm ERR! 404");
  fs::remove(bin / "npm");
  // PATH is cut down to bin, where npm was just removed, so an npm installed on the machine is not
  // found either.
  env["PATH"] = bin.string();
  install_host();
  EXPECT_EQ(ok("check_node_npm"), Json(false));
  // npm could not be launched at all, which gives a different sentence from an npm that ran and
  // failed, with the system's own text as the reason.
  EXPECT_EQ(error("browser_install"), "Couldn't start the bundled Node runtime: No such file or directory");
  // Three installs got as far as the first event and no further; the two checks in between send
  // none.
  EXPECT_EQ(events->payloads("browser-setup-progress"),
            std::vector<std::string>(3, "Installing browser engine + bridge\u2026"));

  fs::remove_all(data);
  // A plain file where the directory belongs makes mkdir fail. That step comes before the first
  // event, so the list stays empty.
  write_file(data / "bridge-node", "a file");
  events->list.clear();
  EXPECT_TRUE(error("browser_install").starts_with("mkdir bridge-node: "));
  EXPECT_TRUE(events->payloads("browser-setup-progress").empty());
}

TEST_F(Deps, TheBundledRuntimeRunsNpmsEntry) {
  // The fake Node records its arguments and exits with 0. The npm entry can be an empty file
  // because it is merely passed along as the first argument.
  write_program(resources / "node-runtime/node", "printf '%s\\n' \"$@\" > " + (log / "node-args").string() + "\n");
  write_file(resources / "node-runtime/npm/bin/npm-cli.js", "");
  EXPECT_EQ(ok("check_node_npm"), Json(true));
  EXPECT_EQ(read_file(log / "node-args"), (resources / "node-runtime/npm/bin/npm-cli.js").string() + "\n--version\n");
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
