// The installation with the real npm: the browser tool and cross-spawn from
// the npm registry, the device client from a loopback registry for its
// scope (npm's user config names it), then the tool's own answer and the
// real bridge script on the installed device client; with Debian's
// Chromium, a browser opened by the tool and swept away by a stop. Skipped when the npm
// registry cannot be reached. Every step is bounded: a hanging step fails
// the test, and what it left running is ended.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "fixture.h"
#include "src/browser_bridge/bridge_log/bridge_log.h"
#include "src/browser_bridge/browser/bridge.h"
#include "src/browser_bridge/browser/deps.h"
#include "src/browser_bridge/browser_reaper/browser_reaper.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::browser {
namespace {

using namespace std::chrono_literals;
using testing::BrowserFixture;
using testing::read_file;
using testing::write_file;
namespace os = qova::os;

bool runs_ok(os::ChildCommand cmd, std::chrono::seconds limit, std::string* out = nullptr) {
  cmd.stdout_mode = cmd.stderr_mode = os::Stdio::pipe;
  cmd.kill_on_drop = true;
  auto child = os::Child::spawn(cmd);
  if (!child) return false;
  auto r = os::collect_output(*child, qova::rt::CancelToken::never(), qova::rt::deadline_after(limit));
  if (r && out) *out = r->out;
  return r && r->status.success();
}

struct NpmSmoke : BrowserFixture {
  httplib::Server registry;
  std::thread serving;
  int port = 0;

  void TearDown() override {
    stop_bridge(*state);
    registry.stop();
    if (serving.joinable()) serving.join();
    ::unsetenv("NPM_CONFIG_USERCONFIG");
    BrowserFixture::TearDown();
  }

  // A packed device client served at /tarball.tgz, its metadata under the
  // scoped name.
  void serve_device_client() {
    const auto pkg = root / "device-client";
    write_file(pkg / "package.json",
               R"({"name": "@qova-ai-global/device-client", "version": "1.0.1", "main": "index.js"})");
    write_file(pkg / "index.js",
               "exports.start = async (o) => {\n"
               "  o.onStatus('client up for ' + o.agentId);\n"
               "  return { stop: async () => {}, closed: new Promise(() => {}) };\n"
               "};\n");
    std::string packed;
    ASSERT_TRUE(runs_ok({"npm", {"pack", pkg.string(), "--pack-destination", root.string()}}, 120s, &packed));
    const auto tarball = read_file(root / testing::trim_line(packed));
    ASSERT_FALSE(tarball.empty());
    port = registry.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const Json meta = {{"name", "@qova-ai-global/device-client"},
                       {"dist-tags", {{"latest", "1.0.1"}}},
                       {"versions",
                        {{"1.0.1",
                          {{"name", "@qova-ai-global/device-client"},
                           {"version", "1.0.1"},
                           {"main", "index.js"},
                           {"dist", {{"tarball", base + "/tarball.tgz"}}}}}}}};
    auto metadata = [text = meta.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, "application/json");
    };
    registry.Get("/@qova-ai-global%2fdevice-client", metadata);
    registry.Get("/@qova-ai-global%2Fdevice-client", metadata);
    registry.Get("/@qova-ai-global/device-client", metadata);
    registry.Get("/tarball.tgz", [tarball](const httplib::Request&, httplib::Response& res) {
      res.set_content(tarball, "application/octet-stream");
    });
    serving = std::thread([this] { registry.listen_after_bind(); });
    write_file(home / ".npmrc", "@qova-ai-global:registry=" + base + "/\n");
    ::setenv("NPM_CONFIG_USERCONFIG", (home / ".npmrc").string().c_str(), 1);
  }
};

TEST_F(NpmSmoke, InstallsFromTheRegistriesAndRunsTheBridge) {
  if (!runs_ok({"npm", {"ping"}}, 30s)) GTEST_SKIP() << "the npm registry is not reachable";
  serve_device_client();
  if (HasFatalFailure()) return;
  // Node and npm from the PATH, and the build's script copied into this
  // test's own resources: the start-up reap of every app run beside this
  // test (the e2e suites') ends node processes of the build's script.
  fs::remove_all(resources);
  const auto script = resources / "bridge" / "browser-device-bridge.mjs";
  fs::create_directories(script.parent_path());
  fs::copy_file(bridge_script_path(host()), script);
  env["QOVA_SERVER_URL"] = "http://127.0.0.1:9";
  install_host();
  prepare_reaper(*state, host());  // as the setup hook does at launch

  auto install = std::async(std::launch::async, [this] { return ensure_deps(*state, host()); });
  if (install.wait_for(90s) != std::future_status::ready) {
    // Only the engine download carries our markers; end it and whatever it
    // started, then report.
    remember_reaper_identity(*state, host());
    while (install.wait_for(1s) != std::future_status::ready)
      if (auto id = state->reaper_identity()) browser_reaper::reap_started_before(*id, std::nullopt);
    FAIL() << "the installation did not finish in time";
  }
  auto installed = install.get();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(
      events->payloads("browser-setup-progress"),
      (std::vector<std::string>{"Installing browser engine + bridge\u2026", "Downloading Chrome\u2026", "Ready!"}));
  EXPECT_TRUE(fs::exists(tool()));
  EXPECT_EQ(ok("browser_check"), Json(true));
  EXPECT_TRUE(ok("browser_run", Json{{"args", {"--version"}}}).get<std::string>().starts_with("agent-browser "));

  if (fs::exists("/usr/bin/chromium")) {
    // The tool's daemon and Debian's Chromium under it are what a stop
    // leaves behind; the reap after it ends them all.
    ::setenv("AGENT_BROWSER_EXECUTABLE_PATH", "/usr/bin/chromium", 1);
    if (::geteuid() == 0) ::setenv("AGENT_BROWSER_ARGS", "--no-sandbox", 1);
    install_host(std::chrono::seconds(60));
    auto opened = call("browser_run", Json{{"args", {"open", "about:blank"}}});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    const auto marker = "AGENT_BROWSER_SOCKET_DIR=" + (data / "agent-browser-run").string();
    const auto daemons = prefix() / "node_modules" / "agent-browser" / "bin";
    auto ours = [&] {
      std::vector<pid_t> pids;
      for (const auto& r : os::list_processes()) {
        const bool marked = std::find(r.environ.begin(), r.environ.end(), marker) != r.environ.end();
        const bool daemon = r.exe && r.exe->parent_path() == fs::canonical(daemons);
        if (marked || daemon) pids.push_back(r.pid);
      }
      return pids;
    };
    EXPECT_FALSE(ours().empty()) << "the daemon and its browser run on";
    ok("browser_bridge_stop");
    qova::testing::wait_until([&] { return ours().empty(); }, 20s);
    for (pid_t left : ours()) {
      auto r = os::read_process(left);
      ADD_FAILURE() << "left running: " << left << " " << (r && r->exe ? r->exe->string() : "?") << " parent "
                    << (r && r->parent ? *r->parent : 0);
    }
    ::unsetenv("AGENT_BROWSER_EXECUTABLE_PATH");
    ::unsetenv("AGENT_BROWSER_ARGS");
  }

  events->list.clear();
  EXPECT_EQ(ok("browser_install"), Json(nullptr));
  EXPECT_TRUE(events->payloads("browser-setup-progress").empty()) << "a finished prefix is left alone";

  EXPECT_EQ(ok("browser_bridge_start", Json{{"agentId", "smoke"}, {"apiKey", "k"}, {"dev", false}}), Json(nullptr));
  auto seen = [&] {
    auto lines = events->payloads(bridge_log::kEvent);
    return std::find(lines.begin(), lines.end(), "[bridge] running") != lines.end();
  };
  EXPECT_TRUE(qova::testing::wait_until(seen, 60s))
      << "the bridge says it runs; it said:\n"
      << fmt::format("{}", fmt::join(events->payloads(bridge_log::kEvent), "\n"));
  ok("browser_bridge_stop");
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
