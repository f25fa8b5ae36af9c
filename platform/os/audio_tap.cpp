/*
 * Decides where incoming audio goes on a timeline counted in samples. Placement only does
 * arithmetic on a running position and answers how much silence to add or audio to drop. TapClock
 * holds samples itself: arrive() fills a stream's inbox, and take() first lays the inboxes on the
 * timeline through place(), then sums the part of each stream that is due.
 */
#include "platform/os/audio_tap.h"

#include <algorithm>
#include <utility>

namespace qova::os::audio {

std::int64_t Placement::place(std::int64_t at, std::int64_t n) {
  if (n <= 0) return 0;
  // The exchange clears the flag on the first delivery that has frames, whichever way the test
  // goes. With next_ 5000, tolerance 60, at 4800 and n 500, 200 frames are dropped, next_ becomes
  // 5300 and the answer is -200.
  if (std::exchange(reopened_, false) && at < next_ - tolerance_) {
    const std::int64_t dropped = std::min(n, next_ - at);
    next_ += n - dropped;
    return -dropped;
  }
  std::int64_t gap = 0;
  if (!placed_ || at > next_ + tolerance_) gap = std::max<std::int64_t>(0, at - next_);
  placed_ = true;
  next_ += gap + n;
  return gap;
}

std::int64_t Placement::fill_to(std::int64_t at) {
  if (at <= next_ + tolerance_) return 0;
  const std::int64_t gap = at - next_;
  placed_ = true;
  next_ = at;
  return gap;
}

void TapClock::arrive(std::uint32_t id, std::span<const float> samples, std::int64_t at) {
  auto& s = streams_[id];
  s.inbox.insert(s.inbox.end(), samples.begin(), samples.end());
  s.inbox_end = at + static_cast<std::int64_t>(samples.size());
}

void TapClock::forget(std::uint32_t id) { streams_.erase(id); }

void TapClock::place(Stream& s, std::int64_t now) {
  const auto n = static_cast<std::int64_t>(s.inbox.size());
  if (n == 0) return;
  // Nothing belongs after the present.
  const std::int64_t belongs_end = std::min(s.inbox_end, now);
  std::int64_t start = s.next();
  const std::int64_t end = start + n;
  // With tolerance 960, n 1600 and belongs_end 16000, a run that would end at 15600 stays in
  // order; one that would end at 14600, below 15040, is moved to start at 14400.
  if (!s.placed || end > now || end > belongs_end + options_.tolerance || end < belongs_end - options_.tolerance)
    start = belongs_end - n;
  s.placed = true;
  if (s.samples.empty()) {
    s.head = start;
  } else if (start < s.next()) {
    // Placed back: the newer audio takes the place of the older.
    const std::int64_t keep = std::max<std::int64_t>(0, start - s.head);
    s.samples.resize(static_cast<std::size_t>(keep));
    if (keep == 0) s.head = start;
  } else if (start > s.next()) {
    s.samples.insert(s.samples.end(), static_cast<std::size_t>(start - s.next()), 0.0f);
  }
  s.samples.insert(s.samples.end(), s.inbox.begin(), s.inbox.end());
  s.inbox.clear();
  // What lands where the silence has gone out already is dropped.
  const auto late = std::clamp<std::int64_t>(emitted_ - s.head, 0, static_cast<std::int64_t>(s.samples.size()));
  s.samples.erase(s.samples.begin(), s.samples.begin() + late);
  s.head += late;
}

std::vector<float> TapClock::take(std::int64_t now) {
  for (auto& [id, s] : streams_) place(s, now);
  const std::int64_t due = now - options_.delay;
  if (due <= emitted_) return {};
  std::vector<float> out(static_cast<std::size_t>(due - emitted_), 0.0f);
  for (auto& [id, s] : streams_) {
    const std::int64_t k = std::min(due, s.next()) - s.head;
    if (k <= 0) continue;
    // A stream that still holds samples has its head at or past emitted_, so this index cannot go
    // negative.
    for (std::int64_t i = 0; i < k; ++i) out[static_cast<std::size_t>(s.head - emitted_ + i)] += s.samples[i];
    s.samples.erase(s.samples.begin(), s.samples.begin() + k);
    s.head += k;
  }
  emitted_ = due;
  return out;
}

}  // namespace qova::os::audio
