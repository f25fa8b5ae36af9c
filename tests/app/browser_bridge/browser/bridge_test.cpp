// The bridge's lifecycle against a fake Node (a shell script that records
// its environment and signals), and once with the real bridge script under
// the real Node and a fake device client.
#include <chrono>
#include <thread>

#include "fixture.h"
#include "src/browser_bridge/bridge_log/bridge_log.h"
#include "src/browser_bridge/browser/bridge.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::browser {
namespace {

using namespace std::chrono_literals;
using testing::BrowserFixture;
using testing::read_file;
using testing::write_file;
using testing::write_program;

// Each test begins with the tool, the packages and a fake Node in place, so a start gets as far as
// launching the script below. What the script does is read back from files in log, named after the
// agent so that two bridges in one test stay apart, and from the status events.
struct Bridge : BrowserFixture {
  void SetUp() override {
    BrowserFixture::SetUp();
    // The tool answers at once unless a test creates the file slow; a call then takes a second,
    // long enough for other starts to queue behind it.
    install_tool("[ -f " + (log / "slow").string() + " ] && sleep 1\nexit 0\n");
    install_packages();
    write_file(resources / "bridge/browser-device-bridge.mjs", "// stand-in\n");
    const auto l = log.string();
    // The order matters: environment first, then the trap, then "started", so that line proves a
    // SIGTERM will be recorded. The agent quick leaves right after it. Others print the file say,
    // if there is one, and loop in short sleeps, because a shell runs its trap only once the
    // current command has ended.
    write_program(resources / "node-runtime/node", "env > " + l +
                                                       "/env-$QOVA_AGENT_ID\n"
                                                       "trap 'echo term >> " +
                                                       l +
                                                       "/term-$QOVA_AGENT_ID; exit 0' TERM\n"
                                                       "echo \"started $QOVA_AGENT_ID\"\n"
                                                       "[ \"$QOVA_AGENT_ID\" = quick ] && exit 0\n"
                                                       "[ -f " +
                                                       l + "/say ] && cat " + l +
                                                       "/say\n"
                                                       "while :; do sleep 0.05; done\n");
  }
  void TearDown() override {
    // Stopped before the base teardown, so a test that failed halfway leaves no looping Node
    // behind.
    stop_bridge(*state);
    BrowserFixture::TearDown();
  }
  // Only ever waits for what must happen: a start of Node on a loaded
  // machine under the sanitizers can take many seconds.
  bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
    return qova::testing::wait_until(pred, limit);
  }
  bool logged(const std::string& line) {
    // Searches the events so far for an exact match, so a line that came before the call counts
    // too. A line followed at once by another may have been coalesced away and never show up.
    return wait_for([&] {
      auto lines = events->payloads(bridge_log::kEvent);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  Json start_args(const std::string& agent) {
    // The key is made from the agent's name, so key-a2 in an environment shows whose arguments
    // were used.
    return Json{{"agentId", agent}, {"apiKey", "key-" + agent}, {"dev", false}};
  }
};

TEST_F(Bridge, StartsWithItsEnvironmentForwardsStatusAndStopsPolitely) {
  write_file(data / "browser-settings.json",
             R"({"headless": true, "profile": "Work", "profileConsentAt": "consent-7"})");
  write_file(log / "say", std::string(20000, 'x') + "\n");
  // Set but empty: it must arrive as "QOVA_SERVER_URL=" and not be left out.
  env["QOVA_SERVER_URL"] = "";
  install_host();
  ::setenv("QOVA_BROWSER_OWNER", "inherited", 1);
  EXPECT_EQ(ok("browser_bridge_start", start_args("a1")), Json(nullptr));
  ::unsetenv("QOVA_BROWSER_OWNER");
  EXPECT_EQ(ok("browser_bridge_status"), Json(true));
  EXPECT_EQ(ok("browser_bridge_agent"), Json("a1"));
  // The 20000 bytes come back cut to the cap with the suffix. The script prints them after writing
  // its environment, so this wait also makes env-a1 ready to read.
  ASSERT_TRUE(logged(std::string(bridge_log::kLineCap, 'x') + std::string(bridge_log::kTruncationSuffix)));

  const auto env_text = read_file(log / "env-a1");
  const auto sockets = (data / "agent-browser-run").string();
  // The newlines on both sides make this a whole-line match, so "QOVA_SERVER_URL=" passes only
  // with an empty value; the one put before the text lets the first variable match as well.
  for (const std::string& line :
       {"PATH=" + enriched_path(host()), "NODE_PATH=" + (prefix() / "node_modules").string(),
        std::string("QOVA_AGENT_ID=a1"), std::string("QOVA_API_KEY=key-a1"),
        "QOVA_BROWSER_DEVICE_ID=" + ok("browser_device_id").get<std::string>(),
        std::string("QOVA_CLIENT_VERSION=0.88.17"), "AGENT_BROWSER_BIN=" + tool().string(),
        std::string("QOVA_SERVER_URL="), std::string("QOVA_BROWSER_HEADLESS=1"),
        std::string("QOVA_BROWSER_PROFILE=Work"), std::string("QOVA_AGENT_BROWSER_OWNER=qova-desktop"),
        "QOVA_AGENT_BROWSER_SOCKET_DIR=" + sockets})
    EXPECT_NE(("\n" + env_text).find("\n" + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(("\n" + env_text).find("\nQOVA_BROWSER_OWNER="), std::string::npos) << "the one-off marker is removed";
  EXPECT_EQ(("\n" + env_text).find("\nAGENT_BROWSER_SOCKET_DIR="), std::string::npos);
  // The profile's name goes to Node, but the consent value stored beside it does not.
  EXPECT_EQ(env_text.find("consent-7"), std::string::npos);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("browser_bridge_stop"), Json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  // Read without waiting, so the stop must not return before the process has handled its SIGTERM.
  EXPECT_EQ(read_file(log / "term-a1"), "term\n");
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
  EXPECT_EQ(ok("browser_bridge_agent"), Json(""));
}

TEST_F(Bridge, ASecondStartReplacesTheFirstAndRefreshKeepsTheAgent) {
  // Each signal waits until the fake has set its trap (it says "started").
  ok("browser_bridge_start", start_args("a1"));
  ASSERT_TRUE(logged("started a1"));
  ok("browser_bridge_start", start_args("a2"));
  // Also read at once: the second start has to have ended a1 by the time it returns.
  EXPECT_EQ(read_file(log / "term-a1"), "term\n");
  ASSERT_TRUE(logged("started a2"));
  EXPECT_EQ(ok("browser_bridge_agent"), Json("a2"));
  write_file(data / "browser-settings.json", R"({"profile": "Later"})");
  // Takes no agent or key: refresh reuses those of the last start and reads the settings anew.
  EXPECT_EQ(ok("browser_bridge_refresh"), Json(true));
  EXPECT_EQ(read_file(log / "term-a2"), "term\n");
  // The file exists from the earlier start, so the wait is for its new content.
  EXPECT_TRUE(
      wait_for([&] { return read_file(log / "env-a2").find("\nQOVA_BROWSER_PROFILE=Later\n") != std::string::npos; }));
  EXPECT_NE(read_file(log / "env-a2").find("\nQOVA_API_KEY=key-a2\n"), std::string::npos);
  EXPECT_EQ(ok("browser_bridge_agent"), Json("a2"));
}

TEST_F(Bridge, ABridgeThatExitsByItselfCountsAsStopped) {
  ok("browser_bridge_start", start_args("quick"));
  // Nobody calls stop here; the status has to notice that the process is gone. After that no agent
  // is reported and refresh has nothing to restart.
  EXPECT_TRUE(wait_for([&] { return ok("browser_bridge_status") == Json(false); }));
  EXPECT_EQ(ok("browser_bridge_agent"), Json(""));
  EXPECT_EQ(ok("browser_bridge_refresh"), Json(false));
}

// The bridge and the pause belong to the state that holds them: a state of
// its own starts with neither, and the one let go takes its bridge with it.
TEST_F(Bridge, AStateOfItsOwnHasNoBridgeAndNoPauseOfTheOneBefore) {
  ok("browser_bridge_start", start_args("a1"));
  ASSERT_TRUE(logged("started a1"));
  // A weak reference, so the test does not keep the old state alive itself; once expired, nothing
  // else, such as a thread, holds it either.
  std::weak_ptr<BridgeState> gone = state;
  use_state(std::make_shared<BridgeState>());
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
  EXPECT_EQ(ok("browser_bridge_agent"), Json(""));

  EXPECT_EQ(ok("device_pause"), Json(nullptr));
  // The pause was set on the state replaced here, so the new one is not paused and its start goes
  // through.
  use_state(std::make_shared<BridgeState>());
  EXPECT_EQ(ok("device_paused"), Json(false));
  ok("browser_bridge_start", start_args("a2"));
  EXPECT_TRUE(logged("started a2"));
}

// A row reached without the module's state fails with a sentence, and the
// stop that other threads reach through the state in use finds none to
// stop: neither works on a state made up for the occasion.
TEST_F(Bridge, NoStateFailsTheRowsAndLeavesNothingRunning) {
  ok("browser_bridge_start", start_args("a1"));
  ASSERT_TRUE(logged("started a1"));
  commands::StateRegistry none;
  for (const char* name : {"browser_bridge_status", "browser_bridge_start", "device_pause", "browser_device_id"}) {
    // The empty registry is given to the call directly, so the row's body runs with no state to
    // find.
    commands::Call c(name, start_args("a2"), "main", &none);
    auto a = table.find(name)->body(c);
    ASSERT_FALSE(a) << name;
    EXPECT_NE(a.error().message.find("state"), std::string::npos) << a.error().message;
  }
  EXPECT_EQ(ok("browser_bridge_status"), Json(true)) << "the rows without a state touched this one";

  std::weak_ptr<BridgeState> gone = state;
  ok("browser_bridge_stop");
  // The fixture's pointer and its registry both hold the state; each has to let go before
  // bridge_state() finds none.
  state.reset();
  states = commands::StateRegistry();
  ASSERT_TRUE(gone.expired());
  auto in_use = bridge_state();
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message, std::string(kBridgeNotRunning));
  stop_bridge();  // nothing runs, nothing to stop
  // TearDown dereferences state, so a new one has to be in place before the test ends.
  use_state(std::make_shared<BridgeState>());
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
}

TEST_F(Bridge, PauseRefusesStartsAlsoOneWaitingForTheStartLock) {
  ok("browser_bridge_start", start_args("a1"));
  EXPECT_EQ(ok("device_pause"), Json(nullptr));
  EXPECT_EQ(ok("device_paused"), Json(true));
  // Pausing also stops the bridge that is running, and refresh then answers false instead of
  // starting one.
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
  EXPECT_EQ(error("browser_bridge_start", start_args("a2")), std::string(kPausedText));
  EXPECT_EQ(ok("browser_bridge_refresh"), Json(false));
  EXPECT_EQ(ok("device_resume"), Json(nullptr));
  EXPECT_EQ(ok("browser_bridge_status"), Json(false)) << "resuming starts nothing";

  // The first start holds the lock for a second (a slow version test); the
  // second queues behind it, and the pause comes while it waits.
  write_file(log / "slow", "");
  commands::Answer first, second;
  std::thread a([&] { first = call("browser_bridge_start", start_args("b1")); });
  // This wait and the next fix the order of the threads; without them b2 could be the start that
  // holds the lock.
  EXPECT_TRUE(wait_for([&] { return state->start_lock().available() == 0; }, 30s)) << "the first start holds the lock";
  std::thread b([&] { second = call("browser_bridge_start", start_args("b2")); });
  EXPECT_TRUE(wait_for([&] { return state->start_lock().waiting() == 1; }, 30s)) << "the second waits for it";
  std::thread p([&] { (void)call("device_pause"); });
  a.join();
  b.join();
  p.join();
  // The first start was past the pause check when the pause came, so it succeeds and its bridge is
  // stopped afterwards. The second is refused once it gets the lock, and the missing env-b2 shows
  // that no Node ran for it.
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, std::string(kPausedText));
  EXPECT_FALSE(fs::exists(log / "env-b2"));
  EXPECT_EQ(ok("browser_bridge_status"), Json(false));
}

TEST_F(Bridge, TheRealScriptRunsTheDeviceClientAndNeverPrintsTheKey) {
  fs::remove_all(resources);  // no runtime, no resource: Node from PATH, the build's script
  env["QOVA_SERVER_URL"] = "http://127.0.0.1:9";
  install_host();
  // This client puts the key into its first status on purpose, then records what its own
  // environment and a child's hold. Its closed promise never settles, so the script runs on until
  // it is told to stop.
  write_file(prefix() / "node_modules/@qova-ai-global/device-client/index.js",
             "const { execFileSync } = require('node:child_process');\n"
             "const { writeFileSync } = require('node:fs');\n"
             "exports.start = async (o) => {\n"
             "  o.onStatus('connected with ' + o.apiKey + ' as ' + o.deviceId);\n"
             "  writeFileSync('" +
                 (log / "inherited").string() +
                 "', 'own ' + (process.env.QOVA_API_KEY ?? 'none') +\n"
                 "    ', child ' + execFileSync('sh', ['-c', 'echo ${QOVA_API_KEY:-none}']));\n"
                 "  return { stop: async () => {}, closed: new Promise(() => {}) };\n"
                 "};\n");
  EXPECT_EQ(ok("browser_bridge_start", start_args("r1")), Json(nullptr));
  const auto id = ok("browser_device_id").get<std::string>();
  EXPECT_TRUE(logged("[bridge] running"));
  // The client writes what it saw once it started, after its first status.
  qova::testing::wait_until([&] { return read_file(log / "inherited").ends_with('\n'); }, std::chrono::seconds(30));
  EXPECT_EQ(read_file(log / "inherited"), "own none, child none\n")
      << "the key leaves the bridge's environment once read; no process the client starts inherits it";
  auto lines = events->payloads(bridge_log::kEvent);
  // Looks for the key itself, so the check does not depend on what the script prints in its place.
  for (const auto& l : lines) EXPECT_EQ(l.find("key-r1"), std::string::npos) << l;
  EXPECT_EQ(ok("browser_bridge_status"), Json(true));
  ok("browser_bridge_stop");
  EXPECT_TRUE(logged("[bridge] stopping")) << "it ended on SIGTERM through its own handler";
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
