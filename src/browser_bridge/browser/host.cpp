#include "src/browser_bridge/browser/host.h"

#include <mutex>

namespace qova_desktop_app_lib::browser {
namespace {

std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
Host& stored() {
  static Host h;
  return h;
}

// Contents/Resources of the bundle that holds the running executable
// (…/Contents/MacOS/<exe>).
qova::base::Result<std::filesystem::path> bundle_resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return qova::base::fail("The executable's own path is unknown: " + ec.message());
  const auto macos = exe.parent_path();
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents")
    return qova::base::fail("The executable does not run from an application bundle.");
  return macos.parent_path() / "Resources";
}

}  // namespace

void set_host(Host host) {
  std::lock_guard lock(host_mutex());
  stored() = std::move(host);
}

Host host() {
  Host h;
  {
    std::lock_guard lock(host_mutex());
    h = stored();
  }
  if (!h.data_dir) h.data_dir = [] { return qova::base::data_dir(); };
  if (!h.resource_dir) h.resource_dir = bundle_resource_dir;
  if (!h.env) h.env = qova::base::process_env();
  if (!h.emit) h.emit = [](std::string_view, const Json&) {};
  return h;
}

}  // namespace qova_desktop_app_lib::browser
