#pragma once
// Reporting, at start-up, of the hangs that the watchdog recorded in
// earlier runs: each unreported "hang-*.txt" in the log directory becomes
// one error-report event (paths and user names masked, text redacted), and
// after the client has delivered them all each file is renamed to
// "{name}.reported" so it is never sent again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/diagnostics/error_tracking/event.h"
#include "src/diagnostics/hang_report/analysis.h"

namespace qova_desktop_app_lib::error_tracking {
// Report frames for a heaviest path, outermost first: function, package and
// file name from the frame; in-app for the executable's own image.
std::vector<Frame> hang_frames(const std::vector<hang_report::SampleFrame>& path);
}  // namespace qova_desktop_app_lib::error_tracking

namespace qova_desktop_app_lib::hang_report {

inline constexpr std::size_t kSampleTextLimit = 8000;  // characters

struct ReportOptions {
  std::chrono::steady_clock::duration sign_in_wait = std::chrono::seconds(45);
  std::chrono::milliseconds flush_timeout{5000};
};

// Starts the thread "hang-report": waits for the first sign-in (at most
// `sign_in_wait`), then report_previous_hangs. Returns at once.
void start(const std::filesystem::path& log_dir, ReportOptions options = {});

// Sends one event per unreported hang file and renames them all after a
// successful flush (or when no client is bound). Answers the names sent.
std::vector<std::string> report_previous_hangs(const std::filesystem::path& log_dir, const ReportOptions& options = {});

// Every absolute path reduced to its delimiter, "…/" and its last component.
std::string mask_paths(std::string_view text);

// The sample's lines without the header lines that identify the machine or
// process, with paths masked and each standalone user name made "~".
std::vector<std::string> masked_sample_lines(std::string_view text, const std::vector<std::string>& user_names);

// USER, LOGNAME, USERNAME and the home directory's last component: sorted,
// distinct, none blank.
std::vector<std::string> user_names_to_hide();

// The masked lines, each with "\n", cut between lines to stay under the
// limit, then redacted.
std::string sample_text(std::string_view text, const std::vector<std::string>& user_names);

// "hang-20260102T030405Z.txt" -> "2026-01-02T03:04:05+00:00".
std::optional<std::string> sampled_at(std::string_view file_name);

// The event for one hang file's name and text.
error_tracking::Event hang_event(std::string_view file_name, std::string_view text,
                                 const std::vector<std::string>& user_names);

}  // namespace qova_desktop_app_lib::hang_report
