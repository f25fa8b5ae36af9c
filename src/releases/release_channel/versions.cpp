/*
 * Decides whether the updater may offer a remote release. compare_versions returns a closure that
 * holds its two flags by value; the updater calls it with the running version text and the remote
 * release. The closure tests the flags first and falls back on release_order, which goes to the
 * build identifiers only when precedence is equal.
 */
#include "src/releases/release_channel/versions.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qova_desktop_app_lib::release_channel {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// With two digit-only identifiers, no number is built, so a long run of digits cannot overflow:
// "10" beats "9" because it has two digits against one.
std::strong_ordering build_identifier_order(std::string_view a, std::string_view b) {
  const bool da = all_digits(a), db = all_digits(b);
  if (da && db) {
    auto strip = [](std::string_view s) {
      auto at = s.find_first_not_of('0');
      // An identifier of zeros alone strips to empty text and so sorts below "1".
      return at == std::string_view::npos ? std::string_view() : s.substr(at);
    };
    auto va = strip(a), vb = strip(b);
    // Equal lengths without leading zeros compare by value as text.
    if (auto c = va.size() <=> vb.size(); c != 0) return c;
    if (auto c = va.compare(vb) <=> 0; c != 0) return c;
    // Reached with equal values: "007" has three characters, "7" one, so "7" comes first.
    return a.size() <=> b.size();
  }
  if (da) return std::strong_ordering::less;
  if (db) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering build_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = build_identifier_order(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering release_order(const qova::base::SemVer& a, const qova::base::SemVer& b) {
  if (auto c = a <=> b; c != 0) return c;
  return build_order(a.build, b.build);
}

qova::shell::plugins::updater::Comparator compare_versions(bool switch_flag, bool recovery_flag) {
  return [switch_flag, recovery_flag](std::string_view running,
                                      const qova::shell::plugins::updater::RemoteRelease& remote) {
    if (switch_flag) return true;
    auto r = qova::base::SemVer::parse(running);
    auto m = qova::base::SemVer::parse(remote.version);
    if (recovery_flag) {
      if (!r || !m) return running != remote.version;
      // Identical versions fall through, and the order below then answers false for them.
      if (!r->identical(*m)) return true;
    }
    if (!r || !m) return false;
    return release_order(*m, *r) == std::strong_ordering::greater;
  };
}

}  // namespace qova_desktop_app_lib::release_channel
