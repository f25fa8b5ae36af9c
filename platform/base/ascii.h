#pragma once
// ASCII text helpers: case folding and comparison that leave every byte
// outside A-Z alone, hex digits and decimal numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qova::base {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of a hex digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digit of the low four bits of `v`, in lower or upper case.
constexpr char hex_digit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15];
}

// Appends the two hex digits of `byte`.
inline void append_hex(std::string& out, unsigned char byte, bool upper = false) {
  out += hex_digit(byte >> 4, upper);
  out += hex_digit(byte, upper);
}

// Decimal digits only (one at least), within 64 bits; with `allow_plus` a
// leading "+" is taken too.
constexpr std::optional<std::uint64_t> parse_decimal_u64(std::string_view v, bool allow_plus = false) {
  if (allow_plus && !v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace qova::base
