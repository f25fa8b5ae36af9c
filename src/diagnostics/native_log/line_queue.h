#pragma once
// The file log's line queue: a bounded multi-producer, single-consumer
// channel of text lines. Sending never blocks and takes no lock (one slot
// claim by compare-and-swap); the one receiver blocks until a line arrives
// or every sender is gone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qova_desktop_app_lib::native_log {

namespace detail {
struct LineChannel;
}

class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<detail::LineChannel> ch);
  LineSender(const LineSender& other);
  LineSender(LineSender&& other) noexcept;
  LineSender& operator=(LineSender other) noexcept;
  ~LineSender();

  // Queues the line unless the queue is full or has no receiver any more.
  bool try_send(std::string line) const;
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  void release();
  std::shared_ptr<detail::LineChannel> ch_;
};

class LineReceiver {
 public:
  LineReceiver() = default;
  explicit LineReceiver(std::shared_ptr<detail::LineChannel> ch);
  LineReceiver(LineReceiver&& other) noexcept = default;
  LineReceiver& operator=(LineReceiver&& other) noexcept;
  LineReceiver(const LineReceiver&) = delete;
  ~LineReceiver();

  // The next line; nothing once every sender is gone and the queue is empty.
  std::optional<std::string> recv();
  std::optional<std::string> try_recv();

 private:
  std::shared_ptr<detail::LineChannel> ch_;
};

// `capacity` is rounded up to a power of two (at least 2).
std::pair<LineSender, LineReceiver> line_channel(std::size_t capacity);

}  // namespace qova_desktop_app_lib::native_log
