#pragma once
// Whole-text wildcard matching over bytes: "*" matches any run (the empty
// one too); with `question_mark` set, "?" matches any one byte; every other
// byte matches itself. Greedy with one back-track point, so linear in
// practice and never worse than pattern x text.
#include <cstddef>
#include <string_view>

namespace qova::base {

inline bool wildcard_match(std::string_view pattern, std::string_view text, bool question_mark) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ((question_mark && pattern[p] == '?') || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace qova::base
