#pragma once
// Whether the application has the three privacy permissions the web
// client asks about, and opening the settings pane where each is granted.
//
// On Linux under X11 nothing gates input control or screen capture, so
// "accessibility" and "screen_recording" are "granted". "full_disk_access"
// probes the two files that only a process with that permission may
// inspect, under the home folder, exactly as named (Library/Application
// Support/com.apple.TCC/TCC.db, then Library/Mail); where neither exists,
// as on Linux, the answer is "unknown". The settings panes are opened by
// their "x-apple.systempreferences:" URLs through the system opener; where
// no application takes that scheme the call fails with a sentence.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::os_perms {

enum class Permission { Accessibility, ScreenRecording, FullDiskAccess };

// Exact keys: "accessibility", "screen_recording", "full_disk_access".
// Anything else fails with "unknown permission key: {key}".
qova::base::Result<Permission> permission_from_key(std::string_view key);
std::string_view settings_url(Permission permission);

enum class PermissionStatus { Granted, Denied, NotApplicable, Unknown };
std::string_view to_string(PermissionStatus status);

enum class Probe { Granted, Denied, Inconclusive };
// stat() (following links): success is Granted, EPERM or EACCES Denied,
// anything else (a missing file) Inconclusive.
Probe probe_path(const std::filesystem::path& path);

// The home folder: $HOME when set and not empty, else the password
// database's entry for this user.
std::optional<std::filesystem::path> home_folder();

PermissionStatus full_disk_access(const std::optional<std::filesystem::path>& home);
PermissionStatus status(Permission permission, const std::optional<std::filesystem::path>& home = home_folder());

// Never fails: an unknown key is "unknown".
PermissionStatus os_permission_status(std::string_view key);

using UrlOpener = std::function<qova::base::Result<void>(std::string_view url)>;
// The system opener of the shell plugins.
UrlOpener system_opener();
// Fails with "unknown permission key: {key}" or "Couldn't open the
// permission settings pane: {opener's error}".
qova::base::Result<void> open_permission_settings(std::string_view key, const UrlOpener& open = system_opener());

// os_permission_status {permission}, open_permission_settings {permission}:
// synchronous.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::os_perms
