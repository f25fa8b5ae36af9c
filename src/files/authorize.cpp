/*
 * Turns a requested path into canonical form and finds the grant that decides over it. The
 * authorize function bounds the length, canonicalize_for_access refuses malformed paths and
 * resolves the rest, and only that canonical result is compared with the grant folders. A step
 * that fails returns its error at once, so the grants are not consulted for a path that could not
 * be resolved.
 */
#include "src/files/authorize.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace qova_desktop_app_lib::files {
namespace {

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Peels names off the end until stat succeeds, then puts them back in reverse order. With only
// /g/a existing, /g/a/new/x collects "x" and "new", and becomes the real path of /g/a plus new/x.
// Since stat follows links, a dangling link counts as a missing name and keeps its own path.
FileResult<Path> canonicalize_resolved(std::string_view path) {
  std::vector<std::string> missing;
  auto parts = components(path);
  std::string current = join_components(parts, parts.size());
  for (;;) {
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) {
      auto canon = real_path(Path(current));
      if (!canon) return fail(code::kPathUnavailable, msg::kPathUnavailable);
      Path out = *canon;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // These names were never resolved by the system, so a ".." joined here could climb out of
        // the canonical ancestor.
        if (!plain_name(*it)) return fail(code::kInvalidPath, msg::kInvalidComponent);
        out = join(out, *it);
      }
      return out;
    }
    auto name = file_name(current);
    auto up = parent(current);
    if (!name || !up) return fail(code::kInvalidPath, msg::kCouldNotResolve);
    missing.push_back(std::move(*name));
    current = std::move(*up);
  }
}

// True when a "." stands among the components after the longest part of
// the path that exists: there it would name nothing, so it is refused
// rather than dropped.
bool dot_in_missing_part(std::string_view path) {
  std::vector<std::string_view> raw;
  for (std::size_t i = 0; i < path.size();) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) raw.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (std::find(raw.begin(), raw.end(), ".") == raw.end()) return false;
  // The longest existing prefix decides. With only /g existing, /g/./new passes because "/g/."
  // exists, while /g/new/./x is refused because its dot follows /g.
  for (std::size_t n = raw.size(); n > 0; --n) {
    std::string prefix;
    for (std::size_t k = 0; k < n; ++k) (prefix += '/') += raw[k];
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0)
      return std::find(raw.begin() + static_cast<std::ptrdiff_t>(n), raw.end(), ".") != raw.end();
  }
  return true;
}

}  // namespace

FileResult<Path> canonicalize_for_access(std::string_view path, Leaf leaf) {
  if (path.empty() || path.front() != '/') return fail(code::kInvalidPath, msg::kAbsolutePathRequired);
  // The system calls take C strings, which would end at the zero byte and examine a shorter path
  // than the one authorized.
  if (path.find('\0') != std::string_view::npos) return fail(code::kInvalidPath, msg::kPathInvalid);
  if (dot_in_missing_part(path)) return fail(code::kInvalidPath, msg::kInvalidComponent);
  if (leaf == Leaf::Resolve) return canonicalize_resolved(path);
  auto up = parent(path);
  if (!up) return fail(code::kInvalidPath, msg::kNoParent);
  auto name = file_name(path);
  if (!name) return fail(code::kInvalidPath, msg::kNoFinalComponent);
  // Only the parent is resolved; the final name is appended unexamined, so a link there stays the
  // item itself.
  auto base = QOVA_TRY(canonicalize_resolved(*up));
  return join(base, *name);
}

FileResult<Authorized> authorize(const GrantStore& store, std::string_view path, Access access, Leaf leaf) {
  if (path.empty() || path.size() > kMaxPathBytes) return fail(code::kInvalidPath, msg::kValidPathRequired);
  auto canon = QOVA_TRY(canonicalize_for_access(path, leaf));

  const FileGrant* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& grant : store.grants) {
    // A grant folder that no longer resolves is left out, not removed.
    auto root = grant_root(grant.path);
    if (!root || !is_within(*root, canon)) continue;
    std::size_t d = depth(*root);
    // On equal depth the earlier grant in the store stays.
    if (!best || d > best_depth) {
      best = &grant;
      best_depth = d;
    }
  }
  if (!best) return fail(code::kPathOutsideGrants, msg::kOutsideGrants);
  // Only the deepest grant counts: with /g writable and /g/sub read-only, writing /g/sub/x is
  // refused.
  if (access == Access::Write && !best->write) return fail(code::kGrantReadOnly, msg::kGrantReadOnly);
  return Authorized{std::move(canon), best};
}

}  // namespace qova_desktop_app_lib::files
