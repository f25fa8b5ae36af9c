#pragma once
// Fixtures of the files suite: temporary trees, a harness that calls the
// module's command rows as the dispatcher does, a scripted folder picker,
// and a child process without root for permission failures.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/commands/commands.h"
#include "src/files/commands.h"
#include "src/files/folder_picker.h"
#include "src/files/state.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::files::testing {

namespace fs = std::filesystem;

// A fresh folder of the files suite (canonical, mode 0755).
struct TempDir : qova::testing::TempDir {
  explicit TempDir(const fs::path& root = "/tmp") : qova::testing::TempDir("qova-files", root) {}
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
using qova::testing::read_file;
inline void touch(const fs::path& p) { write_text(p, ""); }

class ScriptedFolderPicker : public FolderPicker {
 public:
  void push(PickOutcome outcome) {
    std::lock_guard g(mutex_);
    script_.push_back(std::move(outcome));
  }
  PickOutcome pick_folder(std::string_view title) override {
    std::lock_guard g(mutex_);
    titles_.emplace_back(title);
    if (script_.empty()) return PickClosed{};
    PickOutcome next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::vector<std::string> titles() {
    std::lock_guard g(mutex_);
    return titles_;
  }

 private:
  std::mutex mutex_;
  std::deque<PickOutcome> script_;
  std::vector<std::string> titles_;
};

// The module's rows with AppFilesState (loaded from data/) and the picker
// in managed state, called the way the dispatcher calls them.
class Harness {
 public:
  Harness() { register_commands(table_); }

  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path grants_file() const { return data_dir() / "app-file-grants.v1.json"; }
  const TempDir& tmp() const { return tmp_; }

  AppFilesState& load() {
    states_ = commands::StateRegistry();
    state_ = AppFilesState::load(data_dir());
    states_.manage<AppFilesState>(state_);
    states_.manage<FolderPicker>(picker_);
    return *state_;
  }
  AppFilesState& state() { return *state_; }
  ScriptedFolderPicker& picker() { return *picker_; }
  const commands::StateRegistry& states() const { return states_; }

  commands::Answer call(const std::string& name, Json args = Json::object()) {
    const commands::Command* row = table_.find(name);
    if (!row) return qova::base::fail("no row " + name);
    commands::Call c(name, std::move(args), "main", &states_);
    return row->body(c);
  }
  Json value(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    if (!a) {
      ADD_FAILURE() << name << " rejected: " << a.error().message;
      return nullptr;
    }
    return std::get<Json>(a->value);
  }
  std::string rejection(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    if (a) {
      ADD_FAILURE() << name << " resolved with " << std::get<Json>(a->value).dump();
      return {};
    }
    return a.error().message;
  }
  // app_files_execute's envelope.
  Json exec(const std::string& command, Json payload = Json::object()) {
    return value("app_files_execute", Json{{"command", command}, {"payload", std::move(payload)}});
  }
  // app_files_execute sent as the dispatcher sends it: the row's quick body
  // on this thread (the main thread's part), then the body on another.
  std::future<Json> send_exec(const std::string& command, Json payload = Json::object()) {
    const commands::Command* row = table_.find("app_files_execute");
    auto c = std::make_shared<commands::Call>(
        "app_files_execute", Json{{"command", command}, {"payload", std::move(payload)}}, "main", &states_);
    if (row->quick) {
      EXPECT_FALSE(row->quick(*c)) << command << " answered on the main thread";
    }
    return std::async(std::launch::async, [row, c]() mutable -> Json {
      auto a = row->body(*c);
      c.reset();  // the call ends with its body, as the dispatcher's task does
      return a ? std::get<Json>(a->value) : Json(a.error().message);
    });
  }

 private:
  TempDir tmp_;
  commands::Table table_;
  commands::StateRegistry states_;
  std::shared_ptr<AppFilesState> state_;
  std::shared_ptr<ScriptedFolderPicker> picker_ = std::make_shared<ScriptedFolderPicker>();
};

// A grant file entry.
inline Json grant_entry(const std::string& id, const std::string& path, bool write, std::uint64_t created = 1) {
  return Json{{"id", id}, {"path", path}, {"displayName", "x"}, {"write", write}, {"createdAt", created}};
}
inline void write_grant_file(const fs::path& file, const Json& grants) {
  write_text(file, Json{{"version", 1}, {"grants", grants}}.dump());
}

// True when no temporary grant file is left in `dir`.
inline bool leftovers_none(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".app-file-grants-")) return false;
  return true;
}

inline std::string envelope_error(const Json& e) { return e.value("error", "") + ": " + e.value("message", ""); }

// Runs `body` in a forked child. With `as_nobody` the child first drops
// root for nobody/nogroup. The body returns "" when its checks hold, else a
// description; the child must not use the thread pools (the fork copies
// only the calling thread). Returns the child's description, or a note
// when it died.
inline std::string run_in_child(const std::function<std::string()>& body, bool as_nobody = true) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                      ::setresuid(65534, 65534, 65534) != 0))
      out = "could not drop root";
    else
      out = body();
    if (out.empty()) out = "ok";
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died";
  return got == "ok" ? "" : got;
}

}  // namespace qova_desktop_app_lib::files::testing
