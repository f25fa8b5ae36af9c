// One-off tool runs and the vault, against a fake tool.
#include <thread>

#include "fixture.h"
#include "platform/os/proc_list.h"
#include "platform/rt/cancel.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::browser {
namespace {

using testing::BrowserFixture;
using testing::read_file;

using Tool = BrowserFixture;

// Whether `pid` is gone (or a zombie) within about ten seconds.
bool ends_within_ten_seconds(pid_t pid) {
  auto gone = [&] {
    auto r = qova::os::read_process(pid);
    if (!r) return true;
    // A killed process keeps its pid as a zombie until its parent collects it, so the state is
    // read as well. It follows the last ')', because the program name in parentheses may hold
    // spaces or brackets itself: "42 (sleep) Z 1" gives "Z".
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  return qova::testing::wait_until(gone);
}

TEST_F(Tool, VaultSavePassesItsArgumentsAndThePasswordOnlyOnStdin) {
  install_tool("cat > " + (log / "stdin").string() + "\n");
  // The line end inside and the space at the end show that the password reaches stdin byte for
  // byte, without trimming or an added newline.
  const std::string password = "p4ss\nword ";
  EXPECT_EQ(ok("browser_vault_save",
               Json{{"name", " work "}, {"url", "https://x.test"}, {"username", "ann"}, {"password", password}}),
            Json(nullptr));
  // The name is passed on with its spaces, though a name of nothing but spaces is refused below.
  // Comparing the full list also proves that the password is not among the arguments.
  EXPECT_EQ(read_file(log / "tool-args"),
            "auth\nsave\n work \n--url\nhttps://x.test\n--username\nann\n--password-stdin\n");
  EXPECT_EQ(read_file(log / "stdin"), password);
  EXPECT_EQ(read_file(log / "tool-env").find("p4ss"), std::string::npos);

  // Removed so that the file's absence after the refused calls shows that no tool was started.
  fs::remove(log / "tool-args");
  EXPECT_EQ(error("browser_vault_save", Json{{"name", "   "}, {"url", ""}, {"username", ""}, {"password", "x"}}),
            "A profile name is required.");
  EXPECT_EQ(error("browser_vault_delete", Json{{"name", ""}}), "A profile name is required.");
  EXPECT_FALSE(fs::exists(log / "tool-args")) << "no child for a blank name";
  EXPECT_EQ(ok("browser_vault_delete", Json{{"name", "work"}}), Json(nullptr));
  EXPECT_EQ(read_file(log / "tool-args"), "auth\ndelete\nwork\n");
}

TEST_F(Tool, OutputsAndFailuresBecomeTheCommandsResult) {
  // Any other first argument, or none, falls through the case and ends in success without output.
  install_tool(
      "case \"$1\" in\n"
      "  auth) printf '[{\"name\":\"w\"}]\\n' ;;\n"
      "  bad) printf 'a\\377b' ;;\n"
      "  fail) echo '  it broke  ' >&2; exit 2 ;;\n"
      "  die) kill -9 $$ ;;\n"
      "esac\n");
  EXPECT_EQ(ok("browser_vault_list"), Json("[{\"name\":\"w\"}]\n"));
  EXPECT_EQ(read_file(log / "tool-args"), "auth\nlist\n--json\n");
  // The lone byte 0xFF (octal 377) is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The
  // literal is split because a "b" right after \xBD would be read as part of the hex escape.
  EXPECT_EQ(ok("browser_run", Json{{"args", {"bad"}}}), Json("a\xEF\xBF\xBD"
                                                             "b"));
  EXPECT_EQ(error("browser_run", Json{{"args", {"fail"}}}), "agent-browser exited exit status: 2: it broke");
  // A run ended by a signal has no exit code, so the signal is named; with nothing on stderr the
  // text stops after the colon.
  EXPECT_EQ(error("browser_run", Json{{"args", {"die"}}}), "agent-browser exited signal: 9 (SIGKILL): ");
  EXPECT_EQ(ok("browser_run", Json{{"args", Json::array()}}), Json(""));
  // The shell's printf uses its format once even without arguments, hence a single empty line.
  EXPECT_EQ(read_file(log / "tool-args"), "\n") << "no argument at all";
  EXPECT_FALSE(call("browser_run", Json{{"args", "open"}})) << "refused before the body runs";

  fs::remove(tool());
  // PATH is cut down to the empty bin folder, so an agent-browser installed on the machine cannot
  // be found instead.
  env["PATH"] = bin.string();
  install_host();
  EXPECT_EQ(error("browser_run", Json{{"args", {"x"}}}), "Failed to run agent-browser: No such file or directory");
}

TEST_F(Tool, ATimeOutKillsTheToolsWholeProcessGroup) {
  // The tool leaves a grandchild that holds its output open.
  install_tool("sleep 1000 &\necho $! > " + (log / "grandchild").string() + "\nwait\n");
  install_host(std::chrono::seconds(1));
  EXPECT_EQ(error("browser_run", Json{{"args", {"open"}}}), "agent-browser command timed out after 1s");
  // The recorded pid is that of the sleep, not of the shell, so its end shows that the kill
  // reached the group and not just the tool itself.
  const pid_t grandchild = std::stoi(read_file(log / "grandchild"));
  EXPECT_TRUE(ends_within_ten_seconds(grandchild));
}

TEST_F(Tool, TheCallersCancelEndsARunAndItsWholeProcessGroupBeforeItsLimit) {
  install_tool("sleep 1000 &\necho $! > " + (log / "grandchild").string() + "\nwait\n");
  qova::rt::CancelToken page_gone;
  // Built by hand because the fixture's call() makes its own Call and offers no way to set a
  // cancel token.
  commands::Call c("browser_run", Json{{"args", {"open"}}}, "main", &states);
  c.set_cancel_token(page_gone);
  // The body blocks this thread, so the cancel comes from another one, after the pid file shows
  // that the tool is running. If that wait runs out, the cancel is sent all the same.
  std::thread page([&] {
    qova::testing::wait_until([&] { return fs::exists(log / "grandchild"); }, std::chrono::seconds(20));
    page_gone.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = table.find("browser_run")->body(c);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a joinable
  // thread would end the whole program.
  page.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.rfind("Failed to run agent-browser: ", 0), 0u) << answer.error().message;
  // The run limit is 120 s; the cancel, not the limit, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  ASSERT_TRUE(fs::exists(log / "grandchild"));
  const pid_t grandchild = std::stoi(read_file(log / "grandchild"));
  EXPECT_TRUE(ends_within_ten_seconds(grandchild));
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
