/*
 * Builds one child command for the browser tool, runs it and turns its end into standard output
 * text or an error. Both entry points use tool_command for the set-up and outcome for the wait.
 * The password variant pipes standard input, which has to be written and then closed before that
 * wait begins.
 */
#include "src/browser_bridge/browser/tool.h"

#include "platform/base/utf8.h"
#include "src/browser_bridge/browser/paths.h"

namespace qova_desktop_app_lib::browser {
namespace {

using qova::base::fail;
namespace os = qova::os;
namespace rt = qova::rt;

qova::base::Result<os::ChildCommand> tool_command(const Host& host, const std::vector<std::string>& args) {
  os::ChildCommand cmd{agent_browser_bin(host).string(), args};
  cmd.set_env("PATH", enriched_path(host));
  cmd.kill_on_drop = true;
  // A failure here returns before any child exists, so there is nothing to clean up.
  QOVA_TRY(isolate_agent_browser(host, cmd));
  cmd.stdout_mode = cmd.stderr_mode = os::Stdio::pipe;
  return cmd;
}

qova::base::Result<std::string> outcome(os::Child& child, const rt::CancelToken& token, rt::Deadline deadline,
                                        const std::string& timeout_text) {
  auto out = os::collect_output(child, token, deadline);
  if (!out) {
    // The time-out is tested first because it has the caller's own sentence; other wait failures
    // share the general prefix.
    if (rt::is_timed_out(out.error())) return fail(timeout_text);
    return fail("Failed to run agent-browser: " + out.error().message);
  }
  // A failed exit drops whatever was printed to standard output; the error carries the exit status
  // and the trimmed standard error.
  if (!out->status.success())
    return fail("agent-browser exited " + out->status.text() + ": " +
                trim_whitespace(qova::base::to_valid_utf8(out->err)));
  return qova::base::to_valid_utf8(out->out);
}

}  // namespace

qova::base::Result<std::string> run_agent_browser(const Host& host, const std::vector<std::string>& args,
                                                  const rt::CancelToken& token) {
  auto cmd = QOVA_TRY(tool_command(host, args));
  // The clock starts before the spawn, so starting the child counts against the limit as well.
  const auto deadline = rt::deadline_after(host.run_limit);
  auto child = os::Child::spawn(cmd);
  if (!child) return fail("Failed to run agent-browser: " + child.error().message);
  return outcome(*child, token, deadline,
                 "agent-browser command timed out after " + std::to_string(host.run_limit.count()) + "s");
}

qova::base::Result<std::string> run_agent_browser_with_password(const Host& host, const std::vector<std::string>& args,
                                                                std::string_view password,
                                                                const rt::CancelToken& token) {
  auto cmd = QOVA_TRY(tool_command(host, args));
  cmd.stdin_mode = os::Stdio::pipe;
  auto child = os::Child::spawn(cmd);
  if (!child) return fail("Failed to run agent-browser: " + child.error().message);
  // The child keeps reading while we write, so a full pipe only waits;
  // the save's own limit bounds that wait too.
  if (auto w = child->write_stdin(password, token, rt::deadline_after(host.save_limit)); !w) {
    // The child is already running, so a failed write has to end it here: first its group, then
    // the child itself, then a wait that collects it. The caller gets the write error.
    child->signal_group(9);
    (void)child->kill();
    (void)child->wait();
    return fail("Failed to write password to agent-browser: " + w.error().message);
  }
  // Closing the pipe marks the end of the password; a child reading to the end of input would
  // otherwise wait until the deadline.
  child->close_stdin();
  // The wait gets a deadline of its own. With a limit of 10 s, a write of 6 s followed by a run of
  // 7 s still succeeds.
  return outcome(*child, token, rt::deadline_after(host.save_limit),
                 "agent-browser auth command timed out after " + std::to_string(host.save_limit.count()) + "s");
}

// The list ends in --password-stdin, so it belongs with run_agent_browser_with_password, which
// supplies that input.
std::vector<std::string> vault_save_args(const std::string& name, const std::string& url, const std::string& username) {
  return {"auth", "save", name, "--url", url, "--username", username, "--password-stdin"};
}

}  // namespace qova_desktop_app_lib::browser
