/*
 * Runs a private PulseAudio daemon for a test, with its socket, logs and tone files in one
 * temporary folder. start() builds the command line and keeps it, so that restart() can launch the
 * same daemon at the same address after a kill. Commands and players run as separate pactl and
 * pacat processes that are pointed at that socket. The destructor ends the players before the
 * daemon and then removes the folder. tone_power() stands apart and measures how strongly one
 * frequency is present in recorded samples.
 */
#include "peers/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "support/wait_until.h"

extern char** environ;

namespace qova_test {
namespace {

// argv/envp kept alive for posix_spawn.
struct Argv {
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  // The pointers lead into items, so they hold only while this object lives and items is left
  // unchanged.
  char** get() {
    ptrs.clear();
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

// Copies the test's environment without the variables that lead to another daemon, then adds the
// folder's own two. Removing the old entries first avoids duplicate names.
Argv environment_with(const std::filesystem::path& dir) {
  Argv env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // A daemon that finds another on the session bus or the display
    // would leave; each test's daemon keeps to its own folder.
    if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("PULSE_SERVER=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY="))
      continue;
    env.items.emplace_back(v);
  }
  env.items.push_back("XDG_RUNTIME_DIR=" + dir.string());
  env.items.push_back("HOME=" + dir.string());
  return env;
}

pid_t spawn(const std::string& program, Argv& argv, Argv& env, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    // Appending keeps the output of earlier runs, so a restarted daemon adds to the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.get(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code directly, and callers see any failure as -1.
  return rc == 0 ? pid : -1;
}

// Connects instead of looking for the file, because a killed daemon leaves a socket file behind
// that nobody listens on.
bool socket_accepts(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

void stop_child(pid_t pid) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach, so an
  // unset pid must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (qova::testing::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(5),
                                std::chrono::milliseconds(50)))
    return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// This is the Goertzel recurrence, which yields one frequency without a full transform. For 1000
// Hz at a rate of 16000, coeff is 2·cos(π/8), about 1.848. Dividing by n² makes the result
// independent of length: a sine of amplitude 0.5 over whole periods gives 0.5²/4 = 0.0625.
double tone_power(const std::vector<float>& samples, double hz, double rate) {
  if (samples.empty()) return 0.0;
  double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  double n = static_cast<double>(samples.size());
  return power / (n * n);
}

std::unique_ptr<PulseDaemon> PulseDaemon::start(const std::vector<std::string>& modules) {
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  char tmpl[] = "/tmp/qova-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) return nullptr;
  // Set before anything else can fail, so that the destructor removes the folder when start()
  // gives up.
  d->dir_ = tmpl;
  auto socket = d->dir_ / "native";
  d->server_ = "unix:" + socket.string();
  Argv argv;
  // "-n" skips the default script, so only the modules named here are loaded. The idle time of -1
  // keeps the daemon running without clients, and anonymous access spares them a cookie.
  argv.items = {"pulseaudio",
                "-n",
                "--daemonize=no",
                "--exit-idle-time=-1",
                "--use-pid-file=no",
                "--log-target=stderr",
                "--realtime=no",
                "--high-priority=no",
                "-L",
                "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"};
  for (auto& m : modules) {
    argv.items.push_back("-L");
    argv.items.push_back(m);
  }
  d->args_ = argv.items;
  if (!d->launch()) return nullptr;
  return d;
}

bool PulseDaemon::launch() {
  Argv argv;
  argv.items = args_;
  auto env = environment_with(dir_);
  pid_ = spawn("/usr/bin/pulseaudio", argv, env, (dir_ / "pulse.log").string());
  if (pid_ < 0) return false;
  // Until it takes connections, or has ended.
  bool accepts = false;
  qova::testing::wait_until(
      [&] {
        accepts = socket_accepts(dir_ / "native");
        // Reaps a daemon that ended early and forgets its pid, which ends the wait at once and
        // keeps later calls from signalling a reused number.
        if (!accepts && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return accepts || pid_ < 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  return accepts;
}

void PulseDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The child has been reaped, so a second kill() or the destructor finds nothing to do.
  pid_ = -1;
}

bool PulseDaemon::restart() {
  kill();
  // A socket left by the killed daemon is its own to replace; the old
  // players have ended with their connection.
  return launch();
}

PulseDaemon::~PulseDaemon() {
  // Detached players are not children of this process and cannot be waited for, so they only get
  // the signal.
  for (pid_t p : detached_) ::kill(p, SIGTERM);
  for (pid_t p : players_) stop_child(p);
  stop_child(pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PulseDaemon::pactl(const std::vector<std::string>& args) const {
  Argv argv;
  argv.items = {"pactl", "--server=" + server_};
  argv.items.insert(argv.items.end(), args.begin(), args.end());
  auto env = environment_with(dir_);
  pid_t pid = spawn("/usr/bin/pactl", argv, env, (dir_ / "pactl.log").string());
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A pactl ended by a signal counts as failed, as does any exit code but 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PulseDaemon::play_tone(double hz, const std::string& sink, bool detached) {
  auto file = dir_ / ("tone-" + std::to_string(static_cast<int>(hz)) + ".raw");
  {
    std::ofstream out(file, std::ios::binary);
    // Writes 60 seconds of mono sound, 960,000 samples of two bytes, at about half of full scale.
    // At 1000 Hz, sample 4 is the first peak, 16000.
    for (int i = 0; i < 16000 * 60; ++i) {
      auto v = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * hz * i / 16000.0)));
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  Argv argv;
  argv.items = {"pacat",        "--server=" + server_, "--playback",       "--raw",      "--format=s16le",
                "--rate=16000", "--channels=1",        "--device=" + sink, file.string()};
  auto env = environment_with(dir_);
  std::string log = (dir_ / "pacat.log").string();
  if (!detached) {
    pid_t pid = spawn("/usr/bin/pacat", argv, env, log);
    if (pid < 0) return false;
    players_.push_back(pid);
    return true;
  }
  // The intermediate child starts the player and exits, leaving the
  // player to be adopted elsewhere. The player waits until it has been
  // adopted before it becomes pacat: a sink input made while the
  // intermediate child still lived would belong to a descendant of ours.
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // Both arrays are built before the fork, so the child needs no allocation before execve().
  char** args = argv.get();
  char** envp = env.get();
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    // Taken before the second fork, so the player sees the change of parent even if the middle
    // process has already gone.
    const pid_t self = ::getpid();
    pid_t player = ::fork();
    if (player == 0) {
      ::close(fds[1]);
      // Until the middle one has gone and this one is not its child.
      qova::testing::wait_until([&] { return ::getppid() != self; }, std::chrono::seconds(30),
                                std::chrono::milliseconds(1));
      ::execve("/usr/bin/pacat", args, envp);
      ::_exit(127);
    }
    (void)!::write(fds[1], &player, sizeof(player));
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t player = -1;
  // The read gives no full pid if the middle process ends without writing, and a failed inner fork
  // sends -1; both count as failure.
  bool ok = ::read(fds[0], &player, sizeof(player)) == sizeof(player) && player > 0;
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  if (ok) detached_.push_back(player);
  return ok;
}

}  // namespace qova_test
