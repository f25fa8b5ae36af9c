#pragma once
// Paging cursors, opaque to the web client: base64url without padding of
// one of two ASCII texts.
//   version 1  "1:" offset ":" fingerprint             (search; read by listing)
//   version 2  "2:" fingerprint ":" folded ":" raw     (listing)
// The fingerprint binds a cursor to what it pages: the lower-case hex
// SHA-256 of text parts, each followed by one zero byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/files/errors.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kMaxCursorChars = 2048;

std::string cursor_fingerprint(const std::vector<std::string_view>& parts);

// Version 1.
std::string encode_cursor(std::uint64_t offset, std::string_view fingerprint);
// The offset of a version 1 cursor made with `fingerprint`; 0 without a
// cursor. INVALID_CURSOR: "The cursor is invalid." (too long, not canonical
// base64url, not UTF-8, no offset), "The cursor version is invalid." (first
// field not "1"), "The cursor does not belong to this query." (fingerprint).
FileResult<std::uint64_t> decode_cursor(const std::optional<std::string>& cursor, std::string_view fingerprint);

// The text inside a cursor: at most 2048 characters of canonical base64url
// without padding decoding to UTF-8. INVALID_CURSOR "The cursor is invalid."
FileResult<std::string> cursor_text(std::string_view cursor);

// Canonical base64url without padding: no '=', only the URL alphabet, zero
// unused bits in the last character.
std::optional<std::string> decode_base64url_canonical(std::string_view text);

}  // namespace qova_desktop_app_lib::files
