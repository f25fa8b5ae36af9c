#pragma once
// A harness for the file operations: a writable grant <tmp>/g, a read-only
// grant <tmp>/ro and a folder <tmp>/outside that no grant covers, with
// helpers to call commands through app_files_execute and read envelopes.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace qova_desktop_app_lib::files::testing {

inline constexpr const char* kWritableGrantId = "00000000-0000-4000-8000-0000000000a1";
inline constexpr const char* kReadOnlyGrantId = "00000000-0000-4000-8000-0000000000a2";

struct Granted : Harness {
  Granted() {
    fs::create_directories(g());
    fs::create_directories(ro());
    fs::create_directories(outside());
    grants_ = Json::array(
        {grant_entry(kWritableGrantId, g().native(), true), grant_entry(kReadOnlyGrantId, ro().native(), false)});
    reload();
  }
  // Adds a grant and reloads the state as at start-up.
  void add_grant(const std::string& id, const fs::path& path, bool write) {
    grants_.push_back(grant_entry(id, path.native(), write));
    reload();
  }
  void reload() {
    write_grant_file(grants_file(), grants_);
    load();
  }
  fs::path g() const { return tmp() / "g"; }
  fs::path ro() const { return tmp() / "ro"; }
  fs::path outside() const { return tmp() / "outside"; }
  fs::path trash() const { return data_dir() / "app-file-trash"; }

  // "ok" for a success, else "CODE: sentence".
  std::string outcome(const std::string& command, const Json& payload) {
    Json e = exec(command, payload);
    return e.value("success", false) ? "ok" : envelope_error(e);
  }
  // The data of a success (a test failure otherwise).
  Json data(const std::string& command, const Json& payload) {
    Json e = exec(command, payload);
    if (!e.value("success", false)) {
      ADD_FAILURE() << command << " " << payload.dump() << " failed: " << envelope_error(e);
      return nullptr;
    }
    return e["data"];
  }

 private:
  Json grants_;
};

inline mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> names_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace qova_desktop_app_lib::files::testing
