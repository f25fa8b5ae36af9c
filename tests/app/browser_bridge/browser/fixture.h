#pragma once
// A private installation for the bridge's tests: data, resource and home
// folders under one temporary folder, fake programs written as shell
// scripts, the host pointed at them, and the events it emits recorded.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/browser_bridge/browser/bridge_state.h"
#include "src/browser_bridge/browser/commands.h"
#include "src/browser_bridge/browser/host.h"
#include "src/browser_bridge/browser/paths.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::browser::testing {

namespace fs = std::filesystem;

using qova::testing::read_file;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `s` without its line end.
inline std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline void write_program(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> list;
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [e, p] : list)
      if (e == name) out.push_back(p.get<std::string>());
    return out;
  }
};

struct BrowserFixture : ::testing::Test {
  qova::testing::TempDir tmp{"qova-browser"};
  fs::path root, data, resources, home, bin, log;
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<BridgeState> state = std::make_shared<BridgeState>();  // this test's own
  commands::StateRegistry states;                                        // what the rows borrow: `state`
  commands::Table table;

  void SetUp() override {
    root = tmp.path();
    data = root / "data";
    resources = root / "resources";
    home = root / "home";
    bin = root / "bin";
    log = root / "log";
    for (const auto& d : {data, resources, home, bin, log}) fs::create_directories(d);
    env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    use_state(state);
    register_commands(table);
  }

  // Makes `next` this test's state: the one the rows borrow and the one in
  // use, with this test's host.
  void use_state(std::shared_ptr<BridgeState> next) {
    state = std::move(next);
    states.manage<BridgeState>(state);
    install_bridge_state(state);
    install_host();
  }

  // The host of this test's state, every default filled in.
  Host host() const { return host_of(*state); }

  void install_host(std::chrono::seconds run_limit = std::chrono::seconds(120)) {
    Host h;
    h.data_dir = [d = data] { return qova::base::Result<fs::path>(d); };
    h.resource_dir = [r = resources] { return qova::base::Result<fs::path>(r); };
    h.env = qova::base::env_from_map(env);
    h.emit = [ev = events](std::string_view name, const Json& payload) {
      std::lock_guard lock(ev->mutex);
      ev->list.emplace_back(std::string(name), payload);
    };
    h.run_limit = run_limit;
    state->set_host(std::move(h));
  }

  fs::path prefix() const { return data / "bridge-node"; }
  fs::path tool() const { return prefix() / "node_modules" / ".bin" / "agent-browser"; }

  // A tool that records its arguments (one per line) and its input, then
  // acts on the first argument as `body` says.
  void install_tool(const std::string& body = "") {
    write_program(tool(), "printf '%s\\n' \"$@\" > " + (log / "tool-args").string() + "\n" + "env > " +
                              (log / "tool-env").string() + "\n" + body);
  }
  // The prefix as a finished installation leaves it.
  void install_packages(const std::string& device_client_version = "1.0.1") {
    write_file(prefix() / "node_modules" / "@qova-ai-global" / "device-client" / "package.json",
               "{\"name\": \"@qova-ai-global/device-client\", \"version\": \"" + device_client_version + "\"}");
    fs::create_directories(prefix() / "node_modules" / "cross-spawn");
  }

  commands::Answer call(const std::string& name, Json args = Json::object()) {
    const auto* row = table.find(name);
    EXPECT_NE(row, nullptr) << name;
    commands::Call c(name, std::move(args), "main", &states);
    return row->body(c);
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().message);
    return a ? std::get<Json>(a->value) : Json("failed");
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a) << name;
    return a ? std::string("succeeded") : a.error().message;
  }
};

}  // namespace qova_desktop_app_lib::browser::testing
