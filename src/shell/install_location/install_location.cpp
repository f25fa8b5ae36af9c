/*
 * Works out the bundle folder of the running executable and gathers facts about the place it sits
 * in. get_install_location reads the executable link and HOME and passes them to locate, which
 * derives the bundle path, fills in the facts that follow from the path alone and then lets the
 * host's probe add those that need system calls. Host and ProbeOptions let a caller replace the
 * file system, the mount table and the attribute name. When no usable path is found,
 * fallback_location supplies the record.
 */
#include "src/shell/install_location/install_location.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/base/utf8.h"
#include "platform/os/mountinfo.h"

namespace qova_desktop_app_lib::install_location {
namespace {

namespace fs = std::filesystem;

// File names on Linux are plain bytes and need not be UTF-8, so they are made valid before they
// enter JSON.
std::string text_of(const fs::path& p) { return qova::base::to_valid_utf8(p.native()); }

bool ends_with_contents_macos(const fs::path& folder) {
  auto name = folder.filename();
  auto above = folder.parent_path().filename();
  return name == "MacOS" && above == "Contents";
}

bool has_component(const fs::path& p, std::string_view name) {
  for (const auto& part : p)
    if (part != p.root_path() && part.native() == name) return true;
  return false;
}

// Compares whole components: "/Volumes/Disk/a" matches, "/VolumesOld/a" and a relative path don't.
bool starts_with_volumes(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || it->native() != "/") return false;
  ++it;
  return it != p.end() && it->native() == "Volumes";
}

}  // namespace

commands::Json InstallLocation::to_json() const {
  commands::Json j = commands::Json::object();
  j["path"] = path;
  j["read_only"] = read_only;
  j["parent_writable"] = parent_writable;
  j["translocated"] = translocated;
  j["on_mounted_volume"] = on_mounted_volume;
  j["quarantined"] = quarantined;
  j["mount_point"] = mount_point;
  j["fs_type"] = fs_type;
  return j;
}

InstallLocation fallback_location() {
  InstallLocation r;
  r.parent_writable = true;
  return r;
}

std::optional<fs::path> bundle_path_for(const fs::path& exe) {
  auto folder = exe.parent_path();
  if (folder.empty()) return std::nullopt;
  // "/opt/Qova.app/Contents/MacOS" gives "/opt/Qova.app"; any other folder, such as "/usr/bin", is
  // the result itself.
  if (ends_with_contents_macos(folder)) return folder.parent_path().parent_path();
  return folder;
}

std::string display_path(const std::string& path, const std::optional<std::string>& home) {
  if (!home || home->empty()) return path;
  if (path == *home) return "~";
  // The slash test stops a home of "/home/al" from shortening "/home/alice/x".
  if (path.size() > home->size() && path.compare(0, home->size(), *home) == 0 && path[home->size()] == '/')
    return "~" + path.substr(home->size());
  return path;
}

void probe(const fs::path& bundle, InstallLocation& record, const ProbeOptions& options) {
  const std::string& native = bundle.native();
  // The system calls would stop at the NUL and examine a different, shorter path.
  if (native.find('\0') != std::string::npos) return;
  const char* c = native.c_str();

  struct statvfs sv {};
  if (::statvfs(c, &sv) == 0) {
    record.read_only = (sv.f_flag & ST_RDONLY) != 0;
    std::string text = options.mountinfo_text;
    if (text.empty()) text = qova::os::read_own_mountinfo().value_or(std::string());
    auto mounts = qova::os::parse_mountinfo(text);
    std::error_code ec;
    // The mount table lists resolved paths, so links in the bundle path are resolved before the
    // lookup; if that fails, the path is used as given.
    auto canonical = fs::weakly_canonical(bundle, ec);
    if (ec) canonical = bundle;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dev;
    struct stat st {};
    if (::stat(c, &st) == 0) dev = std::make_pair(major(st.st_dev), minor(st.st_dev));
    if (const auto* m = qova::os::mount_for(mounts, canonical.native(), dev)) {
      record.mount_point = qova::base::to_valid_utf8(m->mount_point);
      record.fs_type = qova::base::to_valid_utf8(m->fs_type);
      record.read_only = record.read_only || m->read_only();
    }
  }

  auto parent = bundle.parent_path();
  // The root is its own parent and a bare name has none; in both cases the caller's value stays.
  if (!parent.empty() && parent != bundle) record.parent_writable = ::access(parent.c_str(), W_OK) == 0;

  // A null buffer of size 0 asks only for the value's length, so 0, an empty attribute, still
  // counts as present.
  record.quarantined = ::getxattr(c, options.quarantine_attribute.c_str(), nullptr, 0) >= 0;
}

Host system_host() {
  Host h;
  h.exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  h.probe = [](const fs::path& p, InstallLocation& r) { probe(p, r); };
  return h;
}

InstallLocation locate(const std::optional<fs::path>& exe, const std::optional<std::string>& home, const Host& host) {
  if (!exe) return fallback_location();
  auto bundle = bundle_path_for(*exe);
  if (!bundle) return fallback_location();
  if (ends_with_contents_macos(exe->parent_path()) && !host.exists(*bundle)) return fallback_location();

  InstallLocation r;
  r.translocated = has_component(*bundle, "AppTranslocation");
  r.on_mounted_volume = starts_with_volumes(*bundle);
  r.path = display_path(text_of(*bundle), home);
  // Gets the raw bundle path, because r.path may already be shortened with "~" and no longer name
  // a file.
  host.probe(*bundle, r);
  return r;
}

InstallLocation get_install_location() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> exe_path;
  if (!ec && !exe.empty()) exe_path = exe;
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  return locate(exe_path, home, system_host());
}

void register_commands(commands::Table& table) {
  table.add({.name = "get_install_location",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call&) -> commands::Answer { return get_install_location().to_json(); }});
}

}  // namespace qova_desktop_app_lib::install_location
