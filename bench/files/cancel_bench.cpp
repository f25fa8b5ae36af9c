// files_cancel_bench: how soon a reload of the calling page stops a running
// files_search, through the real dispatcher on the headless shell.
//
// A generated tree at the search's entry limit (20,000 entries, content to
// read) is searched from "main"; after a head start the page reloads, and
// the time from the reload to the page's answer is the latency. The full
// search's own time is printed beside it. Figures are medians.
//
// usage: files_cancel_bench [--runs N] [--head-start-ms M]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/headless/headless_app.h"
#include "src/files/state.h"
#include "src/lib/command_table.h"
#include "src/lib/dispatcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qova_desktop_app_lib::commands::Json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int head_start_ms = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--head-start-ms") == 0) head_start_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/qova-cancel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = fs::canonical(tmpl);
  const fs::path tree = root / "tree";
  const std::string text(4096, 'x');
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(tree / ("d" + std::to_string(d)));
    for (int f = 0; f < 499; ++f)
      std::ofstream(tree / ("d" + std::to_string(d)) / ("file-" + std::to_string(f) + ".txt")) << text;
  }
  fs::create_directories(root / "data");
  std::ofstream(root / "data/app-file-grants.v1.json") << Json{
      {"version", 1},
      {"grants", Json::array({Json{{"id", "00000000-0000-4000-8000-0000000000c1"},
                                   {"path", tree.native()},
                                   {"displayName", "tree"},
                                   {"write", false},
                                   {"createdAt", 1}}})}}.dump();

  auto states = std::make_shared<qova_desktop_app_lib::commands::StateRegistry>();
  states->manage<qova_desktop_app_lib::files::AppFilesState>(
      qova_desktop_app_lib::files::AppFilesState::load(root / "data"));
  qova::shell::Builder b;
  qova_desktop_app_lib::install_dispatcher(b, std::make_shared<qova_desktop_app_lib::CommandDispatcher>(
                                                  qova_desktop_app_lib::build_command_table(), states));
  qova::shell::headless::HeadlessApp app(std::move(b));
  (void)app.start();

  const Json search{{"command", "files_search"}, {"payload", {{"path", tree.native()}, {"query", "needle"}}}};
  std::vector<double> full, latency;
  int not_cancelled = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto whole = app.invoke("main", "app_files_execute", search);
    app.run_until([&] { return whole->done; }, std::chrono::minutes(2));
    full.push_back(ms(Clock::now() - t0));

    auto running = app.invoke("main", "app_files_execute", search);
    std::this_thread::sleep_for(std::chrono::milliseconds(head_start_ms));
    auto reloaded = Clock::now();
    app.load_page("main", qova::shell::PageLoad::Started, "qova-app://localhost/index.html");
    app.run_until([&] { return running->done; }, std::chrono::minutes(2));
    latency.push_back(ms(Clock::now() - reloaded));
    if (running->value.value("error", "") != "FILE_COMMAND_CANCELLED") ++not_cancelled;
  }
  std::printf("%-48s %10.2f\n", "full files_search, 20,000 entries (ms)", median(full));
  std::printf("%-48s %10.2f\n", "reload to cancelled answer (ms)", median(latency));
  std::printf("%-48s %10.2f\n", "slowest reload to answer (ms)", *std::max_element(latency.begin(), latency.end()));
  std::printf("%-48s %10d\n", "searches that finished before the reload", not_cancelled);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
