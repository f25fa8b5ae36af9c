#include "src/scheduler/settings.h"

#include "platform/base/atomic_file.h"
#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

ordered_json to_json(const TasksSettings& settings) {
  ordered_json o = ordered_json::object();
  o["launchAtLogin"] = settings.launch_at_login;
  return o;
}

Result<TasksSettings> settings_from_json(const ordered_json& value) {
  auto flag = QOVA_TRY(base::get_bool(value, "launchAtLogin"));
  return TasksSettings{flag};
}

std::string settings_file_text(const TasksSettings& settings) { return base::dump(to_json(settings), 2); }

std::shared_ptr<SettingsState> SettingsState::load(std::filesystem::path path, LaunchAtLoginFn launch_at_login) {
  TasksSettings value;
  if (auto text = base::read_file(path, 1 << 20); text && base::is_valid_utf8(*text)) {
    if (auto json = base::read_json(*text))
      if (auto s = settings_from_json(*json)) value = *s;
  }
  return std::make_shared<SettingsState>(std::move(path), value, std::move(launch_at_login));
}

TasksSettings SettingsState::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void SettingsState::set(TasksSettings value) {
  {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  {
    std::lock_guard lock(mutex_);
    (void)base::write_in_place(path_, settings_file_text(value_), {.mode = 0666});
  }
  if (launch_at_login_) launch_at_login_(value.launch_at_login);
}

void SettingsState::apply_launch_at_login() const {
  if (launch_at_login_) launch_at_login_(get().launch_at_login);
}

void write_active_user(const std::filesystem::path& path, const std::optional<std::string>& user_id) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  (void)base::write_in_place(path, user_id.value_or(""), {.mode = 0666});
}

}  // namespace qova_desktop_app_lib::scheduler
