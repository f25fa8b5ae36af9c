/*
 * Checks that the browser tool, npm and the bridge's packages are usable, and installs them when
 * they are not. The checks run a program with "--version" and go by its exit code; ready adds a
 * look at the packages on disk. ensure_deps creates the prefix, takes the install mutex, tests
 * ready under it, and then runs npm before the engine download, because the second step uses the
 * launcher that the first one installs.
 */
#include "src/browser_bridge/browser/deps.h"

#include <mutex>

#include "platform/base/utf8.h"
#include "src/browser_bridge/browser/bridge_state.h"
#include "src/browser_bridge/browser/paths.h"

namespace qova_desktop_app_lib::browser {
namespace {

using qova::base::fail;
namespace os = qova::os;

// Both streams are piped and collected, then dropped, since only the exit status counts. A failed
// start and a failed read both give false.
bool reports_success(os::ChildCommand cmd) {
  cmd.stdout_mode = cmd.stderr_mode = os::Stdio::pipe;
  auto child = os::Child::spawn(cmd);
  if (!child) return false;
  auto out = os::collect_output(*child);
  return out && out->status.success();
}

bool ready(const Host& host, const fs::path& prefix) {
  if (!check_agent_browser(host)) return false;
  const auto modules = prefix / "node_modules";
  // A missing or unreadable package.json yields an empty optional, which is unequal to the pinned
  // version. An absent client therefore triggers an installation just as a version such as 1.0.0
  // does.
  if (installed_package_version(modules / "@qova-ai-global" / "device-client") != kDeviceClientVersion) return false;
  std::error_code ec;
  return fs::exists(modules / "cross-spawn", ec);
}

}  // namespace

bool binary_reports_version(const std::string& program, const std::string& path) {
  os::ChildCommand cmd{program, {"--version"}};
  cmd.set_env("PATH", path);
  return reports_success(std::move(cmd));
}

bool check_agent_browser(const Host& host) {
  return binary_reports_version(agent_browser_bin(host).string(), enriched_path(host));
}

bool check_node_npm(const Host& host) {
  auto cmd = npm_command(host);
  cmd.args.push_back("--version");
  cmd.set_env("PATH", enriched_path(host));
  return reports_success(std::move(cmd));
}

qova::base::Result<void> ensure_deps(BridgeState& state, const Host& host) {
  auto prefix = QOVA_TRY(bridge_node_dir(host));
  std::error_code ec;
  // This runs before the lock is taken, as create_directories accepts a folder that another caller
  // has just made.
  fs::create_directories(prefix, ec);
  if (ec || !fs::is_directory(prefix))
    return fail("mkdir bridge-node: " + (ec ? ec.message() : std::string("File exists")));

  std::lock_guard lock(state.install_mutex());
  if (ready(host, prefix)) return {};

  host.emit(kSetupProgressEvent, Json("Installing browser engine + bridge\u2026"));
  const auto path = enriched_path(host);
  auto npm = npm_command(host);
  // The arguments are appended because npm_command may already hold the path of npm-cli.js, which
  // has to stay first.
  npm.args.insert(npm.args.end(),
                  {"install", "--prefix=" + qova::base::to_valid_utf8(prefix.native()), "agent-browser",
                   std::string(kDeviceClientPackage) + "@" + std::string(kDeviceClientVersion), "cross-spawn"});
  npm.set_env("PATH", path);
  npm.stdout_mode = npm.stderr_mode = os::Stdio::pipe;
  auto child = os::Child::spawn(npm);
  if (!child) return fail("Couldn't start the bundled Node runtime: " + child.error().message);
  auto out = os::collect_output(*child);
  if (!out) return fail("Couldn't start the bundled Node runtime: " + out.error().message);
  if (!out->status.success())
    return fail("Installing the Computer Control engine failed: " +
                trim_whitespace(qova::base::to_valid_utf8(out->err)));

  host.emit(kSetupProgressEvent, Json("Downloading Chrome\u2026"));
  // The launcher is looked up only now, after npm has finished. A path taken earlier could still
  // be the bare fallback name.
  os::ChildCommand engine{agent_browser_bin(host).string(), {"install"}};
  engine.set_env("PATH", path);
  QOVA_TRY(isolate_agent_browser(host, engine));
  engine.stdout_mode = engine.stderr_mode = os::Stdio::pipe;
  if (auto tool = os::Child::spawn(engine)) (void)os::collect_output(*tool);  // the outcome does not matter

  host.emit(kSetupProgressEvent, Json("Ready!"));
  return {};
}

}  // namespace qova_desktop_app_lib::browser
