#pragma once
// Where the application bundle is installed and whether it can replace
// itself there: the web client's updater explains from this why an update
// cannot be installed.
//
// The application is laid out as a bundle on Linux too
// (…/Qova.app/Contents/MacOS/qova-desktop-app), so the bundle rule holds
// literally. The macOS-only facts keep their rules and give on Linux:
//  - "translocated": a path component "AppTranslocation" (none on Linux);
//  - "on_mounted_volume": the path starts with the component "/Volumes";
//  - "quarantined": the attribute "com.apple.quarantine" exists; Linux
//    accepts only namespaced attribute names ("user.…"), so it never does.
// "read_only" comes from statvfs (ST_RDONLY) and the mount table;
// "mount_point" and "fs_type" from /proc/self/mountinfo.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::install_location {

struct InstallLocation {
  std::string path;  // for display: "~/…" inside the home folder
  bool read_only = false;
  bool parent_writable = false;
  bool translocated = false;
  bool on_mounted_volume = false;
  bool quarantined = false;
  std::string mount_point;
  std::string fs_type;

  // Snake-case keys in this order.
  commands::Json to_json() const;
  bool operator==(const InstallLocation&) const = default;
};

// What is reported when the executable's own path is unknown.
InstallLocation fallback_location();

// The bundle path for the executable at `exe`: the ".app" folder two
// levels above a "Contents/MacOS" folder, else the executable's folder.
// Nothing when the executable has no parent folder.
std::optional<std::filesystem::path> bundle_path_for(const std::filesystem::path& exe);

// "~" + the rest when `path` is `home` or lies below it (whole component);
// otherwise the path. An empty or absent home shortens nothing.
std::string display_path(const std::string& path, const std::optional<std::string>& home);

struct ProbeOptions {
  // The mount table as /proc/self/mountinfo gives it; empty: read it.
  std::string mountinfo_text;
  std::string quarantine_attribute = "com.apple.quarantine";
};

// Completes `record` with the file-system facts of `bundle`: read_only,
// mount_point and fs_type when statvfs succeeds, parent_writable from
// access(W_OK) on its parent, quarantined from the attribute's presence.
// A path with a NUL byte leaves the record as it was.
void probe(const std::filesystem::path& bundle, InstallLocation& record, const ProbeOptions& options = {});

struct Host {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<void(const std::filesystem::path&, InstallLocation&)> probe;
};
Host system_host();

// The whole computation for an executable path and a HOME value.
InstallLocation locate(const std::optional<std::filesystem::path>& exe, const std::optional<std::string>& home,
                       const Host& host);

// For the running executable (/proc/self/exe) and $HOME. Never fails.
InstallLocation get_install_location();

// get_install_location: synchronous, no arguments.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::install_location
