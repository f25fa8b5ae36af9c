#pragma once
// Byte paths. Linux names need not be UTF-8, so paths stay byte strings
// (std::filesystem::path holds the bytes as given) until they enter JSON,
// where path_text() repairs them lossily.
//
// The lexical helpers read an absolute path as its components, dropping
// empty and "." components ("/a//./b/" is /a/b) and keeping "..":
//  - file_name: the last component unless it is ".." (none for "/");
//  - parent: the path without its last component (none for "/").
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qova_desktop_app_lib::files {

using Path = std::filesystem::path;

// The components of an absolute path (after the root), as above.
std::vector<std::string> components(std::string_view absolute_path);
// "/" joined with the components.
std::string join_components(const std::vector<std::string>& parts, std::size_t count);

std::optional<std::string> file_name(std::string_view absolute_path);
std::optional<std::string> parent(std::string_view absolute_path);

// `base` joined with one more name ("/" + "a" is "/a").
Path join(const Path& base, std::string_view name);

// realpath(3): absolute, every symbolic link resolved, no "." or "..". The
// path must exist. Gives errno on failure.
std::optional<Path> real_path(const Path& path, int* error = nullptr);

// True when `root` is `path` or a component-wise ancestor of it (both
// canonical): /a/Documents2 is not inside /a/Documents.
bool is_within(const Path& root, const Path& path);
// Components counting the root: "/" is 1, "/Users" is 2.
std::size_t depth(const Path& path);

// The path as valid UTF-8 text (ill-formed bytes become U+FFFD).
std::string path_text(const Path& path);

// The name shown for a grant of `path`: its last component when that is
// valid, non-empty UTF-8, otherwise the whole path as text.
std::string display_name(const Path& path);

}  // namespace qova_desktop_app_lib::files
