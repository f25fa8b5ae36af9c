#pragma once
// Reading a main-thread sample (the sampler's text report) without any
// symbol server: the main thread's heaviest call path, the frame to blame,
// where the hang comes from and what the blamed frame was waiting on.
// Pure text processing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qova_desktop_app_lib::hang_report {

// The executable's image name as the sampler prints it after "(in".
inline constexpr std::string_view kOwnImage = "qova-desktop-app";

// One call-graph line.
struct Line {
  std::string function;  // readable
  std::string library;   // as printed
  std::uint64_t count = 0;
  std::uint64_t depth = 0;  // bytes of indentation and tree markers
  bool operator==(const Line&) const = default;
};

struct SampleFrame {
  std::string function;
  std::string library;
  std::uint64_t count = 0;
  bool operator==(const SampleFrame&) const = default;
};

enum class HangOrigin { app = 0, system = 1, idle = 2 };
std::string_view origin_name(HangOrigin origin);  // "app", "system", "idle"

struct HangSummary {
  std::vector<SampleFrame> path;  // outermost caller first
  HangOrigin origin = HangOrigin::system;
  SampleFrame culprit;
  std::optional<std::string> waiting_on;
};

// `^([\s+!:|]*)(\d+)\s+(.+?)\s+\(in ([^)]+)\)` at the start of the line; a
// count that does not fit 64 bits gives nothing.
std::optional<Line> parse_line(std::string_view line);

// Demangled in the short form, ABI tags ("[abi:cxx11]") removed also from
// names printed demangled, symbol escapes ("$LT$", "$u20$", ...)
// replaced, ".." read as "::" in texts without spaces, a trailing
// "::h" + 16 hex digits removed.
std::string readable_symbol(std::string_view symbol);

// The parsed lines of the main thread: after "Call graph:", between the
// first and the second thread header.
std::vector<Line> main_thread_lines(std::string_view text);

// At each level the heaviest (earliest on a tie) of the shallowest lines.
std::vector<SampleFrame> heaviest_path(const std::vector<Line>& lines);

// Origin, culprit and what it waits on for a path; nothing for an empty one.
std::optional<HangSummary> summarize(std::vector<SampleFrame> path);

// The whole analysis; nothing when the text has no usable call graph.
std::optional<HangSummary> analyze_sample(std::string_view text);

}  // namespace qova_desktop_app_lib::hang_report
