/*
 * Keeps the grant list, the watch registry and the transfer settings behind three separate locks,
 * so work on one does not hold up the others. load() cleans the data folder, reads the grants and
 * runs recovery before the state object exists, so no command sees a half-recovered folder. A
 * watch id enters the registry directly or through a reservation that is later armed. Its cancel
 * token also marks who owns the entry: code that replaces or removes an entry on a watch's behalf
 * compares tokens first. Cancelling takes tokens out under the lock and fires them after it.
 */
#include "src/files/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/net/endpoints.h"
#include "src/files/exports.h"
#include "src/files/grant_store.h"
#include "src/files/recovery.h"
#include "src/files/trash.h"

namespace qova_desktop_app_lib::files {

namespace {

// Our temporary files a crash can leave in the data folder: the grant
// file's and those of whole-file replacements (".<name>.<uuid>.tmp").
bool is_stale_temporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  if (name.starts_with(kGrantTempPrefix)) return true;
  // The tail is 36 characters of UUID plus the 4 of ".tmp", 40 in all. The shortest match has 43
  // characters: a dot, one character of name, a dot and the tail.
  constexpr std::size_t kUuid = 36, kTail = kUuid + 4;
  return name.size() > kTail + 2 && name[name.size() - kTail - 1] == '.' &&
         qova::base::Uuid::parse(name.substr(name.size() - kTail, kUuid)).has_value();
}

// The data folder itself may be reached through a link; its entries never.
void remove_stale_temporaries(const Path& dir) {
  qova::base::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened ends the clean-up quietly, since loading must go on without it.
  if (!folder) return;
  for (const auto& name : qova::base::names_at(folder.get()).value_or(std::vector<std::string>{})) {
    if (!is_stale_temporary(name)) continue;
    struct stat st;
    // The entry itself is examined, so a link or folder that merely has such a name stays. A
    // failed removal is ignored and tried again at the next load.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace

std::shared_ptr<AppFilesState> AppFilesState::load(const Path& app_data_dir) {
  remove_stale_temporaries(app_data_dir);
  remove_old_export_temps(join(app_data_dir, kExportTempRecordName));
  Path grants_path = join(app_data_dir, kGrantsFileName);
  Path trash_dir = join(app_data_dir, kTrashDirName);
  // Recovery acts only inside the grants as they are now.
  GrantStore store = load_grant_store(grants_path);
  start_file_temp_record(join(app_data_dir, kFileTempRecordName), store);
  recover_trash(trash_dir, store);
  // The paths and the store are moved only here, after the last step that still reads them.
  return std::make_shared<AppFilesState>(std::move(grants_path), std::move(trash_dir), std::move(store));
}

AppFilesState::AppFilesState(Path grants_path, Path trash_dir, GrantStore grants)
    : grants_path_(std::move(grants_path)), trash_dir_(std::move(trash_dir)), grants_(std::move(grants)) {}

// The result points into this object, so it must not outlive the state.
GrantsRead AppFilesState::read_grants() {
  // Without a token or a deadline the wait cannot fail.
  auto guard = grant_lock_.read();
  return GrantsRead(std::move(*guard), &grants_);
}

GrantsWrite AppFilesState::write_grants() {
  auto guard = grant_lock_.write();
  return GrantsWrite(std::move(*guard), &grants_);
}

FileResult<void> AppFilesState::persist(const GrantStore& store) const {
  return persist_grant_store(grants_path_, store);
}

FileResult<void> AppFilesState::register_watch(const std::string& watch_id, const qova::rt::CancelToken& token) {
  auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
  if (!map) return std::unexpected(io_error(msg::kWatchRegistryUnavailable));
  // The look-up and the insertion share one hold of the lock, so of two starts with the same id
  // only one succeeds.
  if ((*map)->contains(watch_id)) return fail(code::kWatchExists, msg::kWatchExists);
  (*map)->emplace(watch_id, token);
  return {};
}

std::shared_ptr<WatchReservation> AppFilesState::reserve_watch(const std::string& watch_id) {
  auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
  if (!map || (*map)->contains(watch_id)) return nullptr;
  // The registry and the reservation hold the same new token, by which arming and release later
  // recognise their own entry.
  qova::rt::CancelToken token;
  (*map)->emplace(watch_id, token);
  return std::make_shared<WatchReservation>(*this, watch_id, std::move(token));
}

FileResult<void> AppFilesState::arm_reserved_watch(const std::string& watch_id, const qova::rt::CancelToken& reserved,
                                                   const qova::rt::CancelToken& token) {
  auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
  if (!map) return std::unexpected(io_error(msg::kWatchRegistryUnavailable));
  auto it = (*map)->find(watch_id);
  // The entry may be gone, or belong to a later start that reused the id after a cancel. Neither
  // may be overwritten.
  if (it == (*map)->end() || !(it->second == reserved) || reserved.cancelled())
    return fail(code::kWatchCancelled, msg::kWatchCancelled);
  it->second = token;
  return {};
}

WatchReservation::~WatchReservation() {
  // Once armed, the entry carries the watch's own token and is the watch's to remove.
  if (!armed_) state_.unregister_watch(watch_id_, token_);
}

FileResult<void> WatchReservation::arm(const qova::rt::CancelToken& watch_token) {
  QOVA_TRY(state_.arm_reserved_watch(watch_id_, token_, watch_token));
  // Set only after success, so a reservation that failed to arm still releases its entry when
  // dropped.
  armed_ = true;
  return {};
}

void AppFilesState::unregister_watch(const std::string& watch_id, const qova::rt::CancelToken& token) {
  auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
  if (!map) return;
  auto it = (*map)->find(watch_id);
  // Without the comparison, a late clean-up of a cancelled watch would remove a newer watch under
  // the same id.
  if (it != (*map)->end() && it->second == token) (*map)->erase(it);
}

FileResult<Json> AppFilesState::watch_cancel(const std::string& watch_id) {
  qova::rt::CancelToken token;
  {
    auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
    if (!map) return std::unexpected(io_error(msg::kWatchRegistryUnavailable));
    auto it = (*map)->find(watch_id);
    if (it == (*map)->end()) return fail(code::kWatchNotFound, msg::kWatchNotActive);
    token = it->second;
    (*map)->erase(it);
  }
  // Cancelled outside the registry's lock: the watch's own clean-up takes it.
  token.cancel();
  Json out = Json::object();
  out["cancelled"] = true;
  out["watchId"] = watch_id;
  return out;
}

void AppFilesState::cancel_all_watches() {
  std::vector<qova::rt::CancelToken> tokens;
  {
    auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
    if (!map) return;
    for (auto& [id, token] : **map) tokens.push_back(token);
    (*map)->clear();
  }
  for (const auto& t : tokens) t.cancel();
}

TransferSettings AppFilesState::transfer_settings() const {
  std::lock_guard g(transfer_mutex_);
  // Until settings are set explicitly, each call derives them from the endpoints again.
  if (transfer_settings_) return *transfer_settings_;
  return TransferSettings::from_endpoints(qova::net::endpoints());
}

void AppFilesState::set_transfer_settings(TransferSettings settings) {
  std::lock_guard g(transfer_mutex_);
  transfer_settings_ = std::move(settings);
}

std::size_t AppFilesState::running_watches() {
  auto map = watches_.lock_or(msg::kWatchRegistryUnavailable);
  // Reservations not yet armed count too.
  return map ? (*map)->size() : 0;
}

}  // namespace qova_desktop_app_lib::files
