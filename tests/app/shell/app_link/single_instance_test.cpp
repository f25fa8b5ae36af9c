// Single-instance forwarding over a private session bus (scripts/with-services
// provides one). Skipped without DBUS_SESSION_BUS_ADDRESS.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/shell/app_link/deep_links.h"
#include "support/pump_until.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::app_link {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes on one bus apart, and the counter keeps tests within a
// process apart: process 4242 gets names ending in test4242_1, then test4242_2.
std::string unique_name() {
  static int n = 0;
  return "com.tessiro.desktop.test" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// The owner's calls are dispatched in the default main context.
using qova::testing::pump_until;

// The test process plays the owner, and later launches are claims made with the same bus name and
// address. The owner answers only while its main context is pumped, so tests pump wherever they
// wait for a batch.
struct SingleInstanceTest : ::testing::Test {
  std::string address;
  void SetUp() override {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset. Skipping in SetUp also keeps the test body from running.
    if (!a || !*a) GTEST_SKIP() << "no session bus (run under scripts/with-services)";
    address = a;
  }
  SingleInstanceOptions options(const std::string& name) {
    SingleInstanceOptions o;
    o.bus_name = name;
    o.bus_address = address;
    o.forward_timeout = 5s;
    return o;
  }
  // A second launch, on its own thread while this one runs the owner.
  qova::base::Result<Claim> second_launch(const SingleInstanceOptions& o, std::vector<std::string> links) {
    // Optional, because the result has no value until the thread assigns one.
    std::optional<qova::base::Result<Claim>> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = claim_single_instance(o, links);
      done = true;
    });
    // The claim waits on its thread for an answer that this thread must dispatch, so joining
    // straight away would leave the call unanswered. This is an EXPECT because the thread must be
    // joined even when the wait fails.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    // Joining comes before the result is read, so the thread has finished with both locals it
    // captured by reference.
    t.join();
    return std::move(*result);
  }
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsLinksToTheOwner) {
  auto name = unique_name();
  auto first = claim_single_instance(options(name), {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->role, Role::Primary);
  std::vector<std::vector<std::string>> batches;
  first->instance->set_handler([&](std::vector<std::string> links) { batches.push_back(std::move(links)); });

  auto second = second_launch(options(name), {"qova://app/agent-1/notes?tab=2", "qova://auth?token=x"});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->role, Role::Forwarded);
  // A forwarded launch owns nothing, so it has no instance to set a handler on.
  EXPECT_EQ(second->instance, nullptr);
  // A launch without links still reaches the owner, as an empty batch. That is why two batches are
  // awaited below, the second of them empty.
  auto bare = second_launch(options(name), {});
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->role, Role::Forwarded);

  ASSERT_TRUE(pump_until([&] { return batches.size() == 2; }));
  EXPECT_EQ(batches[0], (std::vector<std::string>{"qova://app/agent-1/notes?tab=2", "qova://auth?token=x"}));
  EXPECT_TRUE(batches[1].empty());
}

TEST_F(SingleInstanceTest, LinksThatAreNotUtf8AreNotHandedOver) {
  auto name = unique_name();
  auto first = claim_single_instance(options(name), {});
  ASSERT_TRUE(first) << first.error().message;
  std::vector<std::vector<std::string>> batches;
  first->instance->set_handler([&](std::vector<std::string> links) { batches.push_back(std::move(links)); });
  auto links = links_in_arguments({"app", "qova://app/good1", "qova://auth?token=\xff", "qova://app/good2"});
  auto second = second_launch(options(name), links);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->role, Role::Forwarded);
  ASSERT_TRUE(pump_until([&] { return batches.size() == 1; }));
  EXPECT_EQ(batches[0], (std::vector<std::string>{"qova://app/good1", "qova://app/good2"}));
  // Nor are they repaired when given to the claim directly.
  ASSERT_TRUE(second_launch(options(name), {"qova://app/\xc3", "qova://app/ok"}));
  ASSERT_TRUE(pump_until([&] { return batches.size() == 2; }));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"qova://app/ok"}));
}

TEST_F(SingleInstanceTest, BatchesBeforeTheHandlerWaitForIt) {
  auto name = unique_name();
  auto first = claim_single_instance(options(name), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second_launch(options(name), {"qova://app/early"}));
  pump_until([] { return false; }, 100ms);  // the loop runs a while: the batch arrives with no handler to see it
  std::vector<std::vector<std::string>> batches;
  first->instance->set_handler([&](std::vector<std::string> links) { batches.push_back(std::move(links)); });
  // No pumping happens between set_handler and this check, so the held batch must be handed over
  // within set_handler itself.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"qova://app/early"});
}

TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheOwnerIsGone) {
  auto name = unique_name();
  {
    // The inner scope destroys the claim, which gives up the name. The later claim would otherwise
    // find an owner and not become Primary.
    auto first = claim_single_instance(options(name), {});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->role, Role::Primary);
  }
  auto again = claim_single_instance(options(name), {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->role, Role::Primary);
}

TEST_F(SingleInstanceTest, UnreachableBusAndBadNamesAreReported) {
  auto o = options(unique_name());
  o.bus_address = "unix:path=/nonexistent/qova-bus";
  auto r = claim_single_instance(o, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kNoBusCode);
  EXPECT_TRUE(r.error().message.ends_with(".")) << r.error().message;
  // One name for each way of being invalid: empty, a single element, the leading colon kept for
  // unique connection names, and an empty element between dots. They report the same code as an
  // unreachable bus.
  for (const char* bad : {"", "nodots", ":1.5", "a..b"}) {
    auto b = claim_single_instance(options(bad), {});
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().code, kNoBusCode);
  }
}

// A bus that lets every user connect, so that a caller of another user can
// be tried; the owner must refuse it.
TEST_F(SingleInstanceTest, CallersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  // The checks are chained, so one missing tool makes the whole command fail and the test is
  // skipped.
  if (std::system(
          "command -v setpriv >/dev/null && command -v gdbus >/dev/null && command -v dbus-daemon >/dev/null") != 0)
    GTEST_SKIP() << "setpriv, gdbus or dbus-daemon missing";
  auto dir = std::filesystem::temp_directory_path() / ("qova-bus-" + std::to_string(::getpid()));
  // The mode set next lets the other user pass through the directory to the socket whatever the
  // umask was.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto socket = dir / "bus";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the daemon is started to read it. The policy lets every user connect, send and own
  // names, so a refusal must come from the owner and not from the bus.
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
         "<busconfig><type>session</type><listen>unix:path="
      << socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  // The child becomes the daemon. If that fails it leaves through _exit, so it neither goes on
  // with the test nor runs the parent's exit handlers.
  pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + (dir / "bus.conf").string()).c_str(), "--nofork",
             "--nopidfile", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The daemon creates the socket in its own time. It must exist before its mode can be opened to
  // the other user and before the owner connects.
  ASSERT_TRUE(qova::testing::wait_until([&] { return std::filesystem::exists(socket); }));
  ::chmod(socket.c_str(), 0777);

  auto o = options(unique_name());
  o.bus_address = "unix:path=" + socket.string();
  auto first = claim_single_instance(o, {});
  ASSERT_TRUE(first) << first.error().message;
  std::vector<std::vector<std::string>> batches;
  first->instance->set_handler([&](std::vector<std::string> links) { batches.push_back(std::move(links)); });

  // The object path is the bus name with slashes for dots: com.tessiro.desktop.test42_1 becomes
  // /com/tessiro/desktop/test42_1.
  std::string path = "/" + o.bus_name;
  for (auto& c : path)
    if (c == '.') c = '/';
  // The redirection is outside setpriv, so the shell opens the output file as root before the user
  // changes. Error output goes there too, for the check on the refusal's text.
  std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups gdbus call --address '" + o.bus_address +
                    "' --dest " + o.bus_name + " --object-path " + path + " --method " + o.bus_name +
                    ".DeepLinks.Open \"['qova://app/foreign']\" >" + (dir / "out").string() + " 2>&1";
  // -1 marks a command still running. It runs on another thread because this one has to dispatch
  // the owner's side of the call.
  std::atomic<int> status{-1};
  std::thread t([&] { status = std::system(cmd.c_str()); });
  pump_until([&] { return status.load() != -1; });
  t.join();
  pump_until([] { return false; }, 100ms);  // a while in which no batch may come
  std::ifstream in(dir / "out");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(status.load(), 0);
  // A failed exit alone could also mean that the bus or the object was not reached; the text shows
  // that the owner itself refused.
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied: Only the same user"), std::string::npos) << out;
  EXPECT_TRUE(batches.empty());

  // The same call as the owning user goes through.
  std::string own = "gdbus call --address '" + o.bus_address + "' --dest " + o.bus_name + " --object-path " + path +
                    " --method " + o.bus_name + ".DeepLinks.Open \"['qova://app/own']\" >/dev/null 2>&1";
  // Reset before the thread starts; the status left from the first call would end the wait at
  // once.
  status = -1;
  std::thread t2([&] { status = std::system(own.c_str()); });
  pump_until([&] { return status.load() != -1; });
  t2.join();
  EXPECT_EQ(status.load(), 0);
  ASSERT_TRUE(pump_until([&] { return batches.size() == 1; }));
  EXPECT_EQ(batches[0], std::vector<std::string>{"qova://app/own"});

  // Assigning an empty claim destroys the owner while its bus is still running. Only then is the
  // daemon stopped and reaped, and its directory removed last.
  first = qova::base::Result<Claim>(Claim{});
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qova_desktop_app_lib::app_link
