/*
 * Builds and checks the text cursors that carry a paging position between requests. A version 1
 * cursor holds an offset and the fingerprint of its query; decoding unwraps the text through
 * cursor_text, then checks version, offset and fingerprint in that order, so the first mismatch
 * selects the error.
 */
#include "src/files/cursor.h"

#include <charconv>

#include "platform/base/base64.h"
#include "platform/base/sha256.h"
#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::files {

std::string cursor_fingerprint(const std::vector<std::string_view>& parts) {
  qova::base::Sha256Hasher h;
  for (auto p : parts) {
    h.update(p);
    // The separator keeps part boundaries in the hash: "ab","c" and "a","bc" would otherwise give
    // the same fingerprint. The explicit length is needed because a plain "\0" literal converts to
    // an empty view.
    h.update(std::string_view("\0", 1));
  }
  return h.finish_hex();
}

std::string encode_cursor(std::uint64_t offset, std::string_view fingerprint) {
  std::string text = "1:" + std::to_string(offset) + ":" + std::string(fingerprint);
  return qova::base::base64url_encode(text, qova::base::Padding::None);
}

std::optional<std::string> decode_base64url_canonical(std::string_view text) {
  auto d = qova::base::base64url_decode(text, qova::base::Padding::None);
  if (!d) return std::nullopt;
  return std::move(*d);
}

FileResult<std::string> cursor_text(std::string_view cursor) {
  // Checked before decoding, so an oversized cursor costs no decoding work.
  if (cursor.size() > kMaxCursorChars) return fail(code::kInvalidCursor, msg::kCursorInvalid);
  auto bytes = decode_base64url_canonical(cursor);
  if (!bytes || !qova::base::is_valid_utf8(*bytes)) return fail(code::kInvalidCursor, msg::kCursorInvalid);
  return std::move(*bytes);
}

FileResult<std::uint64_t> decode_cursor(const std::optional<std::string>& cursor, std::string_view fingerprint) {
  if (!cursor) return 0;
  auto text = QOVA_TRY(cursor_text(*cursor));
  std::string_view t = text;
  auto colon = t.find(':');
  // Without a colon the whole text is taken as the version: "2" fails here, while a bare "1"
  // passes and fails on the next line.
  if (t.substr(0, colon) != "1") return fail(code::kInvalidCursor, msg::kCursorVersionInvalid);
  if (colon == std::string_view::npos) return fail(code::kInvalidCursor, msg::kCursorInvalid);
  std::string_view rest = t.substr(colon + 1);
  auto second = rest.find(':');
  std::string_view number = rest.substr(0, second);
  // Decimal digits with an optional leading '+'.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::uint64_t offset = 0;
  // One plus was removed above, so "+7" reads as 7, while "++7", "+-7" and "-7" are refused.
  if (number.empty() || number.front() == '+' || number.front() == '-')
    return fail(code::kInvalidCursor, msg::kCursorInvalid);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), offset);
  // Parsing stops at the first non-digit, so "12x" is caught by the end check; a number beyond 64
  // bits is caught by the error code.
  if (ec != std::errc() || end != number.data() + number.size()) return fail(code::kInvalidCursor, msg::kCursorInvalid);
  if (second == std::string_view::npos || rest.substr(second + 1) != fingerprint)
    return fail(code::kInvalidCursor, msg::kCursorOtherQuery);
  return offset;
}

}  // namespace qova_desktop_app_lib::files
