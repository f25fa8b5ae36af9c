/*
 * Splits, joins and compares paths as bytes. The lexical helpers build on components(), while
 * real_path() asks the file system. A ".." stays an ordinary component, so is_within() would count
 * /a/../b as inside /a if given a path that is not canonical.
 */
#include "src/files/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::files {

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // After a trailing slash i and j both stand at the end; without this test "/a/" would gain an
    // empty component.
    if (j > i) {
      std::string_view c = p.substr(i, j - i);
      if (c != ".") out.emplace_back(c);
    }
    i = j;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> file_name(std::string_view p) {
  auto parts = components(p);
  // "/a/.." has no file name, yet parent() gives "/a" for it.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

std::optional<std::string> parent(std::string_view p) {
  auto parts = components(p);
  if (parts.empty()) return std::nullopt;
  return join_components(parts, parts.size() - 1);
}

Path join(const Path& base, std::string_view name) {
  std::string s = base.native();
  // An empty base gets a slash too, so "" and "a" give "/a".
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  return Path(std::move(s));
}

std::optional<Path> real_path(const Path& path, int* error) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return Path(std::string(r.get()));
}

bool is_within(const Path& root, const Path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  auto rc = components(r);
  auto pc = components(p);
  // Also keeps pc[i] in range below; "/" has no components and so contains everything.
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (rc[i] != pc[i]) return false;
  return true;
}

std::size_t depth(const Path& path) { return components(path.native()).size() + 1; }

std::string path_text(const Path& path) { return qova::base::to_valid_utf8(path.native()); }

std::string display_name(const Path& path) {
  auto name = file_name(path.native());
  // "/" has no file name and is shown whole.
  if (name && !name->empty() && qova::base::is_valid_utf8(*name)) return *name;
  return path_text(path);
}

}  // namespace qova_desktop_app_lib::files
