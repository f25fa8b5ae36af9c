/*
 * Compares the version written in a signed file's name with an offered one as plain text, without
 * parsing or ordering versions. One scan finds where the version begins and one test decides where
 * it may stop. Both public name functions use this pair, so they agree on the field, and the check
 * of a trusted comment applies them to its `file:` fields in turn.
 */
#include "platform/shell/plugins/release_name.h"

namespace qova::shell::plugins::release_name {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the version field ends at `end` of `name`. Build metadata ('+'
// and what follows) is not part of the version.
bool field_ends(std::string_view name, std::size_t end) {
  if (end >= name.size()) return true;
  char c = name[end];
  if (c == '-' || c == '_' || c == '+') return true;
  if (c == '.') return end + 1 < name.size() && is_alpha(name[end + 1]);
  return !(is_digit(c) || is_alpha(c));
}

// The length of "N.N.N" at `at`, or 0.
std::size_t core_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
    std::size_t digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits) return 0;
  }
  return i - at;
}

// Where the version field of `name` begins, or npos.
std::size_t field_start(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && name[i - 1] != '-' && name[i - 1] != '_') continue;
    // The returned position is that of the first digit, so a "v" never becomes part of the
    // version.
    std::size_t at = (name[i] == 'v' || name[i] == 'V') ? i + 1 : i;
    if (core_at(name, at) > 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> version_field(std::string_view file_name) {
  std::size_t at = field_start(file_name);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + core_at(file_name, at);
  while (!field_ends(file_name, end)) ++end;
  return std::string(file_name.substr(at, end - at));
}

bool names_version(std::string_view file_name, std::string_view offered) {
  offered = offered.substr(0, offered.find('+'));
  std::size_t at = field_start(file_name);
  // Every name starts with an empty string, so an offer that is empty or only build metadata is
  // turned down here.
  if (at == std::string_view::npos || offered.empty()) return false;
  // The end test keeps an offered "0.89.0" from matching a name that holds "0.89.01".
  return file_name.substr(at).starts_with(offered) && field_ends(file_name, at + offered.size());
}

std::optional<std::string> other_version_signed(std::string_view trusted_comment, std::string_view offered) {
  constexpr std::string_view kFile = "file:";
  while (!trusted_comment.empty()) {
    auto tab = trusted_comment.find('\t');
    auto field = trusted_comment.substr(0, tab);
    trusted_comment = tab == std::string_view::npos ? std::string_view{} : trusted_comment.substr(tab + 1);
    if (!field.starts_with(kFile)) continue;
    auto name = field.substr(kFile.size());
    // Only the last path component counts: a version in a directory's name is not read.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A match does not end the search, since a later `file:` field can still name another version.
    if (names_version(name, offered)) continue;
    if (auto named = version_field(name)) return named;
  }
  return std::nullopt;
}

}  // namespace qova::shell::plugins::release_name
