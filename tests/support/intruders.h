#pragma once
// What another process may put where the app expects a file of its own: a
// FIFO, a link to a file outside the app's folders, a device node (mknod
// needs root, as the tests run). `make` puts one at `at`; the link points to
// `outside / "victim"`.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qova::testing {

struct Intruder {
  const char* what;
  std::filesystem::file_type type;
  void (*make)(const std::filesystem::path& at, const std::filesystem::path& outside);
};

inline void fail_unless(bool made, const char* what) {
  if (!made) throw std::runtime_error(std::string("could not make a ") + what);
}

inline const std::vector<Intruder>& intruders() {
  namespace fs = std::filesystem;
  static const std::vector<Intruder> all = {
      {"FIFO", fs::file_type::fifo,
       [](const fs::path& at, const fs::path&) { fail_unless(::mkfifo(at.c_str(), 0600) == 0, "FIFO"); }},
      {"link to a file outside", fs::file_type::symlink,
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "victim", at); }},
      {"device node", fs::file_type::character,
       [](const fs::path& at, const fs::path&) {
         fail_unless(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0, "device node");
       }},
  };
  return all;
}

}  // namespace qova::testing
