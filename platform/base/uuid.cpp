/*
 * Makes random bytes, hex strings and version 4 UUIDs from the kernel's random source, and
 * converts UUIDs from and to text. Uuid::v4 and random_hex draw through random_bytes, which aborts
 * the process rather than return without full data; try_random_bytes reports the failure instead.
 * Parsing strips an optional wrapper, then picks the form by length.
 */
#include "platform/base/uuid.h"

#include "platform/base/ascii.h"
#include "platform/base/fd.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qova::base {

bool try_random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // done is the count already filled, so each call asks for the remaining bytes and writes behind
  // them.
  const ssize_t n = transfer_all(size, [&](std::size_t done) { return ::getrandom(p + done, size - done, 0); });
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) == size) return true;
  errno = EIO;  // a source that gives nothing cannot fill the rest
  return false;
}

void random_bytes(void* out, std::size_t size) {
  if (!try_random_bytes(out, size)) std::abort();
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), raw.size());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) append_hex(out, b);
  return out;
}

Uuid Uuid::v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // Sets the top four bits of byte 6 to version 4 and the top two bits of byte 8 to the variant
  // 10. Bytes of FF become 4F and BF; the other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    // Long input is cut to its first 60 bytes so that the message stays short.
    return fail(fmt::format("\"{}\" is not a UUID: {}",
                            text.size() > 60 ? std::string(text.substr(0, 60)) + "..." : std::string(text), why));
  };
  std::string_view s = text;
  if (s.size() >= 9 && iequals_ascii(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
    if (s.size() != 36) return refuse("after \"urn:uuid:\" there must be 36 characters in the 8-4-4-4-12 form");
  } else if (!s.empty() && s.front() == '{') {
    if (s.size() != 38 || s.back() != '}')
      return refuse("a braced UUID is '{', 36 characters in the 8-4-4-4-12 form, and '}'");
    s = s.substr(1, 36);
  }
  Uuid u;
  // Wrapped forms arrive here with exactly 36 characters, so the form without hyphens is accepted
  // only bare.
  if (s.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_digit_value(s[2 * i]), lo = hex_digit_value(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return refuse("it has a character that is not a hex digit");
      u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  if (s.size() != 36) return refuse("it must be 36 characters (8-4-4-4-12) or 32 hex digits");
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return refuse("the hyphens must stand after the 8th, 12th, 16th and 20th hex digits");
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair does not straddle a hyphen position, and
    // the last pair starts at 34, which keeps i + 1 in range. A hyphen in any other place is
    // reported as a non-hex character.
    int hi = hex_digit_value(s[i]), lo = hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) return refuse("it has a character that is not a hex digit");
    u.bytes[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string s = to_simple();
  // Inserting from the back keeps the earlier positions valid; they count hex digits, not
  // characters of the final text.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace qova::base
