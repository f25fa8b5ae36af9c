/*
 * Works out where the bridge's programs, scripts and folders are, and prepares the environment of
 * its child commands. Locations derive from the host's data and resource folders; a bundled or
 * installed file is preferred, with a bare program name or a compiled-in path as the fallback. The
 * two functions that mark a child command both go through prepared_agent_browser_socket_dir first,
 * so the folder they name exists before the child starts.
 */
#include "src/browser_bridge/browser/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/utf8.h"

#ifndef QOVA_BRIDGE_SCRIPT_FALLBACK
// A build may define its own path; this default is relative and so depends on the working
// directory.
#define QOVA_BRIDGE_SCRIPT_FALLBACK "bridge/browser-device-bridge.mjs"
#endif

namespace qova_desktop_app_lib::browser {
namespace {

// The error_code form does not throw for file system errors, and a path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string text_of(const fs::path& p) { return qova::base::to_valid_utf8(p.native()); }

Result<fs::path> data_dir(const Host& host) {
  auto d = host.data_dir();
  if (!d) return qova::base::fail("no app data dir: " + d.error().message);
  return *d;
}

// An unknown resource folder and a missing file give the same empty result, so callers need a
// single fallback for both.
std::optional<fs::path> resource(const Host& host, const char* relative) {
  auto dir = host.resource_dir();
  if (!dir) return std::nullopt;
  auto p = *dir / relative;
  if (!present(p)) return std::nullopt;
  return p;
}

std::optional<std::string> home(const Host& host) {
  auto h = host.env("HOME");
  // An empty HOME counts as unset, because joining onto it would give paths relative to the
  // working directory.
  if (!h || h->empty()) return std::nullopt;
  return h;
}

}  // namespace

std::optional<fs::path> node_runtime_dir(const Host& host) { return resource(host, "node-runtime"); }

std::optional<fs::path> bundled_node_exe(const Host& host) {
  auto dir = node_runtime_dir(host);
  // A runtime folder without a node file in it counts as no bundled runtime.
  if (!dir || !present(*dir / "node")) return std::nullopt;
  return *dir / "node";
}

qova::os::ChildCommand npm_command(const Host& host) {
  auto node = bundled_node_exe(host);
  if (node) {
    // The folder is dereferenced without a test because bundled_node_exe has just found node
    // inside it.
    auto entry = *node_runtime_dir(host) / "npm" / "bin" / "npm-cli.js";
    if (present(entry)) return qova::os::ChildCommand{node->string(), {entry.string()}};
  }
  return qova::os::ChildCommand{"npm"};
}

// Order matters, as a lookup takes the first match: the bundled runtime, two fixed folders, the
// nvm versions, ~/.local/bin, and last the PATH of the host's environment.
std::string enriched_path(const Host& host) {
  std::vector<std::string> parts;
  if (auto dir = node_runtime_dir(host)) parts.push_back(text_of(*dir));
  parts.emplace_back("/usr/local/bin");
  parts.emplace_back("/opt/homebrew/bin");
  if (auto h = home(host)) {
    const fs::path versions = fs::path(*h) / ".nvm" / "versions" / "node";
    std::vector<std::string> names;
    std::error_code ec;
    // A missing nvm folder sets ec and ends the loop at once, so it simply adds no entries.
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().native());
    // Directory order is unspecified, and sorting keeps the result the same from call to call.
    // Names compare as text, so v18.2.0 comes before v20.1.0.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) parts.push_back(text_of(versions / n / "bin"));
    parts.push_back(text_of(fs::path(*h) / ".local" / "bin"));
  }
  // An empty PATH is skipped because an empty entry stands for the current directory. One that is
  // not valid UTF-8 is left out whole.
  if (auto own = host.env("PATH"); own && !own->empty() && qova::base::is_valid_utf8(*own)) parts.push_back(*own);
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += ':';
    joined += p;
  }
  return joined;
}

Result<fs::path> bridge_node_dir(const Host& host) { return QOVA_TRY(data_dir(host)) / "bridge-node"; }

Result<fs::path> agent_browser_socket_dir(const Host& host) { return QOVA_TRY(data_dir(host)) / "agent-browser-run"; }

Result<fs::path> agent_browser_daemon_dir(const Host& host) {
  return QOVA_TRY(bridge_node_dir(host)) / "node_modules" / "agent-browser" / "bin";
}

fs::path agent_browser_bin(const Host& host) {
  if (auto d = bridge_node_dir(host)) {
    auto launcher = *d / "node_modules" / ".bin" / "agent-browser";
    if (present(launcher)) return launcher;
  }
  // The bare name leaves the search to the PATH given to the child.
  return "agent-browser";
}

fs::path bridge_script_path(const Host& host) {
  if (auto p = resource(host, "bridge/browser-device-bridge.mjs")) return *p;
  return QOVA_BRIDGE_SCRIPT_FALLBACK;
}

Result<fs::path> prepared_agent_browser_socket_dir(const Host& host) {
  auto dir = agent_browser_socket_dir(host);
  if (!dir) return dir;
  std::error_code ec;
  // Only the parents are made here. The last folder is left to mkdir, which gives it mode 0700
  // from the start instead of narrowing it afterwards.
  fs::create_directories(dir->parent_path(), ec);
  if (ec) return qova::base::fail("mkdir agent-browser socket dir: " + ec.message());
  if (::mkdir(dir->c_str(), 0700) != 0) {
    // errno is saved first, since later calls may overwrite it. An existing directory is accepted;
    // anything else under that name is reported as ENOTDIR, which tells more than "File exists".
    const int err = errno;
    if (err != EEXIST || !fs::is_directory(*dir, ec))
      return qova::base::fail(std::string("mkdir agent-browser socket dir: ") +
                              qova::base::errno_text(err == EEXIST ? ENOTDIR : err));
  }
  return dir;
}

Result<void> isolate_agent_browser(const Host& host, qova::os::ChildCommand& command) {
  auto dir = QOVA_TRY(prepared_agent_browser_socket_dir(host));
  command.set_env("QOVA_BROWSER_OWNER", std::string(kOwnerMarker));
  command.set_env("AGENT_BROWSER_SOCKET_DIR", dir.string());
  return {};
}

Result<void> configure_bridge_agent_browser(const Host& host, qova::os::ChildCommand& command) {
  auto dir = QOVA_TRY(prepared_agent_browser_socket_dir(host));
  // A child inherits the process's environment, so the two names that isolate_agent_browser sets
  // are removed explicitly and the bridge gets the same values under other names.
  command.remove_env("QOVA_BROWSER_OWNER");
  command.remove_env("AGENT_BROWSER_SOCKET_DIR");
  command.set_env("QOVA_AGENT_BROWSER_OWNER", std::string(kOwnerMarker));
  command.set_env("QOVA_AGENT_BROWSER_SOCKET_DIR", dir.string());
  return {};
}

std::string trim_whitespace(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // White space alone returns here, before the length is computed. For " ab\n" the first kept
  // index is 1 and the last is 2, giving a length of 2.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

namespace {
std::optional<std::string> version_member(const qova::base::ordered_json& doc) {
  // A document that is not an object, a missing member and a version that is not a string all
  // count as no version.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Read as npm itself reads it: of a key written twice, the last one counts.
std::optional<std::string> package_version(std::string_view package_json) {
  auto doc = qova::base::read_json(package_json, qova::base::kLenientJson);
  return doc ? version_member(*doc) : std::nullopt;
}

std::optional<std::string> installed_package_version(const fs::path& package_dir) {
  auto doc = qova::base::read_json_file(package_dir / "package.json", qova::base::kLenientJson);
  return doc ? version_member(*doc) : std::nullopt;
}

}  // namespace qova_desktop_app_lib::browser
