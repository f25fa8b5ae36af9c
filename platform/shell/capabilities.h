#pragma once
// Per-window capabilities: which window may call which plugin command, and
// which URLs and paths a plugin command may touch on its behalf.
//
// Windows are matched by label with "*" as a wildcard ("reminder-*";
// "*" alone is every window). Commands are written "<plugin>:<command>",
// where the command part may end in "*" ("window:is_*", "notification:*").
//
// Scopes come in two kinds:
//  - URL scopes: the pattern's "*" matches any text ("https://*" is every
//    https URL); the URL's scheme is compared without case.
//  - Path scopes: patterns start with a variable ("$HOME", "$APPCACHE") or
//    "/"; "*" matches within one path component and never crosses "/",
//    "**" matches any number of components. The path asked for is made
//    absolute and canonical first ("." and ".." resolved, symlinks of its
//    existing part followed), and so is the pattern's literal prefix, so a
//    link or ".." can never lead out of a scope. Relative paths are refused.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qova::shell {

struct Capability {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> except;    // label patterns excluded from `windows`
  std::vector<std::string> commands;  // "<plugin>:<command>" patterns
};

enum class ScopeKind { Url, Path };

struct ScopeRule {
  std::string group;  // "opener:url", "opener:path", "fs"
  ScopeKind kind = ScopeKind::Path;
  std::vector<std::string> windows;
  std::vector<std::string> except;
  std::vector<std::string> allow;  // patterns
};

class Capabilities {
 public:
  void add(Capability capability) { capabilities_.push_back(std::move(capability)); }
  void add_scope(ScopeRule rule) { scopes_.push_back(std::move(rule)); }
  // Values of "$NAME" in path patterns; a pattern whose variable is unset
  // matches nothing.
  void set_path_variable(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }

  bool allows(std::string_view label, std::string_view plugin, std::string_view command) const;
  bool url_allowed(std::string_view label, std::string_view group, std::string_view url) const;
  bool path_allowed(std::string_view label, std::string_view group, std::string_view path) const;

  const std::vector<Capability>& entries() const { return capabilities_; }

 private:
  std::vector<Capability> capabilities_;
  std::vector<ScopeRule> scopes_;
  std::map<std::string, std::string, std::less<>> variables_;
};

// Matching helpers, exposed for tests and for plugins with their own rules.
bool label_matches(std::string_view pattern, std::string_view label);
bool path_glob_matches(std::string_view pattern, std::string_view path);
bool url_pattern_matches(std::string_view pattern, std::string_view url);
// The canonical absolute form of `path`: "." and ".." resolved, symlinks of
// the longest existing prefix followed; the part that does not exist yet is
// normalised lexically. Empty for a relative or empty path.
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace qova::shell
