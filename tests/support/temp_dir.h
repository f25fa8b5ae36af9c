#pragma once
// A fresh directory under /tmp for one test, removed with everything in it
// at the end.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qova::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qova-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qova::testing
