#pragma once
// A long-lived thread of its own, for services that wait most of their
// life (the log writer, the hang watchdog, the sleep watcher, the error
// sender): named through set_thread_name (15 characters at most), told to
// stop through a token, and joined by its owner.
//
//   auto sender = ServiceThread::start("error-send", [](const CancelToken& stop) {
//     while (!stop.cancelled()) send_next(stop);
//   });
//   ...
//   sender->stop_and_join();   // or let the destructor do it
//
// A service the program lets outlive the run loop calls detach() and says
// so where it does; its thread then ends with the process.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"

namespace qova::rt {

class ServiceThread {
 public:
  using Body = std::function<void(const CancelToken& stop)>;

  ServiceThread() = default;
  // Starts `body` on a new thread named `name`. Fails with a sentence when
  // the system has no thread to give.
  static base::Result<ServiceThread> start(std::string_view name, Body body);

  ServiceThread(ServiceThread&&) noexcept = default;
  ServiceThread& operator=(ServiceThread&& other) noexcept;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  // Stops and joins (see stop_and_join).
  ~ServiceThread();

  const std::string& name() const { return name_; }
  const CancelToken& stop_token() const { return stop_; }
  bool running() const { return thread_.joinable(); }

  // Cancels the body's token; the body returns at its next check.
  void request_stop() const { stop_.cancel(); }
  // Cancels, then waits for the body to return. Called from the service's
  // own thread it only cancels (and lets the thread end by itself).
  void stop_and_join();
  // The thread runs on by itself until its body returns or the process
  // ends.
  void detach();

 private:
  std::string name_;
  CancelToken stop_;
  std::thread thread_;
};

}  // namespace qova::rt
