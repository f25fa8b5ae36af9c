#pragma once
// The module's diagnostics: one "[meeting_capture] " line on standard error.
#include <cstdio>
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::meeting_capture {

// The module's target in the file log.
inline constexpr std::string_view kLogTarget = "qova_desktop_app_lib::meeting_capture";

inline void print_line(const std::string& line) { std::fprintf(stderr, "[meeting_capture] %s\n", line.c_str()); }

}  // namespace qova_desktop_app_lib::meeting_capture
