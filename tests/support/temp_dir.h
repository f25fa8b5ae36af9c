#pragma once
// A fresh directory for one test (under /tmp unless told otherwise), removed
// with everything in it at the end. Its path is canonical and its mode 0755,
// so that a child without root can walk it; search rights a test took away
// inside it are given back before the removal.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qova::testing {

class TempDir {
 public:
  // `root` may be another filesystem than /tmp's (a rename across it, say).
  explicit TempDir(const std::string& prefix = "qova-test", const std::filesystem::path& root = "/tmp") {
    std::string tmpl = (root / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = std::filesystem::canonical(tmpl);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace qova::testing
