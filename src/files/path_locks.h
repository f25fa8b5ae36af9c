#pragma once
// Per-path locks for the file commands that change what is at a path
// (delete, move, undo, write): two commands that touch one path run their
// steps one after the other, so that a move's put-back of the item it
// displaced is never raced by another command taking the name.
//
// A command takes all of its paths at once: it waits until none of them is
// held by another command and then holds them all, so two commands that
// share two paths can never wait on each other.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

class PathLocks {
 public:
  class Held {
   public:
    Held() = default;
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

  // Waits until no other holder has any of `paths`, then holds them all
  // until the result is dropped.
  Held lock(const std::vector<Path>& paths);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;  // guarded by mutex_
};

}  // namespace qova_desktop_app_lib::files
