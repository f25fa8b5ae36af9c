/*
 * Runs one body on a named thread and ties its end to the owning object, whose destruction or
 * reassignment cancels the token and joins. After detach() that link is gone, and stop_and_join()
 * returns without cancelling.
 */
#include "platform/rt/service_thread.h"

#include <system_error>

#include "platform/rt/pool.h"

namespace qova::rt {

base::Result<ServiceThread> ServiceThread::start(std::string_view name, Body body) {
  ServiceThread t;
  t.name_ = std::string(name.substr(0, 15));
  try {
    // The thread gets its own name, token and body, so the ServiceThread can be moved while it
    // runs.
    t.thread_ = std::thread([name = t.name_, stop = t.stop_, body = std::move(body)] {
      set_thread_name(name);
      body(stop);
    });
  } catch (const std::system_error& e) {
    return base::fail("The " + t.name_ + " thread could not be started: " + e.what() + ".");
  }
  return t;
}

ServiceThread& ServiceThread::operator=(ServiceThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    name_ = std::move(other.name_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ServiceThread::~ServiceThread() { stop_and_join(); }

void ServiceThread::stop_and_join() {
  if (!thread_.joinable()) return;
  stop_.cancel();
  // A thread cannot join itself; std::thread reports that as an error.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void ServiceThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace qova::rt
