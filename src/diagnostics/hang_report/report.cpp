/*
 * Sends the hang samples left in the log directory by earlier runs as error reports. A detached
 * thread waits a limited time for the first sign-in, lists the sample files, turns each into an
 * event, flushes them together and then renames the files so that they are not picked up again. On
 * the way into an event, a sample's call path is summarised and its text is stripped of
 * identifying header lines, directory paths, user names and secrets. The renaming depends on a
 * successful flush, which makes delivery at least once, with repeats possible.
 */
#include "src/diagnostics/hang_report/report.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "platform/base/atomic_file.h"
#include "platform/base/time.h"
#include "platform/base/utf8.h"
#include "platform/rt/service_thread.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/diagnostics/error_tracking/redact.h"
#include "src/diagnostics/error_tracking/telemetry.h"
#include "src/diagnostics/hang_report/lines.h"

namespace qova_desktop_app_lib::error_tracking {

// Keeps the order of the path, outermost caller first. The sampler gives no source file, so the
// library serves as both package and file name.
std::vector<Frame> hang_frames(const std::vector<hang_report::SampleFrame>& path) {
  std::vector<Frame> frames;
  frames.reserve(path.size());
  for (const auto& f : path) {
    Frame out;
    out.function = f.function;
    out.package = f.library;
    out.filename = f.library;
    out.in_app = f.library == hang_report::kOwnImage;
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace qova_desktop_app_lib::error_tracking

namespace qova_desktop_app_lib::hang_report {
namespace {

// Report header lines that describe the machine, the user or the process. A line that begins with
// one, after any indentation, is dropped whole.
constexpr std::string_view kHeaderPrefixes[] = {
    "Path:",    "Identifier:",   "Version:",       "Code Type:", "Parent Process:",    "Responsible:",
    "User ID:", "Load Address:", "Analysis Tool:", "Date/Time:", "Physical footprint", "Hardware model:",
};

// Group 1 is the start of the text or the character ahead of the path, group 2 the path itself.
// Requiring that boundary leaves a slash inside a word, as in "read/write", alone.
const RE2& path_pattern() {
  static const RE2 re(R"((^|[\s<(\["'=])(/[^\s<>"')\]]+))");
  return re;
}

// Counts code points by leaving out UTF-8 continuation bytes, so the three-byte ellipsis put in by
// `mask_paths` counts as one.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The code point that ends just before `pos`, or that starts at `pos`.
UChar32 code_point_before(std::string_view s, std::size_t pos) {
  // The edge of the text gives -1, as does a malformed sequence a negative value from U8_NEXT;
  // `is_alphanumeric` answers false for both, so they count as a word boundary.
  if (pos == 0) return -1;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(start);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}
UChar32 code_point_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return -1;
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Letters and digits of any script: Alphabetic, or a number (Nd, Nl, No).
bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Replaces the name by "~" where no letter or digit touches it. With the name "dev", "dev_tools"
// becomes "~_tools" and "device" is unchanged. The name must not be empty, since `find` would then
// hit at the same position for ever; `masked_sample_lines` skips empty names.
std::string hide_name(std::string_view line, std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = line.find(name, pos);
    if (hit == std::string_view::npos) break;
    const auto end = hit + name.size();
    const bool alone = !is_alphanumeric(code_point_before(line, hit)) && !is_alphanumeric(code_point_at(line, end));
    out.append(line.substr(pos, hit - pos));
    if (alone)
      out.push_back('~');
    else
      out.append(name);
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// A file already renamed to end in ".reported" fails the suffix test, which is what keeps it from
// being sent again.
bool is_hang_file(std::string_view name) {
  return name.starts_with("hang-") && name.ends_with(".txt") && name.size() >= 9;
}

// A 3 s sample is well under a megabyte; a file far larger is not one.
constexpr std::uint64_t kMaxHangFileBytes = 64u << 20;

// A failed read or text that is not valid UTF-8 gives an empty string, which `hang_event` turns
// into an unreadable-sample report, so the file is still reported.
std::string read_text(const std::filesystem::path& path) {
  auto data = qova::base::read_file(path, kMaxHangFileBytes);
  if (!data || !qova::base::is_valid_utf8(*data)) return {};
  return std::move(*data);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Cuts each absolute path down to its last component: "(/usr/lib/libz.so.1)" becomes
// "(…/libz.so.1)" and "/usr/lib/" becomes "…/lib". Text around the paths is copied as it is.
std::string mask_paths(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece m[3];
  // Shares the buffer of `text`, so the distance between a match's pointer and `text.data()` is an
  // offset into the text.
  const re2::StringPiece input(text.data(), text.size());
  while (pos < text.size() && path_pattern().Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const auto start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string_view p(m[2].data(), m[2].size());
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The boundary character belongs to the match and has to be written back, or the space or
    // bracket ahead of the path would be lost.
    out.append(m[1].data(), m[1].size());
    out.append("\u2026/");
    out.append(last);
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::vector<std::string> masked_sample_lines(std::string_view text, const std::vector<std::string>& user_names) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    // For a blank line the search gives npos, which `min` turns into the line's length; `substr`
    // then yields an empty view where npos would make it throw.
    const auto t = line.substr(std::min(line.size(), line.find_first_not_of(" \t\r\n\v\f")));
    if (std::any_of(std::begin(kHeaderPrefixes), std::end(kHeaderPrefixes),
                    [&](std::string_view h) { return t.starts_with(h); }))
      continue;
    // Paths go first and names second, because masking keeps the last component: for the user
    // "dev", "/home/dev" becomes "…/dev" and then "…/~".
    std::string masked = mask_paths(line);
    for (const auto& name : user_names)
      if (!name.empty()) masked = hide_name(masked, name);
    out.push_back(std::move(masked));
  }
  return out;
}

// Collects the spellings under which the user may appear: the login variables and the last
// component of the home directory, which can differ from them. The account database is asked only
// when HOME is unset or empty.
std::vector<std::string> user_names_to_hide() {
  std::vector<std::string> names;
  for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
    if (const char* v = std::getenv(var); v && qova::base::is_valid_utf8(v)) names.emplace_back(v);
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (!home.empty()) {
    auto last = std::filesystem::path(home).lexically_normal().filename().string();
    // A trailing slash survives normalisation and leaves no file name: for "/home/dev/" the parent
    // path is "/home/dev", whose last component is "dev". A home of "/" ends up empty and is
    // removed below.
    if (last.empty()) last = std::filesystem::path(home).parent_path().filename().string();
    names.push_back(qova::base::to_valid_utf8(last));
  }
  // A name made of whitespace would match ordinary spacing all over the sample.
  std::erase_if(names, [](const std::string& s) { return is_blank(s); });
  // `unique` drops only neighbours, so equal names, as USER and LOGNAME often are, must be brought
  // together first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string sample_text(std::string_view text, const std::vector<std::string>& user_names) {
  std::string out;
  std::size_t chars = 0;
  for (const auto& line : masked_sample_lines(text, user_names)) {
    const auto n = char_count(line);
    // Whole lines only. Passing this test means the line and its newline still fit: with a limit
    // of 10 and 5 characters used, a 4-character line brings the total to exactly 10.
    if (chars + n >= kSampleTextLimit) break;
    out.append(line);
    out.push_back('\n');
    chars += n + 1;
  }
  // Runs over the joined text after the limit was applied, so the result can differ in length from
  // what was counted.
  return error_tracking::redact(out);
}

std::optional<std::string> sampled_at(std::string_view name) {
  if (!name.starts_with("hang-") || !name.ends_with(".txt")) return std::nullopt;
  // Takes off 5 characters in front and 4 behind: a name of 25 characters leaves the 16 that the
  // timestamp form needs.
  const auto t = name.substr(5, name.size() - 9);
  // %Y%m%dT%H%M%SZ
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z' || !all_digits(t.substr(0, 8)) || !all_digits(t.substr(9, 6)))
    return std::nullopt;
  auto text = fmt::format("{}-{}-{}T{}:{}:{}Z", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                          t.substr(11, 2), t.substr(13, 2));
  // The checks above look at shape and not at ranges; digits the parser refuses as a date or time
  // give nothing.
  auto instant = qova::base::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  auto out = qova::base::format_rfc3339(*instant, qova::base::FractionDigits::None);
  if (out.ends_with("Z")) out = out.substr(0, out.size() - 1) + "+00:00";
  return out;
}

// Builds an event for any text, readable or not; the file name, and the masked sample text, are
// attached in both cases.
error_tracking::Event hang_event(std::string_view file_name, std::string_view text,
                                 const std::vector<std::string>& user_names) {
  using error_tracking::Event;
  Event e;
  e.level = error_tracking::Level::Warning;
  error_tracking::Exception x;
  x.type = "MainThreadHang";
  x.mechanism = error_tracking::Mechanism{"hang_watch", true};

  auto summary = analyze_sample(text);
  if (summary) {
    // The summary's strings are masked before any of them is copied into the message, fingerprint,
    // tags or frames; `sample_text` masks the raw text separately.
    for (auto& f : summary->path) {
      f.function = mask_paths(f.function);
      f.library = mask_paths(f.library);
    }
    summary->culprit.function = mask_paths(summary->culprit.function);
    summary->culprit.library = mask_paths(summary->culprit.library);
    if (summary->waiting_on) summary->waiting_on = mask_paths(*summary->waiting_on);

    const auto& c = summary->culprit;
    // An idle sample was taken too late to show the cause, so the message names no culprit, though
    // the fingerprint and extras still carry the frame found.
    if (summary->origin == HangOrigin::idle) {
      x.value = "Main thread hung; the sample caught it idle after it recovered";
    } else {
      const auto where = fmt::format("{} ({})", c.function, c.library);
      x.value = summary->waiting_on ? fmt::format("Main thread hung in {}, waiting on {}", where, *summary->waiting_on)
                                    : fmt::format("Main thread hung in {}", where);
    }
    x.frames = error_tracking::hang_frames(summary->path);
    // Groups hangs by origin and blamed function; sample counts and the library waited on vary
    // between occurrences and stay out of it.
    e.fingerprint = {"main-thread-hang", std::string(origin_name(summary->origin)), c.function};
    e.tags["hang.origin"] = std::string(origin_name(summary->origin));
    e.tags["hang.culprit_library"] = c.library;
    if (summary->waiting_on) e.tags["hang.waiting_on"] = *summary->waiting_on;
    e.extra["culprit"] = c.function;
    e.extra["culprit_samples"] = c.count;
  } else {
    x.value = "Main thread hung; the sample could not be read";
    // A fixed fingerprint puts the unreadable samples into one group.
    e.fingerprint = {"main-thread-hang", "unreadable-sample"};
    e.tags["hang.origin"] = "unknown";
  }
  e.exceptions.push_back(std::move(x));
  e.extra["sample_file"] = std::string(file_name);
  if (auto at = sampled_at(file_name)) e.extra["sampled_at"] = *at;
  e.extra["sample"] = sample_text(text, user_names);
  return e;
}

// Returns the names of the files found, whether or not they were delivered or renamed. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> report_previous_hangs(const std::filesystem::path& log_dir, const ReportOptions& options) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return names;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    // An error part-way ends the listing; the names gathered so far are still reported.
    if (ec) break;
    auto name = it->path().filename().string();
    if (!qova::base::is_valid_utf8(name) || !is_hang_file(name)) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return names;

  const auto users = user_names_to_hide();
  for (const auto& name : names) error_tracking::capture_event(hang_event(name, read_text(log_dir / name), users));

  if (!error_tracking::flush(options.flush_timeout)) return names;  // all are sent again next start
  for (const auto& name : names) {
    // A failed rename is passed over, so it does not hold up the other files; the file keeps its
    // name and is reported again at the next start.
    std::error_code rename_ec;
    std::filesystem::rename(log_dir / name, log_dir / (name + ".reported"), rename_ec);
  }
  return names;
}

void start(const std::filesystem::path& log_dir, ReportOptions options) {
  // It may wait for the first sign-in past the end of the run loop; it ends
  // with the process. Without a thread the files wait for the next start.
  auto reporter = qova::rt::ServiceThread::start("hang-report", [dir = log_dir, options](const qova::rt::CancelToken&) {
    error_tracking::guard_thread([&] {
      // The answer is not used: the wait gives the reports a chance to carry a user, and they go
      // out without one once the time is up.
      error_tracking::wait_for_first_sign_in(options.sign_in_wait);
      report_previous_hangs(dir, options);
    });
  });
  if (reporter) reporter->detach();
}

}  // namespace qova_desktop_app_lib::hang_report
