// One release check, download and install through the release channel
// module, the path of release_channel_check, release_channel_download and
// release_channel_install, against a release host of the caller's:
//
//   release_bench --host releases.bench.test --port 4443 --ca ca.pem
//                 --key <public key setting> --install-dir …/Qova.app
//                 [--download-dir DIR]
//
// The host serves /qova-desktop/channels.json naming a stable release, its
// manifest and the package. Prints one JSON line: check_download_ms (check,
// download and signature check, the progress payload of every chunk made
// as the command row makes it), check_ms (its check part), install_ms,
// idle_rss_kib (after one catalog request has warmed the HTTP client and
// TLS up) and peak_above_idle_kib (the peak RSS of the rest, from /proc/self/status
// after clear_refs reset it).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "src/releases/release_channel/release_channel.h"

namespace {

namespace rc = qova_desktop_app_lib::release_channel;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "release_bench: %s\n", what.c_str());
  return 1;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--host", "--port", "--ca", "--key", "--install-dir"})
    if (!args.contains(need)) return fail(std::string("missing ") + need);

  qova::net::ClientOptions http;
  http.ca_file = args["--ca"];
  http.use_endpoint_network = false;
  http.host_map = {{args["--host"], 443, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(args["--port"]))}};
  rc::Settings settings;
  settings.release_host = args["--host"];
  settings.http = http;
  settings.updater.public_key = args["--key"];
  settings.updater.current_version = "0.88.17";
  settings.updater.install_dir = args["--install-dir"];
  settings.updater.download_dir = args.contains("--download-dir") ? args["--download-dir"] : "";
  settings.updater.http = http;
  rc::ReleaseChannelState state(settings);

  if (auto warm = rc::catalog(settings, false); !warm) return fail(warm.error().message);
  const long idle = status_kib("VmRSS:");
  if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";  // the peak restarts from here

  auto started = Clock::now();
  rc::CheckArgs check_args;
  check_args.running_release_id = "0.88.17";
  auto checked = rc::check(state, check_args);
  if (!checked) return fail(checked.error().message);
  if ((*checked)["kind"] != "offer") return fail("no offer: " + checked->dump());
  const double check_ms = ms_since(started);
  const std::string id = (*checked)["offer"]["id"];
  std::size_t events = 0, payload_bytes = 0;
  auto downloaded = rc::download(state, id, [&](const nlohmann::ordered_json& payload) {
    ++events;
    payload_bytes += payload.dump().size();  // what an emission serialises
  });
  if (!downloaded) return fail(downloaded.error().message);
  const double check_download_ms = ms_since(started);

  auto install_started = Clock::now();
  if (auto installed = rc::install(state, id); !installed) return fail(installed.error().message);
  const double install_ms = ms_since(install_started);

  const long peak = status_kib("VmHWM:");
  nlohmann::ordered_json out = {{"check_download_ms", check_download_ms},
                                {"check_ms", check_ms},
                                {"install_ms", install_ms},
                                {"idle_rss_kib", idle},
                                {"peak_above_idle_kib", peak - idle},
                                {"events", events},
                                {"payload_bytes", payload_bytes}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
