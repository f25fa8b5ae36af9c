#pragma once
// The line splitting the hang files and the reports share.
#include <string_view>
#include <vector>

namespace qova_desktop_app_lib::hang_report {

// Lines of the text, split at "\n" with a trailing "\r" removed; no line
// after a final "\n".
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace qova_desktop_app_lib::hang_report
