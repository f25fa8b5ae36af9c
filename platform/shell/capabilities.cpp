/*
 * Decides whether a window may run a plugin command or touch a URL or path; what no rule grants is
 * refused. Each check filters the rules by window label and then looks for one matching pattern,
 * so the order of the rules does not matter. Commands and URLs go through a flat wildcard, paths
 * through a component-aware glob after canonical_path() has resolved both sides. Path answers
 * follow the file system at the time of the call, as nothing is cached.
 */
#include "platform/shell/capabilities.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "platform/base/ascii.h"
#include "platform/base/wildcard.h"

namespace qova::shell {
namespace {

// "*" matches any run of characters.
bool simple_glob(std::string_view p, std::string_view s) { return base::wildcard_match(p, s, false); }

// An exception beats a grant: windows {"*"} with except {"login"} takes in "main" but not "login".
// An empty `windows` list takes in no window.
bool window_in(std::string_view label, const std::vector<std::string>& windows,
               const std::vector<std::string>& except) {
  bool in = false;
  for (const auto& w : windows) in = in || label_matches(w, label);
  if (!in) return false;
  for (const auto& e : except)
    if (label_matches(e, label)) return false;
  return true;
}

// Lexical normalisation of an absolute path: no "", "." or ".." parts.
std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") {
      // ".." at the root stays there, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> real(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

std::string_view scheme_of(std::string_view url) {
  auto c = url.find(':');
  return c == std::string_view::npos ? std::string_view{} : url.substr(0, c);
}

// Glob over path components: "*" and "?" stay within a component, "**"
// spans any number of them (also none).
bool glob_from(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      auto rest = p.substr(2);
      // "**/" may also match nothing at all, together with its slash.
      if (rest.starts_with("/") && glob_from(rest.substr(1), s)) return true;
      for (std::size_t k = 0; k <= s.size(); ++k)
        if (glob_from(rest, s.substr(k))) return true;
      return false;
    }
    if (p[0] == '*') {
      auto rest = p.substr(1);
      for (std::size_t k = 0; k <= s.size(); ++k) {
        if (glob_from(rest, s.substr(k))) return true;
        if (k < s.size() && s[k] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p[0] == '?') {
      if (s[0] == '/') return false;
    } else if (p[0] != s[0]) {
      return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return simple_glob(pattern, label); }

bool path_glob_matches(std::string_view pattern, std::string_view path) { return glob_from(pattern, path); }

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto ps = scheme_of(pattern);
  auto us = scheme_of(url);
  if (ps.empty() || us.empty() || !qova::base::iequals_ascii(ps, us)) return false;
  return simple_glob(pattern.substr(ps.size()), url.substr(us.size()));
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The system calls below stop at a NUL, so they would look at a shorter path than the one asked
  // for.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  // Walk the components; follow symlinks of every existing prefix, so that
  // "link/.." means the link target's parent, as the kernel sees it.
  std::string current = "/";
  std::size_t i = 0;
  // Turns false at the first component lstat() fails on and stays so; from there on the parts are
  // only joined as text.
  bool exists = true;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string part(path.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `current` has its links resolved already, so cutting its last part gives the real parent.
      // With /l linking to the directory /x/y, "/l/../f" becomes "/x/f".
      current = normalise(current + "/..");
      continue;
    }
    std::string next = current == "/" ? "/" + part : current + "/" + part;
    if (exists) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) == 0) {
        auto r = real(next);
        if (!r) return std::nullopt;  // a dangling link: refuse
        current = *r;
        continue;
      }
      exists = false;
    }
    current = next;
  }
  return normalise(current);
}

bool Capabilities::allows(std::string_view label, std::string_view plugin, std::string_view command) const {
  std::string full;
  full.reserve(plugin.size() + 1 + command.size());
  full.append(plugin).append(":").append(command);
  for (const auto& c : capabilities_) {
    if (!window_in(label, c.windows, c.except)) continue;
    for (const auto& pattern : c.commands)
      if (simple_glob(pattern, full)) return true;
  }
  return false;
}

bool Capabilities::url_allowed(std::string_view label, std::string_view group, std::string_view url) const {
  for (const auto& s : scopes_) {
    if (s.kind != ScopeKind::Url || s.group != group || !window_in(label, s.windows, s.except)) continue;
    for (const auto& p : s.allow)
      if (url_pattern_matches(p, url)) return true;
  }
  return false;
}

bool Capabilities::path_allowed(std::string_view label, std::string_view group, std::string_view path) const {
  auto canon = canonical_path(path);
  if (!canon) return false;
  for (const auto& s : scopes_) {
    if (s.kind != ScopeKind::Path || s.group != group || !window_in(label, s.windows, s.except)) continue;
    for (const auto& p : s.allow) {
      std::string pattern = p;
      if (pattern.starts_with("$")) {
        auto slash = pattern.find('/');
        auto name = pattern.substr(0, slash);
        auto it = variables_.find(name);
        // The name looked up keeps its dollar sign ("$HOME"). An empty value is skipped like an
        // unset one, as "$HOME/x" would otherwise turn into "/x".
        if (it == variables_.end() || it->second.empty()) continue;
        pattern = it->second + (slash == std::string::npos ? "" : pattern.substr(slash));
      }
      // Canonicalise the literal part before the first wildcard, so that a
      // scope root reached through a link still matches its real path.
      auto wild = pattern.find_first_of("*?");
      auto cut = wild == std::string::npos ? pattern.size() : pattern.rfind('/', wild);
      if (cut == std::string::npos) continue;
      auto root = canonical_path(pattern.substr(0, cut == 0 ? 1 : cut));
      if (!root) continue;
      std::string full = *root;
      auto tail = pattern.substr(cut);
      if (full == "/" && tail.starts_with("/")) tail.erase(0, 1);
      full += tail;
      if (path_glob_matches(full, *canon)) return true;
    }
  }
  return false;
}

}  // namespace qova::shell
