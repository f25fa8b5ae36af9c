#pragma once
// Text helpers of the launcher: Unicode white space and the cleaning of an
// application name for the prompt's context.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::launcher::text {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without the white space at both ends. Invalid UTF-8 is never white
// space.
std::string_view trim(std::string_view s);

// Every character below U+0020 and from U+007F to U+009F becomes a space;
// then runs of white space collapse to one space and both ends are trimmed.
// Invalid UTF-8 is first replaced with U+FFFD.
std::string sanitize_context(std::string_view raw);

// The context for a raw application name: sanitized, nothing when empty,
// else its first `max_chars` characters (code points, not bytes).
std::optional<std::string> context_from_name(std::string_view raw, std::size_t max_chars = 64);

}  // namespace qova_desktop_app_lib::launcher::text
