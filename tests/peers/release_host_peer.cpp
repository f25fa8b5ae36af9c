/*
 * Answers HTTPS GETs on a loopback port from a table of canned routes, and makes the key pairs,
 * signatures and app archives that tests publish there. The constructor obtains a certificate,
 * binds the port and starts the listener thread; from then on handler threads and the test's own
 * calls meet in one mutex-guarded state. Each request is logged first, then answered from a
 * private copy of its route. The free functions at the end run minisign and tar as child processes
 * and throw when one fails.
 */
#include "peers/release_host_peer.h"

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "peers/peer_server.h"
#include "platform/base/base64.h"
#include "support/read_file.h"
#include "support/wait_until.h"

extern char** environ;

namespace qova::peers {

// `mu` guards `routes` and `served`; `stopping` is atomic because a hanging handler polls it
// without the lock.
struct ReleaseHostPeer::Impl {
  std::vector<std::string> names;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::string, ReleaseRoute> routes;
  std::vector<ServedRequest> served;

  void serve(const httplib::Request& req, httplib::Response& res) {
    ReleaseRoute r;
    {
      std::lock_guard g(mu);
      auto host = req.get_header_value("Host");
      if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
      // Logged before the lookup, so requests that end in 404 show up in requests() and count()
      // too.
      served.push_back({host, req.path, req.get_header_value("Accept"), req.get_header_value("Authorization")});
      auto it = routes.find(req.path);
      if (it == routes.end()) {
        res.status = 404;
        return;
      }
      // A copy, so the pauses and the hang below run without the lock, and set() or remove() can
      // change the table meanwhile.
      r = it->second;
    }
    if (r.hang) {
      // Never answers: holds the request until the peer stops.
      qova::testing::wait_until([&] { return stopping.load(); }, std::chrono::minutes(10),
                                std::chrono::milliseconds(20));
      return;
    }
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    // An empty body ends here: neither `chunks` nor `announce_length` has an effect on it.
    if (r.body.empty()) {
      res.set_content("", "application/octet-stream");
      return;
    }
    // The sizes must add up to the body's size, because the writer takes them as they are.
    auto chunks = r.chunks.empty() ? std::vector<std::size_t>{r.body.size()} : r.chunks;
    // httplib calls the writer after serve() has returned and `r` is gone, so the body is shared
    // with the lambda.
    auto body = std::make_shared<std::string>(r.body);
    auto writer = [body, chunks](std::size_t offset, httplib::DataSink& sink) {
      std::size_t at = 0;
      for (auto c : chunks) {
        // Pieces that start before `offset` were sent by an earlier call. With chunks {3, 4} and
        // offset 0, bytes 0-2 go out at once and bytes 3-6 after 60 ms.
        if (at >= offset) {
          if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));  // chunks that come apart
          sink.write(body->data() + at, c);
        }
        at += c;
      }
      return true;
    };
    if (r.announce_length) {
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [writer](std::size_t offset, std::size_t, httplib::DataSink& sink) { return writer(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [writer](std::size_t offset, httplib::DataSink& sink) {
                                         writer(offset, sink);
                                         // Ends the chunked stream; without it httplib would keep
                                         // asking for more data.
                                         sink.done();
                                         return true;
                                       });
    }
  }
};

ReleaseHostPeer::ReleaseHostPeer(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  impl_->names = std::move(names);
  // The certificate must cover each mapped name, or the client's host name check would fail.
  std::vector<std::string> cert_names = {"127.0.0.1"};
  cert_names.insert(cert_names.end(), impl_->names.begin(), impl_->names.end());
  auto files = TestCa::shared().issue(cert_names);
  if (!files) throw std::runtime_error(files.error().message);
  impl_->server = std::make_unique<httplib::SSLServer>(files->first.c_str(), files->second.c_str());
  impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
  // Binding before the thread starts makes the port known to client() as soon as the constructor
  // returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  qova::testing::wait_until([&] { return impl_->server->is_running(); });
}

ReleaseHostPeer::~ReleaseHostPeer() {
  // Must come before the join: a hanging handler leaves its wait only on this flag, and the
  // listener thread ends only after its handlers.
  impl_->stopping = true;
  impl_->server->stop();
  impl_->thread.join();
}

void ReleaseHostPeer::set(const std::string& path, ReleaseRoute route) {
  std::lock_guard g(impl_->mu);
  impl_->routes[path] = std::move(route);
}

void ReleaseHostPeer::remove(const std::string& path) {
  std::lock_guard g(impl_->mu);
  impl_->routes.erase(path);
}

// Carries no port, so it reaches this peer only through the host map of client(), which sends port
// 443 of each name to the bound port.
std::string ReleaseHostPeer::url(const std::string& path) const { return "https://" + impl_->names.front() + path; }

net::ClientOptions ReleaseHostPeer::client() const {
  net::ClientOptions o;
  o.ca_file = TestCa::shared().ca_file;
  for (const auto& name : impl_->names)
    o.host_map.push_back({name, 443, "127.0.0.1", static_cast<std::uint16_t>(impl_->port)});
  o.use_endpoint_network = false;
  return o;
}

std::vector<ServedRequest> ReleaseHostPeer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->served;
}

std::size_t ReleaseHostPeer::count(const std::string& path) const {
  std::lock_guard g(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->served) n += r.path == path;
  return n;
}

std::vector<std::string> ReleaseHostPeer::accept_headers() const {
  std::lock_guard g(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->served) out.push_back(r.accept);
  return out;
}

namespace {

// Runs a tool without a shell; its exit status, or -1.
int run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number itself instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  // A tool killed by a signal gives -1, so callers need only compare with 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using qova::testing::read_file;

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  auto pub = dir / (name + ".pub");
  auto sec = dir / (name + ".sec");
  // -W leaves the secret key without a password, so signing later never stops at a prompt.
  if (run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  MinisignKey k{read_file(pub), sec.string(), ""};
  k.setting = base::base64_encode(k.pub_file);
  return k;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  // Separate suffixes let both signatures of one file coexist: a.tar.gz gets a.tar.gz.minisig and
  // a.tar.gz.legacy.minisig.
  std::filesystem::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> args = {"minisign",    "-S", "-s",         key.sec_path, "-m",
                                   file.string(), "-x", sig.string(), "-t",         trusted_comment};
  if (legacy) args.push_back("-l");
  if (run_tool(args) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>com.tessiro.desktop</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

std::string make_app_package(const std::filesystem::path& dir, const std::optional<std::string>& version) {
  namespace fs = std::filesystem;
  auto src = dir / "src";
  // Starts from an empty tree, so an Info.plist from an earlier call cannot slip into a package
  // made without a version.
  fs::remove_all(src);
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before tar
    // reads it.
    std::ofstream(p, std::ios::binary) << text;
  };
  write(src / "Qova.app/Contents/MacOS/qova-desktop-app", "#!/bin/sh\necho new\n");
  fs::permissions(src / "Qova.app/Contents/MacOS/qova-desktop-app", fs::perms(0755));
  write(src / "Qova.app/Contents/Resources/bridge/with space.mjs", "new bridge");
  // The target is relative to the link's own folder, and that folder exists only because the
  // bridge file was written first.
  fs::create_symlink("bridge/with space.mjs", src / "Qova.app/Contents/Resources/current.mjs");
  if (version) write(src / "Qova.app/Contents/Info.plist", info_plist(*version));
  // -C makes the archive's paths begin at Qova.app instead of at `dir`.
  if (run_tool({"tar", "czf", (dir / "Qova.app.tar.gz").string(), "-C", src.string(), "Qova.app"}) != 0)
    throw std::runtime_error("tar failed");
  return read_file(dir / "Qova.app.tar.gz");
}

}  // namespace qova::peers
