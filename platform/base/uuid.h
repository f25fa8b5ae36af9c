#pragma once
// UUIDs: random version 4 from getrandom(2), parsing of the usual text
// forms and lower-case hyphenated formatting.
//
// parse accepts, in any case, with no surrounding whitespace:
//   67e55044-10b1-426f-9247-bb680e5fe0c8           (hyphenated, 36)
//   67e5504410b1426f9247bb680e5fe0c8               (32 hex digits)
//   {67e55044-10b1-426f-9247-bb680e5fe0c8}         (braced)
//   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8  ("urn:uuid:" any case)
// All forms of the same value compare equal. Any version/variant parses.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random version-4 (RFC 9562) UUID. getrandom(2) blocks only until
  // the kernel's pool is first initialised at boot; it never fails on a
  // supported kernel (the process aborts if it does).
  static Uuid v4();
  static Result<Uuid> parse(std::string_view text);
  static Uuid nil() { return Uuid{}; }

  std::string to_string() const;  // lower-case hyphenated
  std::string to_simple() const;  // 32 lower-case hex digits
  unsigned version() const { return bytes[6] >> 4; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fills `out` from getrandom(2), going on after short reads and
// interruptions. False (errno set) when the system's random source failed.
bool try_random_bytes(void* out, std::size_t size);
// The same, aborting on a failure.
void random_bytes(void* out, std::size_t size);
// `bytes` random bytes as lower-case hex digits: a key or an id that
// cannot be guessed.
std::string random_hex(std::size_t bytes);

}  // namespace qova::base

template <>
struct std::hash<qova::base::Uuid> {
  std::size_t operator()(const qova::base::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};
