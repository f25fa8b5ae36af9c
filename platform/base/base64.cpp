/*
 * Turns bytes into base64 text and back for both alphabets. The short forms pick an alphabet and
 * call the three-argument ones, which do the work. Decoding runs in a fixed order: padding is
 * split off, characters and length are checked, and only then are bits gathered, so the final loop
 * can use table values without testing them.
 */
#include "platform/base/base64.h"

#include <array>

#include <fmt/format.h>

namespace qova::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by byte value, with -1 for a byte outside the alphabet. '=' is in neither alphabet, so
// it is -1 as well, and the decoder relies on that to catch one in the middle.
constexpr std::array<int8_t, 256> make_table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string describe_char(unsigned char c) {
  // Space and control bytes would be invisible between quotes, so they are shown in hex: a space
  // gives "byte 0x20".
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Padding padding) {
  std::string_view a = alphabet == Base64Alphabet::Url ? kUrl : kStd;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the step through unsigned char, a byte from 0x80 up could sign-extend and overwrite
  // its neighbours' bits in n.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += a[n >> 6 & 63];
    out += a[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero: "M" (0x4D) gives 19 and 16, so "TQ==".
    std::uint32_t n = b(i) << 16;
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    if (padding == Padding::Required) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = b(i) << 16 | b(i + 1) << 8;
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += a[n >> 6 & 63];
    if (padding == Padding::Required) out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Padding padding) {
  return base64_encode(bytes, Base64Alphabet::Standard, padding);
}
std::string base64url_encode(std::string_view bytes, Padding padding) {
  return base64_encode(bytes, Base64Alphabet::Url, padding);
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
  const auto& table = alphabet == Base64Alphabet::Url ? kUrlTable : kStdTable;
  const char* name = alphabet == Base64Alphabet::Url ? "base64url" : "base64";
  // Split off the padding.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && padding == Padding::None)
    return fail(fmt::format("the {} text has '=' padding, which is not allowed here", name));
  // The count stops at three, which is enough to tell too many from two.
  if (pad > 2) return fail(fmt::format("the {} text ends with more than two '=' characters", name));
  // Bad characters first: they say more than a length does.
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (table[c] >= 0) continue;
    if (c == '=') return fail(fmt::format("the {} text has '=' before its end (position {})", name, i + 1));
    return fail(fmt::format("the {} text has the character {} at position {}, which is not in its alphabet", name,
                            describe_char(c), i + 1));
  }
  std::size_t rem = body.size() % 4;
  // One leftover character carries six bits, less than a byte.
  if (rem == 1) return fail(fmt::format("the {} text has a length that no byte sequence encodes", name));
  if (pad > 0 || padding == Padding::Required) {
    // Two leftover characters need two '=', three need one; "TQ=" is refused with 1 where 2
    // belong. Optional text without any '=' skips this test.
    std::size_t want = rem == 0 ? 0 : 4 - rem;
    if (pad != want) {
      if (pad == 0) return fail(fmt::format("the {} text is missing its '=' padding", name));
      return fail(fmt::format("the {} text has wrong padding: {} '=' where {} belong", name, pad, want));
    }
  }
  std::string out;
  // The 2 covers the one or two bytes of a last partial group.
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    int v = table[c];
    // Old bits run off the top of acc harmlessly, as at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "TQ==" and "TR==" would both decode to "M"; the second leaves 0001 in the four spare bits and
  // is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(
        fmt::format("the {} text has non-zero unused bits in its last character, so it is not canonical", name));
  return out;
}

Result<std::string> base64_decode(std::string_view text, Padding padding) {
  return base64_decode(text, Base64Alphabet::Standard, padding);
}
Result<std::string> base64url_decode(std::string_view text, Padding padding) {
  return base64_decode(text, Base64Alphabet::Url, padding);
}

}  // namespace qova::base
