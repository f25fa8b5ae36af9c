#pragma once
// Ends the processes the bridge and the browser tool leave behind (the
// tool's daemon, the browser engine and its helpers, a bridge whose parent
// died), and nothing else. A process counts as this installation's only
// with a proof: the one-off marker variables with our socket folder, the
// bridge script under node, a daemon executable from our tool's folder, or
// a browser whose parent was proven ours. Each signal round re-reads the
// table and proves ownership again, and the signal goes through a pidfd
// opened for the process whose start time matched, so a pid taken over in
// the meantime is never hit.
//
// Blocking code (table scans, a 400 ms pause): run it on a thread of its
// own or on the blocking pool.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/proc_list.h"

namespace qova_desktop_app_lib::browser_reaper {

namespace fs = std::filesystem;
using qova::os::ProcRecord;

struct Identity {
  fs::path daemon_dir;     // canonical when it existed
  fs::path socket_dir;     // as computed
  fs::path bridge_script;  // canonical when it existed
  std::string owner;

  bool matches_environment(const std::vector<std::string>& environ) const;
  bool is_bridge_process(const ProcRecord& record) const;
  bool is_daemon_executable(const fs::path& exe) const;
};

enum class OwnershipProof { EnvironmentMarker, BridgeProcess, DaemonExecutable, BrowserFamily };

struct OwnedProcess {
  fs::path exe;
  std::vector<std::string> cmd;
  std::uint64_t start_time = 0;
  std::uint64_t start_us = 0;
  pid_t pid = 0;
  OwnershipProof proof = OwnershipProof::EnvironmentMarker;

  bool still_owned(const ProcRecord& fresh, const Identity& identity) const;
};

// This installation's identity from its folders and the bridge script (the
// caller keeps it for later reaps).
Identity identity_of(const fs::path& daemon_dir, const fs::path& socket_dir, const fs::path& bridge_script);

// At start-up: only processes that started in an earlier second than this
// one. After a bridge stop: no age limit.
void reap_leftovers(const Identity& identity);
void reap(const Identity& identity);
void reap_with_identity(const Identity& identity, bool startup);
// The two rounds (SIGTERM, 400 ms, re-plan, SIGKILL) with a given age
// limit in whole seconds since the epoch.
void reap_started_before(const Identity& identity, std::optional<std::uint64_t> app_start);

std::vector<OwnedProcess> plan_reap(const std::vector<ProcRecord>& snapshot, const Identity& identity, pid_t own_pid,
                                    std::optional<std::uint64_t> app_start);
std::vector<OwnedProcess> merge_reap_plans(const std::vector<OwnedProcess>& first,
                                           const std::vector<OwnedProcess>& second);
void signal_revalidated(const std::vector<OwnedProcess>& targets, const Identity& identity, int sig);

bool is_browser_family(const fs::path& exe);
// Component by component, without the file system: "a//b/./c/" == "a/b/c".
bool paths_equal(const fs::path& a, const fs::path& b);
fs::path canonical_or_original(const fs::path& p);
std::string env_entry(std::string_view name, std::string_view value);

}  // namespace qova_desktop_app_lib::browser_reaper
