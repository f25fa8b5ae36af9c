// files_ops_bench: search and read through the file command executor, side
// by side with their peers on the same generated tree, on one core.
//
//   name search     files_search "*.md"      vs  fdfind -HI -j1 -g '*.md'
//   content search  files_search "quokka"    vs  rg -j1 -uu -F -i -l --max-filesize 256K quokka
//                                                 and grep -r -i -F -l quokka
//   reads           chained 256 KiB files_read (envelopes built, and also
//                   serialised as the bridge sends them) vs dd bs=256K, from
//                   the page cache
//
// Everything (this process, its blocking pool and the peers it starts) runs
// pinned to one CPU. Figures are medians of interleaved runs; the ratio is
// ours over the peer's time (reads: our rate over dd's).
//
// usage: files_ops_bench [--runs N] [--read-mib M] [--json]
//        files_ops_bench --profile-search N [--profile-query '*.md'|quokka]
// With --json the last line is one JSON object of the per-round samples
// (bench/run-all reads it): name_ms, fd_ms, content_ms, rg_ms, grep_ms,
// read_ms, read_text_ms, dd_ms (arrays of ms) and read_bytes.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "src/files/executor.h"
#include "src/files/state.h"

namespace {

namespace fs = std::filesystem;
namespace files = qova_desktop_app_lib::files;
using Json = files::Json;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20'000;
constexpr const char* kNeedle = "quokka";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a command with its output thrown away; its wall time in ms.
double run_process(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return ms;
}

// The output of a command, for checking that both sides agree.
std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[8192];
  while (p && std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) ::pclose(p);
  std::sort(out.begin(), out.end());
  return out;
}

// 20,000 entries: about 1,000 folders up to four levels deep and 19,000
// small text files (100 to 600 bytes, about 6.5 MB in all, inside the
// content budget), a sixth of them .md, 2% holding the needle in mixed case.
void make_tree(const fs::path& root) {
  std::mt19937 rng(42);
  const char* words[] = {"alpha", "budget", "Report", "delta", "notes", "Meeting", "draft", "plan", "ideas", "todo"};
  const char* exts[] = {".md", ".txt", ".rs", ".json", ".csv", ".log"};
  std::vector<fs::path> dirs{root};
  int made = 0;
  while (made < 1000) {
    fs::path parent = dirs[rng() % dirs.size()];
    if (std::distance(root.begin(), root.end()) + 4 < std::distance(parent.begin(), parent.end())) continue;
    fs::path d = parent / (std::string(words[rng() % 10]) + "-" + std::to_string(made));
    fs::create_directory(d);
    dirs.push_back(d);
    ++made;
  }
  for (int i = made; i < kEntries; ++i) {
    fs::path dir = dirs[rng() % dirs.size()];
    std::string name = std::string(words[rng() % 10]) + "_" + std::to_string(i) + exts[rng() % 6];
    std::string text;
    std::size_t size = 100 + rng() % 500;
    while (text.size() < size) {
      text += words[rng() % 10];
      text += (rng() % 12 == 0) ? "\n" : " ";
    }
    if (rng() % 50 == 0) text.insert(text.size() / 2, " QuoKKa ");
    std::ofstream(dir / name, std::ios::binary) << text;
  }
}

struct Executor {
  std::shared_ptr<files::AppFilesState> state;
  Json run(const std::string& command, const Json& payload) { return files::execute(*state, command, payload); }
  Json ok(const std::string& command, const Json& payload) {
    Json e = run(command, payload);
    if (e["success"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), qova::base::dump(e).c_str());
      std::exit(1);
    }
    return e;
  }
};

// One files_search call: a whole walk, sorted, and its first page of 100.
void search_once(Executor& ex, const std::string& root, const std::string& query) {
  ex.ok("files_search", Json{{"query", query}, {"path", root}, {"limit", 100}});
}

std::vector<std::string> search_paths(Executor& ex, const std::string& root, const std::string& query,
                                      const std::string& matched_on) {
  std::vector<std::string> out;
  Json cursor = nullptr;
  for (;;) {
    Json payload{{"query", query}, {"path", root}, {"limit", 100}};
    if (!cursor.is_null()) payload["cursor"] = cursor;
    Json e = ex.ok("files_search", payload);
    for (const auto& r : e["data"]["results"])
      if (matched_on.empty() || r["matchedOn"] == matched_on) out.push_back(r["path"]);
    cursor = e["data"]["nextCursor"];
    if (cursor.is_null()) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the whole file in chained 256 KiB reads; the bytes read.
std::uint64_t read_chained(Executor& ex, const std::string& path, bool serialise, std::size_t* text_bytes) {
  std::uint64_t offset = 0;
  for (;;) {
    Json e = ex.ok("files_read", Json{{"path", path}, {"offset", offset}, {"maxBytes", 262144}});
    if (serialise) *text_bytes += qova::base::dump(e).size();
    const Json& d = e["data"];
    offset += d["bytesRead"].get<std::uint64_t>();
    if (d["eof"] == true) return offset;
  }
}

// Medians of both sides and their ratio, with the spread of the ratios of
// the interleaved pairs (lowest and highest).
void row(const char* what, const std::vector<double>& ours, const char* peer, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("  %-44s %9.2f ms   %-44s %9.2f ms   ratio %5.2f (pairs %4.2f-%4.2f)\n", what, median(ours), peer,
              median(theirs), median(ours) / median(theirs), ratios.front(), ratios.back());
}

struct Options {
  int runs = 11;
  int read_mib = 64;
  int profile = 0;            // --profile-search N: only N name and content searches
  int profile_reads = 0;      // --profile-reads N: only N chained reads of the file
  std::string profile_query;  // --profile-query Q: only the searches for Q
  bool json = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0)
      o.json = true;
    else if (i + 1 == argc)
      break;
    else if (std::strcmp(argv[i], "--runs") == 0)
      o.runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--profile-search") == 0)
      o.profile = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--profile-query") == 0)
      o.profile_query = argv[++i];
    else if (std::strcmp(argv[i], "--profile-reads") == 0)
      o.profile_reads = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--read-mib") == 0)
      o.read_mib = std::atoi(argv[++i]);
  }
  return o;
}

// The generated tree, a big file of `read_mib` MiB and a grant of both,
// under a new folder in /tmp.
struct Fixture {
  fs::path base, tree, big;
};

Fixture make_fixture(int read_mib) {
  char tmpl[] = "/tmp/qova-ops-bench-XXXXXX";
  Fixture f;
  f.base = fs::canonical(::mkdtemp(tmpl));
  f.tree = f.base / "g/tree";
  fs::create_directories(f.tree);
  make_tree(f.tree);
  f.big = f.base / "g/big.txt";
  {
    std::string block;
    while (block.size() < (1u << 20)) block += "The quick brown fox jumps over the lazy dog. 0123456789\n";
    block.resize(1u << 20);
    std::ofstream out(f.big, std::ios::binary);
    for (int i = 0; i < read_mib; ++i) out << block;
  }
  fs::create_directories(f.base / "data");
  std::ofstream(f.base / "data/app-file-grants.v1.json")
      << qova::base::dump(Json{{"version", 1},
                               {"grants", Json::array({Json{{"id", "00000000-0000-4000-8000-000000000001"},
                                                            {"path", (f.base / "g").native()},
                                                            {"displayName", "g"},
                                                            {"write", false},
                                                            {"createdAt", 0}}})}});
  return f;
}

// Only the reads, or else the searches, asked for, for a profiler.
void profile_only(Executor& ex, const Options& o, const Fixture& f) {
  const std::string root = f.tree.native();
  if (o.profile_reads > 0) {
    for (int i = 0; i < o.profile_reads; ++i) read_chained(ex, f.big.native(), false, nullptr);
    return;
  }
  for (int i = 0; i < o.profile; ++i) {
    if (o.profile_query.empty() || o.profile_query == "*.md") search_once(ex, root, "*.md");
    if (o.profile_query.empty() || o.profile_query == kNeedle) search_once(ex, root, kNeedle);
  }
}

// Both sides find the same things.
void compare_results(Executor& ex, const std::string& root) {
  auto ours_md = search_paths(ex, root, "*.md", "");
  auto fd_md = lines_of("fdfind -HI -j1 -g '*.md' " + root);
  auto ours_needle = search_paths(ex, root, kNeedle, "content");
  auto rg_needle = lines_of(std::string("rg -j1 -uu -F -i -l --max-filesize 256K ") + kNeedle + " " + root);
  auto grep_needle = lines_of(std::string("grep -r -i -F -l ") + kNeedle + " " + root);
  std::printf("tree: %d entries; *.md: ours %zu, fdfind %zu; content \"%s\": ours %zu, rg %zu, grep %zu\n", kEntries,
              ours_md.size(), fd_md.size(), kNeedle, ours_needle.size(), rg_needle.size(), grep_needle.size());
  if (ours_md != fd_md || ours_needle != rg_needle || ours_needle != grep_needle)
    std::printf("  WARNING: the result sets differ\n");
}

// The per-round samples, in ms.
struct Samples {
  std::vector<double> our_name, fd, our_content, rg, grep, our_read, our_read_text, dd;
  std::uint64_t read_bytes = 0;
  std::size_t text_bytes = 0;
};

Samples measure(Executor& ex, const Fixture& f, int runs) {
  Samples s;
  const std::string root = f.tree.native();
  const std::string dd_if = "if=" + f.big.native();
  run_process({"dd", dd_if, "of=/dev/null", "bs=256K"});  // page cache warm
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    search_once(ex, root, "*.md");
    s.our_name.push_back(ms_since(t0));
    s.fd.push_back(run_process({"fdfind", "-HI", "-j1", "-g", "*.md", root}));

    t0 = Clock::now();
    search_once(ex, root, kNeedle);
    s.our_content.push_back(ms_since(t0));
    s.rg.push_back(run_process({"rg", "-j1", "-uu", "-F", "-i", "-l", "--max-filesize", "256K", kNeedle, root}));
    s.grep.push_back(run_process({"grep", "-r", "-i", "-F", "-l", kNeedle, root}));

    t0 = Clock::now();
    s.read_bytes = read_chained(ex, f.big.native(), false, nullptr);
    s.our_read.push_back(ms_since(t0));
    t0 = Clock::now();
    s.text_bytes = 0;
    read_chained(ex, f.big.native(), true, &s.text_bytes);
    s.our_read_text.push_back(ms_since(t0));
    s.dd.push_back(run_process({"dd", dd_if, "of=/dev/null", "bs=256K"}));
  }
  return s;
}

void report(const Samples& s, const Options& o) {
  std::printf("one CPU (%d), medians of %d interleaved runs\n", sched_getcpu(), o.runs);
  row("files_search *.md (one call, first page)", s.our_name, "fdfind -HI -j1 -g '*.md'", s.fd);
  double rg_ms = median(s.rg), grep_ms = median(s.grep);
  row("files_search quokka (one call, first page)", s.our_content, "rg -j1 -uu -F -i -l --max-filesize 256K", s.rg);
  row("", s.our_content, "grep -r -i -F -l", s.grep);
  std::printf("  %-44s ratio to the faster peer %5.2f\n", "", median(s.our_content) / std::min(rg_ms, grep_ms));
  auto rate = [&](double ms) { return static_cast<double>(s.read_bytes) / (1 << 20) / (ms / 1000.0); };
  std::printf("  reads of %d MiB in 256 KiB steps:\n", o.read_mib);
  std::printf("    files_read, envelopes built          %8.0f MiB/s   dd bs=256K %8.0f MiB/s   our share %4.2f\n",
              rate(median(s.our_read)), rate(median(s.dd)), rate(median(s.our_read)) / rate(median(s.dd)));
  std::printf("    files_read, envelopes as JSON text   %8.0f MiB/s   (%zu bytes of text)   our share %4.2f\n",
              rate(median(s.our_read_text)), s.text_bytes, rate(median(s.our_read_text)) / rate(median(s.dd)));
  if (o.json)
    std::printf("%s\n", qova::base::dump(Json{{"name_ms", s.our_name},
                                              {"fd_ms", s.fd},
                                              {"content_ms", s.our_content},
                                              {"rg_ms", s.rg},
                                              {"grep_ms", s.grep},
                                              {"read_ms", s.our_read},
                                              {"read_text_ms", s.our_read_text},
                                              {"dd_ms", s.dd},
                                              {"read_bytes", s.read_bytes}})
                            .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  // One core for everything: threads made from here on, and children,
  // inherit the mask.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  const Fixture f = make_fixture(o.read_mib);
  Executor ex{files::AppFilesState::load(f.base / "data")};
  if (o.profile_reads > 0 || o.profile > 0) {
    profile_only(ex, o, f);
  } else {
    compare_results(ex, f.tree.native());
    report(measure(ex, f, o.runs), o);
  }
  std::error_code ec;
  fs::remove_all(f.base, ec);
  return 0;
}
