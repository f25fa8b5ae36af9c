/*
 * Carries log lines from many threads to one reader through a ring of cells held in a channel that
 * both ends share. A sender claims a slot, moves its line in, publishes it through the cell's
 * sequence number and then bumps a signal counter on which the reader sleeps. The channel also
 * counts live senders, so the reader can tell an idle queue from a finished one, and it notes when
 * the reader goes, so sending stops.
 */
#include "src/diagnostics/native_log/line_queue.h"

#include <bit>

namespace qova_desktop_app_lib::native_log {
namespace detail {

// Dmitry Vyukov's bounded queue: each cell carries a sequence number that
// says whether it is free for the producer of that round or full for the
// consumer.
struct LineChannel {
  struct Cell {
    std::atomic<std::size_t> seq;
    std::string line;
  };
  std::unique_ptr<Cell[]> cells;
  std::size_t mask;
  alignas(64) std::atomic<std::size_t> tail{0};  // producers
  alignas(64) std::atomic<std::size_t> head{0};  // the consumer
  std::atomic<std::uint32_t> signal{0};          // bumped on every push and sender drop
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_alive{true};

  explicit LineChannel(std::size_t capacity) : cells(new Cell[capacity]), mask(capacity - 1) {
    for (std::size_t i = 0; i < capacity; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }

  bool push(std::string& line) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells[pos & mask];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      // With four cells, position 5 maps to cell 1: sequence 5 means free, 2 means still holding
      // the line from position 1, so the queue is full. A larger sequence means another producer
      // took the position, so the tail is read again.
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.line = std::move(line);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  bool pop(std::string& out) {
    const std::size_t pos = head.load(std::memory_order_relaxed);
    Cell& c = cells[pos & mask];
    const std::size_t seq = c.seq.load(std::memory_order_acquire);
    // A slot claimed but not yet published also counts as empty, even if later slots are full,
    // which keeps lines in claim order.
    if (static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1) < 0) return false;  // empty
    out = std::move(c.line);
    c.line = std::string();
    head.store(pos + 1, std::memory_order_relaxed);
    // Frees the cell for the producer one lap on; it must follow the move out of the line.
    c.seq.store(pos + mask + 1, std::memory_order_release);
    return true;
  }

  void wake() {
    signal.fetch_add(1, std::memory_order_release);
    signal.notify_all();
  }
};

}  // namespace detail

LineSender::LineSender(std::shared_ptr<detail::LineChannel> ch) : ch_(std::move(ch)) {
  if (ch_) ch_->senders.fetch_add(1);
}
LineSender::LineSender(const LineSender& other) : ch_(other.ch_) {
  if (ch_) ch_->senders.fetch_add(1);
}
LineSender::LineSender(LineSender&& other) noexcept : ch_(std::move(other.ch_)) {}
LineSender& LineSender::operator=(LineSender other) noexcept {
  release();
  ch_ = std::move(other.ch_);
  return *this;
}
LineSender::~LineSender() { release(); }

void LineSender::release() {
  if (!ch_) return;
  if (ch_->senders.fetch_sub(1) == 1) ch_->wake();
  ch_.reset();
}

bool LineSender::try_send(std::string line) const {
  if (!ch_ || !ch_->receiver_alive.load(std::memory_order_acquire)) return false;
  if (!ch_->push(line)) return false;
  ch_->signal.fetch_add(1, std::memory_order_release);
  ch_->signal.notify_one();
  return true;
}

LineReceiver::LineReceiver(std::shared_ptr<detail::LineChannel> ch) : ch_(std::move(ch)) {}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (ch_) ch_->receiver_alive.store(false);
  ch_ = std::move(other.ch_);
  return *this;
}

LineReceiver::~LineReceiver() {
  if (ch_) ch_->receiver_alive.store(false, std::memory_order_release);
}

std::optional<std::string> LineReceiver::try_recv() {
  std::string out;
  if (ch_ && ch_->pop(out)) return out;
  return std::nullopt;
}

std::optional<std::string> LineReceiver::recv() {
  if (!ch_) return std::nullopt;
  std::string out;
  for (;;) {
    // Read before the queue is checked: a push after that check changes the counter, so the wait
    // returns at once instead of missing it.
    const auto seen = ch_->signal.load(std::memory_order_acquire);
    if (ch_->pop(out)) return out;
    if (ch_->senders.load(std::memory_order_acquire) == 0) {
      // The last sender may have pushed and gone since the first pop, so look once more before
      // reporting the end.
      if (ch_->pop(out)) return out;
      return std::nullopt;
    }
    ch_->signal.wait(seen, std::memory_order_acquire);
  }
}

std::pair<LineSender, LineReceiver> line_channel(std::size_t capacity) {
  // Masking needs a power of two, so 5 becomes 8. With a single cell, a full slot's sequence would
  // equal the next free position and be overwritten.
  auto ch = std::make_shared<detail::LineChannel>(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity));
  return {LineSender(ch), LineReceiver(ch)};
}

}  // namespace qova_desktop_app_lib::native_log
