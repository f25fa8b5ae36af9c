// files_existing_match_bench: the existing-match scan of a folder watch,
// timed through scan_existing_match on generated trees, with a pattern that
// matches nothing so that every page of every pass is read.
//
//   flat_20000        20,000 files in one folder, not recursive
//   flat_20000_rec    the same folder, recursive (both passes)
//   tree_20000_rec    20,000 entries in 1,000 folders up to five deep, recursive
//   flat_200000       200,000 files in one folder, not recursive
//   flat_200000_rec   the same folder, recursive
//
// Beside each flat case, the floor that the paging sets: the folder read
// with readdir(3) once per page of each pass, doing nothing with the names.
// Figures are medians of interleaved runs. One JSON line on stdout.
//
// usage: files_existing_match_bench [--runs N] [--runs-large N] [--skip-large]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/files/existing_match.h"
#include "src/files/search.h"

namespace {

namespace fs = std::filesystem;
namespace files = qova_desktop_app_lib::files;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"alpha",   "budget", "Report", "delta", "notes",
                              "Meeting", "draft",  "plan",   "ideas", "todo"};
const char* const kExts[] = {".md", ".txt", ".rs", ".json", ".csv", ".log"};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void create_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::string file_name(std::mt19937& rng, int i) {
  return std::string(kWords[rng() % 10]) + "_" + std::to_string(i) + kExts[rng() % 6];
}

void make_flat(const fs::path& dir, int entries) {
  fs::create_directories(dir);
  std::mt19937 rng(7);
  for (int i = 0; i < entries; ++i) create_file(dir / file_name(rng, i));
}

// The shape of the search benchmark's tree: 1,000 folders, the rest files.
void make_tree(const fs::path& root, int entries) {
  fs::create_directories(root);
  std::mt19937 rng(42);
  std::vector<fs::path> dirs{root};
  const auto root_depth = std::distance(root.begin(), root.end());
  int made = 0;
  while (made < 1000) {
    fs::path parent = dirs[rng() % dirs.size()];
    if (root_depth + 4 < std::distance(parent.begin(), parent.end())) continue;
    fs::path d = parent / (std::string(kWords[rng() % 10]) + "-" + std::to_string(made));
    fs::create_directory(d);
    dirs.push_back(d);
    ++made;
  }
  for (int i = made; i < entries; ++i) create_file(dirs[rng() % dirs.size()] / file_name(rng, i));
}

// Reads `dir` once with readdir(3); the number of names.
std::size_t read_once(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Case {
  std::string name;
  fs::path dir;
  bool recursive;
  int entries;
  bool flat;
  bool large;
  std::vector<double> ms;
  std::vector<double> floor_ms;
};

// One timed scan of `c`, and for a flat folder its floor: one plain read of
// the folder per page, in each pass. Gives the failures seen.
int measure_once(Case& c, const files::NameMatcher& matcher) {
  int failures = 0;
  auto t0 = Clock::now();
  auto r = files::scan_existing_match(c.dir, matcher, c.recursive, qova::rt::CancelToken());
  c.ms.push_back(ms_since(t0));
  if (!r || *r) {
    std::fprintf(stderr, "%s: unexpected answer %s\n", c.name.c_str(), !r ? r.error().message.c_str() : (*r)->c_str());
    ++failures;
  }
  if (!c.flat) return failures;
  const int pages = (c.entries + 199) / 200;
  auto f0 = Clock::now();
  for (int pass = 0; pass < (c.recursive ? 2 : 1); ++pass)
    for (int p = 0; p < pages; ++p)
      if (read_once(c.dir) != static_cast<std::size_t>(c.entries)) ++failures;
  c.floor_ms.push_back(ms_since(f0));
  return failures;
}

// The cases' figures as one JSON line.
std::string report_json(const std::vector<Case>& cases) {
  std::string json = "{\"bench\":\"existing_match\",\"pattern\":\"*.nomatch\",\"cases\":[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto [lo, hi] = std::minmax_element(c.ms.begin(), c.ms.end());
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s{\"name\":\"%s\",\"entries\":%d,\"recursive\":%s,\"runs\":%zu,\"median_ms\":%.1f,"
                  "\"min_ms\":%.1f,\"max_ms\":%.1f",
                  i ? "," : "", c.name.c_str(), c.entries, c.recursive ? "true" : "false", c.ms.size(), median(c.ms),
                  *lo, *hi);
    json += buf;
    if (!c.floor_ms.empty()) {
      double floor = median(c.floor_ms);
      std::snprintf(buf, sizeof buf, ",\"readdir_floor_ms\":%.1f,\"ratio_to_floor\":%.2f", floor, median(c.ms) / floor);
      json += buf;
    }
    json += "}";
  }
  json += "]}";
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int runs_large = 3;
  bool skip_large = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--runs-large") == 0 && i + 1 < argc)
      runs_large = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--skip-large") == 0)
      skip_large = true;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--runs-large N] [--skip-large]\n", argv[0]);
      return 2;
    }
  }

  char tmpl[] = "/tmp/qova-scan-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = fs::canonical(made);
  make_flat(base / "flat20k", 20'000);
  make_tree(base / "tree20k", 20'000);
  if (!skip_large) make_flat(base / "flat200k", 200'000);

  std::vector<Case> cases = {
      {"flat_20000", base / "flat20k", false, 20'000, true, false, {}, {}},
      {"flat_20000_rec", base / "flat20k", true, 20'000, true, false, {}, {}},
      {"tree_20000_rec", base / "tree20k", true, 20'000, false, false, {}, {}},
  };
  if (!skip_large) {
    cases.push_back({"flat_200000", base / "flat200k", false, 200'000, true, true, {}, {}});
    cases.push_back({"flat_200000_rec", base / "flat200k", true, 200'000, true, true, {}, {}});
  }

  auto matcher = files::glob_regex("*.nomatch");
  if (!matcher) {
    std::fprintf(stderr, "glob_regex failed\n");
    return 1;
  }
  files::NameMatcher shared(std::move(*matcher));
  int failures = 0;
  const int rounds = std::max(runs, runs_large);
  for (int round = 0; round < rounds; ++round) {
    for (auto& c : cases) {
      if (round >= (c.large ? runs_large : runs)) continue;
      failures += measure_once(c, shared);
    }
  }

  std::printf("%s\n", report_json(cases).c_str());

  std::error_code ec;
  fs::remove_all(base, ec);
  return failures ? 1 : 0;
}
