/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from its end inwards, build
 * part first, then pre-release, then the three numbers, and the first broken rule ends it with a
 * message that quotes the input. Ordering relies on the parser's refusal of leading zeros to
 * compare numeric identifiers as text. It leaves build identifiers out, while identical() counts
 * them.
 */
#include "platform/base/semver.h"

#include <charconv>

#include <fmt/format.h>

namespace qova::base {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty pieces so that the caller can refuse them: "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digits are never converted, so no length can overflow: "9" is below "10" by size, and at equal
// size text order is number order. A numeric identifier ranks below one that is not.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer one is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text, bool allow_v_prefix) {
  auto refuse = [&](std::string_view why) -> Result<SemVer> {
    return fail(fmt::format("\"{}\" is not a semantic version: {}", std::string(text.substr(0, 80)), why));
  };
  std::string_view s = text;
  if (allow_v_prefix && !s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  SemVer v;
  std::string_view build, pre;
  // The '+' is cut first because a build part may hold '-': in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) return refuse("'+' must be followed by build identifiers");
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return refuse("'-' must be followed by pre-release identifiers");
  }
  auto core = split_dots(s);
  if (core.size() != 3) return refuse("it must have the form MAJOR.MINOR.PATCH");
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    auto p = core[k];
    if (!is_digits(p)) return refuse("MAJOR, MINOR and PATCH must be numbers");
    if (p.size() > 1 && p[0] == '0') return refuse("a version number must not have leading zeros");
    // The digits are already checked, so what can fail here is the range: 18446744073709551616 is
    // one past the 64-bit limit.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *parts[k]);
    if (ec != std::errc() || end != p.data() + p.size()) return refuse("a version number is too large");
  }
  if (!pre.empty()) {
    for (auto id : split_dots(pre)) {
      if (id.empty()) return refuse("a pre-release identifier is empty");
      for (char c : id)
        if (!is_ident_char(c)) return refuse("identifiers may hold only ASCII letters, digits and '-'");
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return refuse("a numeric pre-release identifier must not have leading zeros");
      v.pre_release.emplace_back(id);
    }
  }
  if (!build.empty()) {
    // Leading zeros pass here, unlike in a pre-release: "1.0.0+001" is accepted.
    for (auto id : split_dots(build)) {
      if (id.empty()) return refuse("a build identifier is empty");
      for (char c : id)
        if (!is_ident_char(c)) return refuse("identifiers may hold only ASCII letters, digits and '-'");
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // The first identifier gets the '-' and later ones a '.', so "rc" and "1" print as "-rc.1".
  for (std::size_t i = 0; i < pre_release.size(); ++i) (out += i == 0 ? '-' : '.') += pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) (out += i == 0 ? '+' : '.') += build[i];
  return out;
}

bool SemVer::identical(const SemVer& o) const {
  return major == o.major && minor == o.minor && patch == o.patch && pre_release == o.pre_release && build == o.build;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, the version without a pre-release is the later one: 1.0.0 is above
  // 1.0.0-rc.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // All shared identifiers are equal here, so the longer list is larger: 1.0.0-rc is below
  // 1.0.0-rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace qova::base
