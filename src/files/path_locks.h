#pragma once
// Per-path locks for the file commands that change what is at a path
// (delete, move, undo): two commands whose paths overlap run their steps
// one after the other, so that a move's put-back of the item it displaced
// is never raced by another command taking the name, and a rename of a
// folder never runs while a command is trashing or restoring an item
// inside it (its staged name, its copy and its roll-back all go by the
// folder's path).
//
// Paths overlap when they are equal or one is a component-wise ancestor of
// the other: a command on /q/E excludes one on /q/E/f and one on /q.
//
// A command takes all of its paths at once: it waits until none of them
// overlaps a path held by another command and then holds them all, so two
// commands can never wait on each other. Waiters are served in arrival
// order among those that overlap: a rename of a folder is not kept waiting
// for ever by a stream of commands inside it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

class PathLocks {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(other.owner_), paths_(std::move(other.paths_)) { other.owner_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class PathLocks;
    Held(PathLocks* owner, std::vector<std::string> paths) : owner_(owner), paths_(std::move(paths)) {}
    PathLocks* owner_ = nullptr;
    std::vector<std::string> paths_;
  };

  // Waits until no other holder has a path that overlaps one of `paths`
  // (absolute), then holds them all until the result is dropped.
  Held lock(const std::vector<Path>& paths);

 private:
  struct Waiter {
    std::uint64_t ticket;
    const std::vector<std::string>* names;
  };
  // With mutex_ held: `names` may be taken by the waiter with `ticket`.
  bool free_for(const std::vector<std::string>& names, std::uint64_t ticket) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> held_;  // guarded by mutex_; a path may be held by one holder only
  std::vector<Waiter> waiting_;    // guarded by mutex_; in arrival order
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
};

}  // namespace qova_desktop_app_lib::files
