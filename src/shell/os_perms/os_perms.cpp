/*
 * Answers permission queries and opens the matching settings pane. Both commands turn a text key
 * into a Permission first, but treat an unknown key differently: the status query answers
 * "unknown", while opening a pane fails. Only full disk access is really probed, by calling stat()
 * on files under the home folder; no result is cached.
 */
#include "src/shell/os_perms/os_perms.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/shell/plugins/opener.h"

namespace qova_desktop_app_lib::os_perms {
namespace {

namespace fs = std::filesystem;
using qova::base::Result;

// Expects a conclusive probe: Inconclusive would come out as Denied, so full_disk_access() filters
// it out beforehand.
PermissionStatus from_probe(Probe p) {
  return p == Probe::Granted ? PermissionStatus::Granted : PermissionStatus::Denied;
}

}  // namespace

Result<Permission> permission_from_key(std::string_view key) {
  if (key == "accessibility") return Permission::Accessibility;
  if (key == "screen_recording") return Permission::ScreenRecording;
  if (key == "full_disk_access") return Permission::FullDiskAccess;
  return qova::base::fail("unknown permission key: " + std::string(key));
}

std::string_view settings_url(Permission permission) {
  switch (permission) {
    case Permission::Accessibility:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case Permission::ScreenRecording:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case Permission::FullDiskAccess: return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return {};
}

std::string_view to_string(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::NotApplicable: return "not_applicable";
    case PermissionStatus::Unknown: return "unknown";
  }
  return "unknown";
}

Probe probe_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Probe::Granted;
  // errno must be read before any other call can overwrite it. A refusal shows that access is
  // blocked, whereas a missing file says nothing about the permission.
  if (errno == EPERM || errno == EACCES) return Probe::Denied;
  return Probe::Inconclusive;
}

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r() also returns 0 when the user has no entry, leaving `found` null, so both are
  // checked. pw_dir points into `buf`, so the path is copied out before the buffer goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

PermissionStatus full_disk_access(const std::optional<fs::path>& home) {
  if (!home) return PermissionStatus::Unknown;
  for (const char* rel : {"Library/Application Support/com.apple.TCC/TCC.db", "Library/Mail"}) {
    auto p = probe_path(*home / rel);
    // The first conclusive answer wins: if TCC.db is refused, Library/Mail is not tried. If TCC.db
    // is missing, Library/Mail decides.
    if (p != Probe::Inconclusive) return from_probe(p);
  }
  return PermissionStatus::Unknown;
}

PermissionStatus status(Permission permission, const std::optional<fs::path>& home) {
  switch (permission) {
    case Permission::Accessibility:
    case Permission::ScreenRecording:
      // X11 lets every client read the screen and send input.
      return PermissionStatus::Granted;
    case Permission::FullDiskAccess: return full_disk_access(home);
  }
  return PermissionStatus::Unknown;
}

PermissionStatus os_permission_status(std::string_view key) {
  auto permission = permission_from_key(key);
  if (!permission) return PermissionStatus::Unknown;
  // The home folder is a default argument, evaluated on each call, so a changed HOME takes effect
  // at the next query.
  return status(*permission);
}

UrlOpener system_opener() {
  return [](std::string_view url) { return qova::shell::plugins::opener::open_url(url); };
}

Result<void> open_permission_settings(std::string_view key, const UrlOpener& open) {
  // The key is checked before the opener is called, so an unknown key opens nothing.
  auto permission = QOVA_TRY(permission_from_key(key));
  if (auto r = open(settings_url(permission)); !r)
    return qova::base::fail("Couldn't open the permission settings pane: " + r.error().message);
  return {};
}

void register_commands(commands::Table& table) {
  table.add({.name = "os_permission_status",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto key = QOVA_TRY(call.arg<std::string>("permission"));
               // An unknown key still yields a normal answer here; the command fails only when the
               // argument cannot be read.
               return commands::Json(std::string(to_string(os_permission_status(key))));
             }});
  table.add({.name = "open_permission_settings",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto key = QOVA_TRY(call.arg<std::string>("permission"));
               QOVA_TRY(open_permission_settings(key));
               // Success carries no value, so the answer is JSON null; QOVA_TRY has already
               // returned any failure.
               return commands::Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::os_perms
