#pragma once
// Template part of dialogs.h.
#include <condition_variable>
#include <mutex>

namespace qova::shell::plugins::dialogs {

template <class T>
base::Result<T> wait_on_main(App& app, std::function<void(Done<T>)> start, const rt::CancelToken& cancel) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto posted = app.run_on_main([slot, start = std::move(start)] {
    start([slot](base::Result<T> r) {
      std::lock_guard g(slot->mu);
      if (!slot->answer) slot->answer.emplace(std::move(r));
      slot->cv.notify_all();
    });
  });
  if (!posted) return base::fail("The dialog could not be opened because the application is closing.");
  std::unique_lock lock(slot->mu);
  if (!cancel.wait(slot->cv, lock, [&] { return slot->answer.has_value(); }))
    return base::fail("The dialog was abandoned.");
  return std::move(*slot->answer);
}

}  // namespace qova::shell::plugins::dialogs
