/*
 * Trims and splits UTF-8 text at Unicode white space. Both operations decode one code point at a
 * time with utf8_code_point_at and return views into the caller's text, which must outlive them.
 * Bytes that do not decode count as ordinary text.
 */
#include "platform/base/white_space.h"

namespace qova::base {

std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // Gives the six payload bits of a continuation byte, or -1 if the text ends first or the byte is
  // of another kind.
  auto cont = [&](std::size_t i) -> int {
    if (at + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[at + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0)
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // Length 1 lets callers move on past a bad byte, and U+FFFD is not white space, so such bytes
  // stay in the result.
  return {0xFFFD, 1};
}

namespace {

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, since a sequence has at most
  // four bytes.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::size_t white_space_length_at(std::string_view utf8, std::size_t at) {
  auto [c, n] = utf8_code_point_at(utf8, at);
  return is_unicode_white_space(c) ? n : 0;
}

std::string_view trim_unicode_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t n = white_space_length_at(utf8, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = previous_start(utf8, end);
    auto [c, n] = utf8_code_point_at(utf8, start);
    // The code point must end exactly at end. With a space followed by a stray 0x80, the space
    // decodes with length 1 where 2 is needed, so trimming stops and both bytes stay.
    if (start + n != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view utf8) {
  std::vector<std::string_view> out;
  // npos means that no field is open. For "a  b", the first space closes the field at 0, the
  // second adds nothing, and "b" is pushed after the loop.
  std::size_t i = 0, field = std::string_view::npos;
  while (i < utf8.size()) {
    std::size_t n = white_space_length_at(utf8, i);
    if (n > 0) {
      if (field != std::string_view::npos) out.push_back(utf8.substr(field, i - field));
      field = std::string_view::npos;
      i += n;
      continue;
    }
    if (field == std::string_view::npos) field = i;
    i += utf8_code_point_at(utf8, i).second;
  }
  if (field != std::string_view::npos) out.push_back(utf8.substr(field));
  return out;
}

}  // namespace qova::base
