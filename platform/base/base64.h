#pragma once
// Base64 and base64url (RFC 4648 sections 4 and 5).
//
// Encoding writes '=' padding when asked. Decoding is strict: only the
// alphabet's characters (no whitespace, no mixing of the two alphabets),
// padding exactly as the Padding option says, and the unused low bits of the
// last character must be zero (so every text has one decoding and one
// encoding). Errors say which character or rule was broken.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qova::base {

enum class Base64Alphabet { Standard, Url };
enum class Padding {
  Required,  // decoding: length a multiple of 4 with '=' as needed; encoding: writes it
  None,      // decoding: '=' refused; encoding: none written
  Optional,  // decoding only: either form (but correct when present); encodes as None
};

std::string base64_encode(std::string_view bytes, Padding padding = Padding::Required);
std::string base64url_encode(std::string_view bytes, Padding padding = Padding::None);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Padding padding);

// Decoded bytes in a std::string (which may hold any byte).
Result<std::string> base64_decode(std::string_view text, Padding padding = Padding::Required);
Result<std::string> base64url_decode(std::string_view text, Padding padding = Padding::Optional);
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Padding padding);

}  // namespace qova::base
