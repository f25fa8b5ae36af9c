#pragma once
// UTF-8 checks and repair, and full Unicode lower-casing.
//
// to_valid_utf8() replaces each maximal ill-formed subsequence with one
// U+FFFD, the "maximal subpart" practice of Unicode (chapter 3, U+FFFD
// substitution) and of WHATWG's UTF-8 decoder:
//   "\xC0\xAF"     -> two U+FFFD (C0 can never start a sequence)
//   "\xE0\x80"     -> two U+FFFD (E0 needs A0..BF next)
//   "\xED\xA0\x80" -> three U+FFFD (surrogates are refused at A0)
//   "\xE2\x82"     -> one U+FFFD (a truncated but valid prefix)
// Valid text is returned unchanged. Every name and path that enters JSON
// goes through it (nlohmann throws when writing invalid UTF-8).
#include <string>
#include <string_view>

namespace qova::base {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed sequence that starts at bytes[i] (i in
// range), or 0 with `bad` set to the length of the maximal ill-formed
// subpart (at least 1). A valid start that the end of `bytes` cuts short
// gives 0 with i + bad == bytes.size() (as does a lone invalid lead byte at
// the very end: its value tells the two apart).
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void append_code_point(std::string& out, char32_t c);

// Lossy conversion; the result is always valid UTF-8.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing (ICU, root locale, so "İ" becomes "i̇" and
// "ΑΣ" becomes "ας" with a final sigma). Invalid input is first repaired
// as to_valid_utf8 does.
std::string to_lower_unicode(std::string_view utf8);

// Full case folding (ICU u_strFoldCase, default options): the form for
// case-insensitive comparison ("Straße" and "STRASSE" fold alike).
std::string fold_case_unicode(std::string_view utf8);

}  // namespace qova::base
