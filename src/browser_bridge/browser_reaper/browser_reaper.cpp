/*
 * Picks the processes that can be tied to one Identity out of a process-table snapshot and ends
 * them in two rounds. plan_reap records each with the proof that admitted it, and
 * signal_revalidated repeats that proof on a newer snapshot before it signals. reap_started_before
 * joins the two, and its callers choose whether an age limit applies.
 */
#include "src/browser_bridge/browser_reaper/browser_reaper.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::browser_reaper {
namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p) {
    const auto& s = c.native();
    // A trailing slash yields an empty element, dropped here like ".": "/a/./b/" becomes "/", "a",
    // "b". A ".." is kept, so "a/../b" does not equal "b".
    if (s.empty() || s == ".") continue;
    parts.push_back(s);
  }
  return parts;
}

bool is_candidate(const ProcRecord& r, pid_t own_pid, std::optional<std::uint64_t> app_start) {
  // plan_reap dereferences exe and start_us without a test of its own and relies on this check.
  // Pids 0 and 1 and our own process are never candidates.
  if (r.pid <= 1 || r.pid == own_pid || !r.exe || !r.start_us) return false;
  // The comparison is strict because whole seconds cannot order two starts within one second: with
  // a limit of 100, a start at 99 qualifies and one at 100 does not.
  return !app_start || r.start_time < *app_start;
}

}  // namespace

std::string env_entry(std::string_view name, std::string_view value) {
  std::string e(name);
  e += '=';
  e += value;
  return e;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  // A leading "/" is a component of its own, so absolute and relative differ.
  return components(a) == components(b);
}

fs::path canonical_or_original(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // A path that cannot be resolved, such as a deleted folder, is used as given, so it can still be
  // compared by its components.
  return ec ? p : c;
}

bool Identity::matches_environment(const std::vector<std::string>& environ) const {
  const auto owner_entry = env_entry("QOVA_BROWSER_OWNER", owner);
  const auto socket_entry = env_entry("AGENT_BROWSER_SOCKET_DIR", socket_dir.native());
  bool has_owner = false, has_socket = false;
  for (const auto& e : environ) {
    has_owner = has_owner || e == owner_entry;
    has_socket = has_socket || e == socket_entry;
  }
  // Both entries must be present and equal in full. The owner is a fixed text, so the socket
  // folder is what ties the process to this Identity.
  return has_owner && has_socket;
}

bool Identity::is_bridge_process(const ProcRecord& r) const {
  if (!r.exe) return false;
  const auto name = r.exe->filename().native();
  if (!qova::base::is_valid_utf8(name)) return false;
  const auto lower = qova::base::ascii_lower(name);
  if (lower != "node" && lower != "node.exe") return false;
  if (r.cmd.size() < 2) return false;
  const auto script_name = bridge_script.filename().native();
  // Element 0 is the program itself, so the search for the script starts after it.
  for (std::size_t i = 1; i < r.cmd.size(); ++i) {
    const fs::path arg(r.cmd[i]);
    // Comparing the file name first avoids resolving every argument through the file system.
    if (arg.filename().native() != script_name) continue;
    if (paths_equal(canonical_or_original(arg), bridge_script)) return true;
  }
  return false;
}

bool Identity::is_daemon_executable(const fs::path& exe) const {
  if (!exe.has_parent_path() || !exe.has_filename()) return false;
  const auto name = exe.filename().native();
  if (!qova::base::is_valid_utf8(name) || name.size() < 14 || !name.starts_with("agent-browser-")) return false;
  // Only the folder is resolved, so a symbolic link is judged by its own name and the place it
  // lies in.
  return paths_equal(canonical_or_original(exe.parent_path()), daemon_dir);
}

// A name alone proves little, so plan_reap uses this test only for children of processes already
// recorded.
bool is_browser_family(const fs::path& exe) {
  const auto name = exe.filename().native();
  if (!qova::base::is_valid_utf8(name)) return false;
  const auto lower = qova::base::ascii_lower(name);
  return lower.find("chrome") != std::string::npos || lower.find("chromium") != std::string::npos;
}

bool OwnedProcess::still_owned(const ProcRecord& fresh, const Identity& identity) const {
  // A reused pid fails on the start times. A fresh record without start_us fails too, since an
  // empty optional never equals a value.
  if (fresh.pid != pid || fresh.start_time != start_time || fresh.start_us != start_us) return false;
  if (!fresh.exe || !paths_equal(*fresh.exe, exe) || fresh.cmd != cmd) return false;
  switch (proof) {
    case OwnershipProof::EnvironmentMarker: return identity.matches_environment(fresh.environ);
    case OwnershipProof::BridgeProcess: return identity.is_bridge_process(fresh);
    case OwnershipProof::DaemonExecutable: return identity.is_daemon_executable(*fresh.exe);
    // The parent is not consulted again: it may have ended since the plan, which gives its
    // children another parent.
    case OwnershipProof::BrowserFamily: return is_browser_family(*fresh.exe);
  }
  return false;
}

Identity identity_of(const fs::path& daemon_dir, const fs::path& socket_dir, const fs::path& bridge_script) {
  // socket_dir stays unresolved because matches_environment compares it as text with the value in
  // the process's environment.
  return {canonical_or_original(daemon_dir), socket_dir, canonical_or_original(bridge_script), "qova-desktop"};
}

std::vector<OwnedProcess> plan_reap(const std::vector<ProcRecord>& snapshot, const Identity& identity, pid_t own_pid,
                                    std::optional<std::uint64_t> app_start) {
  std::map<pid_t, OwnershipProof> recorded;
  for (const auto& r : snapshot) {
    if (!is_candidate(r, own_pid, app_start)) continue;
    // The first proof that holds is the one recorded, and still_owned later repeats that one
    // alone.
    if (identity.matches_environment(r.environ))
      recorded.emplace(r.pid, OwnershipProof::EnvironmentMarker);
    else if (identity.is_bridge_process(r))
      recorded.emplace(r.pid, OwnershipProof::BridgeProcess);
    else if (identity.is_daemon_executable(*r.exe))
      recorded.emplace(r.pid, OwnershipProof::DaemonExecutable);
  }
  // A child may be listed before its parent, so passes repeat until one adds nothing. With 50
  // under 60 under daemon 70, listed in that order, the first pass adds 60, the second 50, and the
  // third ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (const auto& r : snapshot) {
      if (!is_candidate(r, own_pid, app_start) || recorded.contains(r.pid)) continue;
      if (!r.parent || !recorded.contains(*r.parent) || !is_browser_family(*r.exe)) continue;
      recorded.emplace(r.pid, OwnershipProof::BrowserFamily);
      added = true;
    }
  }
  std::vector<OwnedProcess> plan;
  for (const auto& r : snapshot) {
    auto it = recorded.find(r.pid);
    if (it == recorded.end()) continue;
    plan.push_back(OwnedProcess{*r.exe, r.cmd, r.start_time, *r.start_us, r.pid, it->second});
    recorded.erase(it);  // one entry per pid
  }
  std::sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return plan;
}

std::vector<OwnedProcess> merge_reap_plans(const std::vector<OwnedProcess>& first,
                                           const std::vector<OwnedProcess>& second) {
  std::map<pid_t, OwnedProcess> merged;
  for (const auto& p : first) merged.insert_or_assign(p.pid, p);
  // The newer entry wins for a pid in both plans. Entries found only in the first stay, such as a
  // browser whose parent ended after SIGTERM and which the second plan can no longer link.
  for (const auto& p : second) merged.insert_or_assign(p.pid, p);
  std::vector<OwnedProcess> out;
  for (auto& [pid, p] : merged) out.push_back(std::move(p));
  return out;
}

void signal_revalidated(const std::vector<OwnedProcess>& targets, const Identity& identity, int sig) {
  if (targets.empty()) return;
  std::map<pid_t, const OwnedProcess*> by_pid;
  for (const auto& t : targets) by_pid[t.pid] = &t;
  // A target that has ended is absent from this new table and so gets no signal.
  for (const auto& fresh : qova::os::list_processes()) {
    auto it = by_pid.find(fresh.pid);
    if (it == by_pid.end() || !it->second->still_owned(fresh, identity)) continue;
    // The start time is read once more through a pidfd held for the process.
    (void)qova::os::signal_if_started_at(fresh.pid, it->second->start_us, sig);
  }
}

void reap_started_before(const Identity& identity, std::optional<std::uint64_t> app_start) {
  const auto first = plan_reap(qova::os::list_processes(), identity, ::getpid(), app_start);
  // With nothing to end, the pause and the second scan are skipped.
  if (first.empty()) return;
  signal_revalidated(first, identity, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto second = plan_reap(qova::os::list_processes(), identity, ::getpid(), app_start);
  signal_revalidated(merge_reap_plans(first, second), identity, SIGKILL);
}

void reap_with_identity(const Identity& identity, bool startup) {
  std::optional<std::uint64_t> app_start;
  if (startup) {
    if (auto own = qova::os::read_process(::getpid())) app_start = own->start_time;
  }
  reap_started_before(identity, app_start);
}

void reap_leftovers(const Identity& identity) { reap_with_identity(identity, true); }

void reap(const Identity& identity) { reap_with_identity(identity, false); }

}  // namespace qova_desktop_app_lib::browser_reaper
