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
