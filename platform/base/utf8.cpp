/*
 * Checks and repairs UTF-8, encodes single code points, and lower-cases or case-folds text through
 * ICU. The checking and the repair both step through the text with utf8_sequence_at, which holds
 * the rules for well-formed sequences. The case functions share map_utf16, which repairs the
 * input, converts it to UTF-16, applies the ICU call and converts the result back.
 */
#include "platform/base/utf8.h"

#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace qova::base {
namespace {}  // namespace

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // The narrowed second byte keeps out overlong forms (E0 A0 80 is U+0800, F0 90 80 80 is
    // U+10000), surrogates (ED stops at 9F) and values past U+10FFFF (F4 8F BF BF).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;  // truncated valid prefix: one replacement for all of it
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // Counts the good bytes before the failure and leaves out the offending one, which may start
      // a sequence itself: in "\xE2\x82" followed by "A", bad is 2 and the "A" survives repair.
      bad = k;
      return 0;
    }
  }
  return need;
}

// Puts the low bits in groups of six behind a lead byte that tells the length: U+20AC becomes E2
// 82 AC. The value is not checked, so keeping it in range is up to the caller.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  if (utf8.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  // With no buffer, this call just measures: the length lands in len, and the overflow status is
  // the expected outcome.
  u_strFromUTF8WithSub(nullptr, 0, &len, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(len));
  // ICU functions return at once when status already holds a failure, so it must be cleared before
  // the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), len, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

std::string to_utf8(const std::u16string& s) {
  std::string out;
  if (s.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return out;
  out.resize(static_cast<std::size_t>(len));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  // The buffer has no room for a terminating NUL; ICU reports that as a warning, which U_FAILURE
  // does not count.
  if (U_FAILURE(status)) out.clear();
  return out;
}

template <class F>
std::string map_utf16(std::string_view utf8, F f) {
  std::string valid = to_valid_utf8(utf8);
  std::u16string src = to_utf16(valid);
  if (src.empty()) return valid;
  // Case mapping can lengthen text, as when folding turns "ß" into "ss", so there is some slack.
  // If it is too small, ICU returns the length needed and the second attempt uses exactly that.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len =
        f(dst.data(), static_cast<int32_t>(dst.size()), src.data(), static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    // On failure the caller gets the repaired text with its case unchanged, not an error.
    if (U_FAILURE(status)) return valid;
    dst.resize(static_cast<std::size_t>(len));
    return to_utf8(dst);
  }
  return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    std::size_t n = utf8_sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_sequence_at(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // bad is at least 1, so the loop moves on even over bytes that start nothing.
      i += bad;
    }
  }
  return out;
}

std::string to_lower_unicode(std::string_view utf8) {
  return map_utf16(utf8, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
    return u_strToLower(d, dn, s, sn, "", st);
  });
}

std::string fold_case_unicode(std::string_view utf8) {
  return map_utf16(utf8, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* st) {
    return u_strFoldCase(d, dn, s, sn, U_FOLD_CASE_DEFAULT, st);
  });
}

}  // namespace qova::base
