/*
 * Reads a sampler's text report and decides what the main thread was stuck in. The text is cut
 * down to the lines of the first thread in the call graph, those lines are reduced to one heaviest
 * call path, and the path is judged for origin, culprit and what the culprit waited on. Function
 * names are made readable while the lines are parsed, so the marker lists further down are
 * compared with readable names and not with raw symbols. No state is kept between calls apart from
 * the compiled patterns.
 */
#include "src/diagnostics/hang_report/analysis.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <re2/re2.h>

#include "src/diagnostics/error_tracking/demangle.h"
#include "src/diagnostics/hang_report/lines.h"

namespace qova_desktop_app_lib::hang_report {
namespace {

// Marker lists. The first entries of each list are the macOS names; the
// Linux sampler's equivalents follow. Every main-thread stack on Linux
// passes through the GLib loop, so only its dispatch (a call-out) and its
// poll (idle) mark anything, never the loop itself.
constexpr std::array kCallOutMarkers = {
    std::string_view("_IS_CALLING_OUT_"),
    std::string_view("_dispatch_client_callout"),
    std::string_view("_dispatch_call_block_and_release"),
    std::string_view("__NSFireTimer"),
    std::string_view("g_main_dispatch"),
    std::string_view("g_main_context_dispatch"),
};
// Compared with the whole function name, unlike the call-out markers, which may sit anywhere
// inside a name.
constexpr std::array kIdleMarkers = {
    std::string_view("__CFRunLoopServiceMachPort"),
    std::string_view("_BlockUntilNextEventMatchingListInMode"),
    std::string_view("g_poll"),
};
// Frames at the bottom of the program's own stack. They are passed over in the search for a
// culprit, since blaming them would say nothing about the cause.
constexpr std::array kEntryFrames = {
    std::string_view("main"),
    std::string_view("qova_desktop_app::main"),
    std::string_view("qova_desktop_app_lib::run"),
};
constexpr std::array kRuntimePrefixes = {
    std::string_view("std::"),  std::string_view("core::"),  std::string_view("alloc::"),
    std::string_view("<std::"), std::string_view("<core::"), std::string_view("<alloc::"),
};
// Preferred in the first search for a culprit; other names from the program's image count only
// when no frame has this prefix.
constexpr std::string_view kOwnCodePrefix = "qova_desktop_app_lib::";
// Matched as substrings, so one entry covers decorated and related names: "psynch_cvwait" also
// finds "__psynch_cvwait", and "pthread_rwlock_" finds both the read and the write calls.
constexpr std::array kLockMarkers = {
    std::string_view("mutexwait"),
    std::string_view("psynch_cvwait"),
    std::string_view("psynch_rw"),
    std::string_view("Mutex::lock"),
    std::string_view("Thread::park"),
    std::string_view("Condvar::wait"),
    // glibc and GLib
    std::string_view("pthread_mutex_lock"),
    std::string_view("__lll_lock_wait"),
    std::string_view("pthread_cond_wait"),
    std::string_view("pthread_cond_timedwait"),
    std::string_view("pthread_cond_clockwait"),
    std::string_view("pthread_rwlock_"),
    std::string_view("g_mutex_lock"),
    std::string_view("g_rec_mutex_lock"),
    std::string_view("g_cond_wait"),
    std::string_view("g_rw_lock_"),
};
// Plumbing that sits under nearly any blocking call. It is skipped when naming the library waited
// on, so that a more telling one deeper in the path can be found.
constexpr std::array kLibrariesNotWaitedOn = {
    std::string_view("libxpc.dylib"),
    std::string_view("libdispatch.dylib"),
    std::string_view("libsystem_c.dylib"),
    std::string_view("libsystem_kernel.dylib"),
    std::string_view("libsystem_pthread.dylib"),
    std::string_view("libsystem_platform.dylib"),
    std::string_view("libc.so.6"),
    std::string_view("libpthread.so.0"),
    std::string_view("ld-linux-x86-64.so.2"),
};

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view m) { return s.find(m) != std::string_view::npos; });
}
template <std::size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view m) { return s.starts_with(m); });
}

// The groups are indentation with tree markers, sample count, function and library. The function
// is matched lazily and ends at the first " (in ", so "    + 2461 start  (in dyld)" gives six
// bytes of lead, 2461, "start" and "dyld".
const RE2& frame_pattern() {
  static const RE2 re(R"(^([\s+!:|]*)(\d+)\s+(.+?)\s+\(in ([^)]+)\))");
  return re;
}
const RE2& hash_suffix_pattern() {
  static const RE2 re(R"(::h[0-9a-f]{16}$)");
  return re;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string_view trim_start(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// The search resumes behind the inserted text, so a replacement is not itself replaced. `from`
// must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Accepts a count followed by "Thread_", with whitespace but no tree marker in front.
bool is_thread_header(std::string_view line) {
  auto t = trim_start(line);
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  t = trim_start(t.substr(i));
  return t.starts_with("Thread_");
}

}  // namespace

std::string_view origin_name(HangOrigin origin) {
  switch (origin) {
    case HangOrigin::app: return "app";
    case HangOrigin::system: return "system";
    case HangOrigin::idle: return "idle";
  }
  return "system";
}

std::string readable_symbol(std::string_view symbol) {
  std::string s = error_tracking::demangle_short(symbol).value_or(std::string(symbol));
  // The sampler prints C++ names demangled, with their ABI tags.
  error_tracking::strip_abi_tags(s);
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"$LT$", "<"},  {"$GT$", ">"},  {"$RF$", "&"},  {"$BP$", "*"},  {"$LP$", "("},  {"$RP$", ")"},  {"$C$", ","},
      {"$u20$", " "}, {"$u27$", "'"}, {"$u3b$", ";"}, {"$u5b$", "["}, {"$u5d$", "]"}, {"$u7b$", "{"}, {"$u7d$", "}"},
  };
  // Runs before the ".." step because that step looks for spaces: "a..b$u20$c" first becomes "a..b
  // c" and then keeps its dots, while "a..b" becomes "a::b".
  for (const auto& [from, to] : kEscapes) replace_all(s, from, to);
  if (s.find("..") != std::string::npos && s.find(' ') == std::string::npos) replace_all(s, "..", "::");
  // Last, so that a hash suffix whose separator was written ".." has become "::h" by now and is
  // removed too.
  RE2::Replace(&s, hash_suffix_pattern(), "");
  return s;
}

std::optional<Line> parse_line(std::string_view line) {
  std::string lead, count, function, library;
  if (!RE2::PartialMatch(line, frame_pattern(), &lead, &count, &function, &library)) return std::nullopt;
  Line out;
  auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), out.count);
  if (ec != std::errc() || ptr != count.data() + count.size()) return std::nullopt;
  // The depth is a byte width and not a level number; it is good only for comparing lines of the
  // same graph.
  out.depth = lead.size();
  out.function = readable_symbol(trim(function));
  out.library = std::move(library);
  return out;
}

// Takes the first thread printed as the main thread. Lines ahead of its header, and lines that do
// not parse, are dropped without ending the scan.
std::vector<Line> main_thread_lines(std::string_view text) {
  std::vector<Line> out;
  bool in_graph = false;
  int headers = 0;
  for (auto line : split_lines(text)) {
    if (!in_graph) {
      in_graph = trim_start(line).starts_with("Call graph:");
      continue;
    }
    if (is_thread_header(line)) {
      if (++headers == 2) break;
      continue;
    }
    if (trim(line).empty()) continue;
    auto parsed = parse_line(line);
    if (parsed && headers == 1) out.push_back(std::move(*parsed));
  }
  return out;
}

// The lines are a tree in printed order: a line's descendants follow it with greater depth. The
// half-open range [lo, hi) holds the children of the last chosen line. With depth/count pairs
// 2/10, 4/3, 4/7, 6/7, 2/5 the first round picks 2/10 and narrows the range to the middle three,
// the next picks 4/7 over 4/3, the last 6/7, giving counts 10, 7, 7.
std::vector<SampleFrame> heaviest_path(const std::vector<Line>& lines) {
  std::vector<SampleFrame> path;
  std::size_t lo = 0, hi = lines.size();
  while (lo < hi) {
    std::uint64_t d = lines[lo].depth;
    for (std::size_t i = lo; i < hi; ++i) d = std::min(d, lines[i].depth);
    // `hi` stands for "none yet". Some line has depth `d`, so `best` is a valid index once the
    // loop is done.
    std::size_t best = hi;
    for (std::size_t i = lo; i < hi; ++i)
      if (lines[i].depth == d && (best == hi || lines[i].count > lines[best].count)) best = i;
    path.push_back({lines[best].function, lines[best].library, lines[best].count});
    // The chosen line's subtree ends at the next line that is no deeper, or at the end of the
    // range.
    std::size_t end = hi;
    for (std::size_t i = best + 1; i < hi; ++i)
      if (lines[i].depth <= d) {
        end = i;
        break;
      }
    lo = best + 1;
    hi = end;
  }
  return path;
}

std::optional<HangSummary> summarize(std::vector<SampleFrame> path) {
  if (path.empty()) return std::nullopt;
  const std::size_t n = path.size();

  std::optional<std::size_t> callout;
  // Searched from the innermost frame outwards, so with nested event loops the latest call-out
  // counts and the frames that led to the outer loop are not blamed.
  for (std::size_t i = n; i-- > 0;)
    if (contains_any(path[i].function, kCallOutMarkers)) {
      callout = i;
      break;
    }
  const std::size_t from = callout ? *callout + 1 : 0;

  // Finds the innermost frame of the program's image inside the call-out, or in the whole path
  // when there is none, passing over entry points and language runtime names.
  auto program_frame = [&](bool need_own_prefix) -> std::optional<std::size_t> {
    for (std::size_t i = n; i-- > from;) {
      const auto& f = path[i];
      if (f.library != kOwnImage) continue;
      if (equals_any(f.function, kEntryFrames) || starts_with_any(f.function, kRuntimePrefixes)) continue;
      if (need_own_prefix && !f.function.starts_with(kOwnCodePrefix)) continue;
      return i;
    }
    return std::nullopt;
  };
  auto program = program_frame(true);
  if (!program) program = program_frame(false);

  const bool idle =
      std::any_of(path.begin(), path.end(), [](const SampleFrame& f) { return equals_any(f.function, kIdleMarkers); });

  HangSummary s;
  std::size_t culprit;
  // The order of the cases matters. A call-out outranks idle, because a poll inside a callback
  // still holds up the main thread; idle outranks a program frame, because without a call-out such
  // a frame merely started the loop. For main, g_main_dispatch, qova_desktop_app_lib::load,
  // inflate (in libz.so.1), the call-out is 1 and the program frame 2, so the origin is app, the
  // culprit is load and it waits on libz.so.1.
  if (program && callout) {
    s.origin = HangOrigin::app;
    culprit = *program;
  } else if (callout) {
    s.origin = HangOrigin::system;
    // Blames what the call-out called, or the call-out itself when it is the last frame.
    culprit = *callout + 1 < n ? *callout + 1 : *callout;
  } else if (idle) {
    s.origin = HangOrigin::idle;
    culprit = n - 1;
  } else if (program) {
    s.origin = HangOrigin::app;
    culprit = *program;
  } else {
    s.origin = HangOrigin::system;
    culprit = n - 1;
  }
  s.culprit = path[culprit];

  // Looks only at frames deeper than the culprit. A lock anywhere among them wins over a library
  // name; if neither is found, `waiting_on` stays empty.
  if (s.origin != HangOrigin::idle && culprit + 1 < n) {
    const bool lock = std::any_of(path.begin() + static_cast<std::ptrdiff_t>(culprit) + 1, path.end(),
                                  [](const SampleFrame& f) { return contains_any(f.function, kLockMarkers); });
    if (lock) {
      s.waiting_on = "a lock";
    } else {
      for (std::size_t i = culprit + 1; i < n; ++i) {
        const auto& lib = path[i].library;
        if (lib != s.culprit.library && !equals_any(lib, kLibrariesNotWaitedOn)) {
          s.waiting_on = lib;
          break;
        }
      }
    }
  }
  // Moved last, since the culprit and the searches above read from `path`.
  s.path = std::move(path);
  return s;
}

std::optional<HangSummary> analyze_sample(std::string_view text) {
  return summarize(heaviest_path(main_thread_lines(text)));
}

}  // namespace qova_desktop_app_lib::hang_report
