#pragma once
// The scheduler's settings (launch at login) and the active-user file.
//
// The settings file holds {"launchAtLogin": bool} pretty-printed in three
// lines; a file that is missing or does not read counts as false. The
// active-user file holds the signed-in user's id as the web client gave
// it, or nothing.
#include <filesystem>
#include <functional>
#include <mutex>

#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr const char* kSettingsFileName = "scheduled-tasks-settings.json";
inline constexpr const char* kActiveUserFileName = "scheduled-tasks-user.txt";

struct TasksSettings {
  bool launch_at_login = false;
  friend bool operator==(const TasksSettings&, const TasksSettings&) = default;
};
ordered_json to_json(const TasksSettings& settings);
Result<TasksSettings> settings_from_json(const ordered_json& value);
// The file form: three lines, no line break at the end.
std::string settings_file_text(const TasksSettings& settings);

// Turns launch at login on or off; the outcome is ignored.
using LaunchAtLoginFn = std::function<void(bool enable)>;

class SettingsState {
 public:
  static std::shared_ptr<SettingsState> load(std::filesystem::path path, LaunchAtLoginFn launch_at_login);
  SettingsState(std::filesystem::path path, TasksSettings value, LaunchAtLoginFn launch_at_login)
      : path_(std::move(path)), value_(value), launch_at_login_(std::move(launch_at_login)) {}

  TasksSettings get() const;
  // Keeps the value, writes the file (errors ignored), applies launch at login.
  void set(TasksSettings value);
  // Applies the value in force to launch at login (start-up).
  void apply_launch_at_login() const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // also held while the file is written
  TasksSettings value_;
  LaunchAtLoginFn launch_at_login_;
};

struct ActiveUserPath {
  std::filesystem::path path;
};

// Writes the id (or nothing); errors are ignored.
void write_active_user(const std::filesystem::path& path, const std::optional<std::string>& user_id);

}  // namespace qova_desktop_app_lib::scheduler
