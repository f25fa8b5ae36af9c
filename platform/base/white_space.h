#pragma once
// Unicode White_Space over UTF-8 text, for the few places that split or
// trim the way the product's other clients do.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qova::base {

// The code point at `at` in UTF-8 text and its length in bytes; a byte that
// starts no complete sequence reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view utf8, std::size_t at);

// The 25 code points with the Unicode property White_Space.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length in bytes of the white space that starts at `at` in valid
// UTF-8, or 0 when the code point there is not white space.
std::size_t white_space_length_at(std::string_view utf8, std::size_t at);

// `utf8` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view utf8);

// The runs of `utf8` between Unicode white space (no empty fields).
std::vector<std::string_view> split_unicode_white_space(std::string_view utf8);

}  // namespace qova::base
