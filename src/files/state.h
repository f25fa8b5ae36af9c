#pragma once
// AppFilesState: the shared state of agent file access, one per process.
// The setup code builds it once with AppFilesState::load(app_data_dir) and
// registers it as managed state; the file commands and the grant commands
// borrow it by type.
//
// Lock order: a command permit first, then the grant store's read side.
// The grant commands take the write side (and wait for every running file
// command); the watch registry's mutex is held only for map operations and
// never while the grant store is being waited for.
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/cancel.h"
#include "platform/rt/poisonable_mutex.h"
#include "platform/rt/rwlock.h"
#include "platform/rt/semaphore.h"
#include "src/files/errors.h"
#include "src/files/exports.h"
#include "src/files/grants.h"
#include "src/files/listing.h"
#include "src/files/path_locks.h"
#include "src/files/transfer.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kCommandPermits = 16;

// Shared access to the grant list. Movable, and may be released on another
// thread than the one that took it.
class GrantsRead {
 public:
  GrantsRead(qova::rt::ReadGuard guard, const GrantStore* store) : guard_(std::move(guard)), store_(store) {}
  const GrantStore& operator*() const { return *store_; }
  const GrantStore* operator->() const { return store_; }
  void unlock() { guard_.unlock(); }

 private:
  qova::rt::ReadGuard guard_;
  const GrantStore* store_;
};

// Exclusive access to the grant list.
class GrantsWrite {
 public:
  GrantsWrite(qova::rt::WriteGuard guard, GrantStore* store) : guard_(std::move(guard)), store_(store) {}
  GrantStore& operator*() const { return *store_; }
  GrantStore* operator->() const { return store_; }
  void unlock() { guard_.unlock(); }

 private:
  qova::rt::WriteGuard guard_;
  GrantStore* store_;
};

class AppFilesState;

// A watch id taken note of when its start was received, before the watch is
// armed: a cancel meanwhile cancels it. Released (its entry removed, unless
// the watch took it over) when dropped.
class WatchReservation {
 public:
  WatchReservation(AppFilesState& state, std::string watch_id, qova::rt::CancelToken token)
      : state_(state), watch_id_(std::move(watch_id)), token_(std::move(token)) {}
  WatchReservation(const WatchReservation&) = delete;
  WatchReservation& operator=(const WatchReservation&) = delete;
  ~WatchReservation();

  const std::string& watch_id() const { return watch_id_; }
  // A cancel came before the watch was armed.
  bool cancelled() const { return !armed_ && token_.cancelled(); }
  // The registered watch takes over the entry with its own token.
  // WATCH_CANCELLED "The file watch was cancelled." when a cancel (of this
  // id, or of every watch) came first.
  FileResult<void> arm(const qova::rt::CancelToken& watch_token);

 private:
  AppFilesState& state_;
  std::string watch_id_;
  qova::rt::CancelToken token_;
  bool armed_ = false;
};

class AppFilesState {
 public:
  // Reads and repairs "app-file-grants.v1.json" in `app_data_dir`, removes
  // the temporaries a crash left and finishes or undoes the trash
  // operations it interrupted (recover_trash). Never fails; the trash
  // folder is not created.
  static std::shared_ptr<AppFilesState> load(const Path& app_data_dir);

  AppFilesState(Path grants_path, Path trash_dir, GrantStore grants);
  AppFilesState(const AppFilesState&) = delete;
  AppFilesState& operator=(const AppFilesState&) = delete;

  const Path& grants_path() const { return grants_path_; }
  const Path& trash_dir() const { return trash_dir_; }

  // The grant store's fair readers-writer lock: requests are served in
  // arrival order, so a waiting grant change holds back later readers.
  GrantsRead read_grants();
  GrantsWrite write_grants();
  // Replaces the grant file with `store` (see persist_grant_store). Called
  // with the write side held.
  FileResult<void> persist(const GrantStore& store) const;
  // Requests queued for the grant store's lock (for diagnostics and tests).
  std::size_t grant_lock_waiting() const { return grant_lock_.waiting(); }

  qova::rt::Semaphore& command_permits() { return command_permits_; }
  // The locks of the paths that delete, move and undo change.
  PathLocks& path_locks() const { return path_locks_; }

  // The passes kept for the following pages of listings.
  ListPasses& list_passes() const { return list_passes_; }

  // ---- folder watches: the registry of running watches by id ----
  // Adds a running watch. WATCH_EXISTS when the id runs already; FILE_IO_ERROR
  // "The watch registry is unavailable." when its lock is broken.
  FileResult<void> register_watch(const std::string& watch_id, const qova::rt::CancelToken& token);
  // Takes note of a watch start as it is received; nothing (null) when the
  // id is in the registry already (the start then meets WATCH_EXISTS) or the
  // registry's lock is broken.
  std::shared_ptr<WatchReservation> reserve_watch(const std::string& watch_id);
  // Replaces the entry of `watch_id` that holds `reserved` with `token`;
  // WATCH_CANCELLED when there is none (it was cancelled), FILE_IO_ERROR
  // when the registry's lock is broken.
  FileResult<void> arm_reserved_watch(const std::string& watch_id, const qova::rt::CancelToken& reserved,
                                      const qova::rt::CancelToken& token);
  // Removes the entry of `watch_id` only when it still holds `token`.
  void unregister_watch(const std::string& watch_id, const qova::rt::CancelToken& token);
  // Removes and cancels one watch: {"cancelled":true,"watchId":id}, or
  // WATCH_NOT_FOUND "The file watch is not active.".
  FileResult<Json> watch_cancel(const std::string& watch_id);
  // Cancels every running watch and empties the registry (nothing when the
  // registry's lock is broken).
  void cancel_all_watches();
  std::size_t running_watches();
  // The next watch result's sequence number (the first is 1).
  std::uint64_t next_watch_sequence() { return watch_sequence_.fetch_add(1) + 1; }

  // ---- streamed exports: the live exports and the per-label generations ----
  const SharedExportRegistry& exports() const { return exports_; }
  // Cancels the exports that `label` began; the returned job deletes their
  // temporary files on the blocking pool (callers need not wait for it).
  std::future<void> cancel_exports_for_owner(std::string_view label) {
    return files::cancel_exports_for_owner(exports_, label);
  }

  // ---- transfer uploads: the object store of the process endpoints,
  // unless set otherwise (tests) ----
  TransferSettings transfer_settings() const;
  void set_transfer_settings(TransferSettings settings);

 private:
  Path grants_path_;
  Path trash_dir_;
  qova::rt::RwLock grant_lock_;
  GrantStore grants_;  // guarded by grant_lock_
  qova::rt::PoisonableMutex<std::map<std::string, qova::rt::CancelToken>> watches_;
  std::atomic<std::uint64_t> watch_sequence_{0};
  SharedExportRegistry exports_ = std::make_shared<ExportRegistry>();
  mutable std::mutex transfer_mutex_;
  std::optional<TransferSettings> transfer_settings_;  // guarded by transfer_mutex_
  qova::rt::Semaphore command_permits_{kCommandPermits};
  mutable PathLocks path_locks_;
  mutable ListPasses list_passes_;
};

}  // namespace qova_desktop_app_lib::files
