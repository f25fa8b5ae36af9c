/*
 * Reduces raw text to something fit for a prompt, working on code points instead of bytes.
 * decode() steps through the UTF-8 and is shared by trim(), sanitize_context() and
 * context_from_name(). A name goes through repair of invalid bytes, then space collapsing, then
 * the cut to length.
 */
#include "src/shell/launcher/text.h"

#include <vector>

#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::launcher::text {
namespace {

// Decodes one code point of valid UTF-8 at `i`; advances `i`. Returns
// U+FFFD (advancing one byte) for anything else.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte gives 0. E2 80 83 has
  // length 3 and builds 0x2, 0x80, then 0x2003.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xfffd;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cb & 0xc0) != 0x80) {
      // Only one byte is skipped, so the byte that broke the sequence is read again as a possible
      // lead byte.
      ++i;
      return 0xfffd;
    }
    c = (c << 6) | (cb & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Forward over the code points, remembering where the last non-space ends.
  std::size_t i = 0, first = std::string_view::npos, end = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode(s, i);
    if (!is_white_space(c)) {
      if (first == std::string_view::npos) first = at;
      // Moves past each non-space, so inner spaces survive: " a b " ends with first 1 and end 4,
      // giving "a b".
      end = i;
    }
  }
  if (first == std::string_view::npos) return s.substr(0, 0);
  return s.substr(first, end - first);
}

std::string sanitize_context(std::string_view raw) {
  std::string valid = qova::base::to_valid_utf8(raw);
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < valid.size()) {
    char32_t c = decode(valid, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = ' ';
    if (is_white_space(c)) {
      // A space is only remembered here and written before the next visible character, which drops
      // leading and trailing runs.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    qova::base::append_code_point(out, c);
  }
  return out;
}

std::optional<std::string> context_from_name(std::string_view raw, std::size_t max_chars) {
  std::string clean = sanitize_context(raw);
  if (clean.empty()) return std::nullopt;
  std::size_t i = 0, count = 0;
  while (i < clean.size() && count < max_chars) {
    decode(clean, i);
    ++count;
  }
  return clean.substr(0, i);
}

}  // namespace qova_desktop_app_lib::launcher::text
