/*
 * Carries out the commands on the list of granted folders, which AppFilesState holds and hands out
 * through read and write guards. Each changing command edits a copy under the write guard and
 * gives it to persist; the list in memory is replaced only once that succeeds. Waiting for the
 * user in the dialog and cancelling watches come before the write guard is taken.
 */
#include "src/files/grant_commands.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/base/time.h"
#include "platform/base/uuid.h"
#include "src/files/listing.h"

namespace qova_desktop_app_lib::files {
namespace {

qova::base::Error plain(std::string_view sentence) { return qova::base::Error(std::string(sentence)); }
// A FileError reaches the web client as its sentence alone.
qova::base::Error plain(const FileError& e) { return qova::base::Error(e.message); }

qova::base::Result<void> persist_plain(const AppFilesState& state, const GrantStore& store) {
  if (auto r = state.persist(store); !r) return std::unexpected(plain(r.error()));
  return {};
}

}  // namespace

std::uint64_t now_millis() {
  auto t = qova::base::now();
  // A negative count cast to unsigned would wrap to a huge time.
  if (t.seconds < 0) return 0;
  // Nanoseconds are cut, not rounded: 2 s and 5,999,999 ns give 2005.
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

std::vector<FileGrant> grants_list(AppFilesState& state) {
  auto grants = state.read_grants();
  // The vector is copied out while the read guard still lives.
  return grants->grants;
}

qova::base::Result<std::optional<FileGrant>> grant_pick(AppFilesState& state, FolderPicker& picker) {
  PickOutcome outcome = picker.pick_folder(msg::kPickerTitle);
  if (std::holds_alternative<PickClosed>(outcome)) return std::unexpected(plain(msg::kPickerClosed));
  if (std::holds_alternative<PickCancelled>(outcome)) return std::optional<FileGrant>{};
  if (std::holds_alternative<PickedUri>(outcome)) return std::unexpected(plain(msg::kPickerNotLocal));
  const Path& chosen = std::get<PickedPath>(outcome).path;

  auto canon = real_path(chosen);
  if (!canon) return std::unexpected(plain(msg::kPickedUnavailable));
  struct stat st;
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(plain(msg::kPickedNotFolder));

  auto grants = state.write_grants();
  for (const auto& g : grants->grants) {
    // Stored paths are resolved afresh, so a grant whose folder is gone or now reached through a
    // link cannot match the chosen one.
    auto stored = grant_root(g.path);
    if (stored && *stored == *canon) return std::optional<FileGrant>(g);
  }
  // Tested after the search, so a folder already granted is still answered when the list is full;
  // with 127 grants one more fits, with 128 none.
  if (grants->grants.size() >= kMaxGrants)
    return std::unexpected(plain(fmt::format(fmt::runtime(msg::kGrantLimit), kMaxGrants)));

  FileGrant grant{qova::base::Uuid::v4().to_string(), *canon, display_name(*canon), false, now_millis()};
  GrantStore copy = *grants;
  copy.grants.push_back(grant);
  QOVA_TRY(persist_plain(state, copy));
  *grants = std::move(copy);
  return std::optional<FileGrant>(std::move(grant));
}

qova::base::Result<FileGrant> grant_set_write(AppFilesState& state, std::string_view grant_id, bool write) {
  auto grants = state.write_grants();
  std::size_t i = 0;
  while (i < grants->grants.size() && grants->grants[i].id != grant_id) ++i;
  if (i == grants->grants.size()) return std::unexpected(plain(msg::kGrantNotFound));
  GrantStore copy = *grants;
  copy.grants[i].write = write;
  QOVA_TRY(persist_plain(state, copy));
  // Copied before the move below empties the edited store.
  FileGrant changed = copy.grants[i];
  *grants = std::move(copy);
  return changed;
}

qova::base::Result<bool> grant_revoke(AppFilesState& state, std::string_view grant_id) {
  {
    auto grants = state.read_grants();
    bool known = false;
    for (const auto& g : grants->grants) known = known || g.id == grant_id;
    // An unknown id ends here, before any watch is disturbed. The read guard goes with this block,
    // so it is not held when write access is asked for.
    if (!known) return false;
  }
  state.cancel_all_watches();
  state.list_passes().forget();
  // The list may have changed since the read guard ended, so the id is looked for again; an
  // unchanged size after the erase shows it had gone.
  auto grants = state.write_grants();
  GrantStore copy = *grants;
  std::erase_if(copy.grants, [&](const FileGrant& g) { return g.id == grant_id; });
  // Another revoke came first.
  if (copy.grants.size() == grants->grants.size()) return false;
  QOVA_TRY(persist_plain(state, copy));
  *grants = std::move(copy);
  return true;
}

}  // namespace qova_desktop_app_lib::files
