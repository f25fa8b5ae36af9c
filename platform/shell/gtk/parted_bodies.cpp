#include "platform/shell/gtk/parted_bodies.h"

#include <algorithm>
#include <new>

#include "platform/base/ascii.h"

namespace qova::shell::gtk {
namespace {

// The buffer grows by this much at a time as a part's bytes come.
constexpr std::size_t kGrowBytes = std::size_t{1} << 20;

// Reads the rest of a part into `out` from `used` on, growing it as the
// bytes come but never past `cap`; false when more comes than that.
template <class Buffer>
bool read_growing(const PartedBodies::Read& read, Buffer& out, std::size_t& used, std::size_t cap) {
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= cap) return false;
      out.resize(std::min(cap, used + kGrowBytes));
    }
    const std::size_t n = read(reinterpret_cast<char*>(out.data()) + used, out.size() - used);
    if (n == 0) return true;
    used += n;
  }
}

// Runs `grow` (a buffer's resize or reserve), false when the memory it asks
// for cannot be had.
template <class Grow>
bool got_memory(Grow&& grow) {
  try {
    grow();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string no_memory(const std::string& command, std::uint64_t size) {
  return "There is not enough memory to take the body of command " + command + " (" + std::to_string(size) + " bytes).";
}

}  // namespace

qova::base::Result<std::optional<PartedBody>> PartedBodies::take(const std::string& command, bool raw,
                                                                 std::string_view part, std::uint64_t announced,
                                                                 const Read& read) {
  const std::string wrong = "The body of command " + command + " came in parts that do not fit together.";
  const auto slash = part.find('/');
  const auto last_slash = part.rfind('/');
  if (slash == std::string_view::npos || slash == last_slash || slash == 0) return qova::base::fail(wrong);
  const std::string upload(part.substr(0, slash));
  if (announced > kMostBody) {
    open_.erase(upload);
    return qova::base::fail("The body of command " + command + " is too large (more than 1 GiB).");
  }
  auto index = qova::base::parse_decimal_u64(part.substr(slash + 1, last_slash - slash - 1), false);
  auto count = qova::base::parse_decimal_u64(part.substr(last_slash + 1), false);
  const auto total = static_cast<std::size_t>(announced);
  if (!index || !count || *count < 2 || *count > total || *index >= *count) return qova::base::fail(wrong);
  auto it = open_.find(upload);
  if (*index == 0) {
    if (it != open_.end()) open_.erase(it);
    std::uint64_t open_bytes = 0;
    for (const auto& [id, b] : open_) open_bytes += b.total;
    if (open_.size() >= kMostOpen || open_bytes + total > kMostOpenBytes)
      return qova::base::fail("The page is sending too many large call bodies at once.");
    PartedBody b;
    b.command = command;
    b.count = static_cast<std::uint32_t>(*count);
    b.total = total;
    if (raw) b.body = std::vector<std::uint8_t>();
    // Address space for the whole body (and one byte more, so that a part
    // longer than the rest is seen), so that it never moves as it grows;
    // only what arrives is written.
    if (!std::visit([&](auto& buffer) { return got_memory([&] { buffer.reserve(total + 1); }); }, b.body))
      return qova::base::fail(no_memory(command, total));
    it = open_.emplace(upload, std::move(b)).first;
  } else if (it == open_.end() || it->second.command != command ||
             std::holds_alternative<std::vector<std::uint8_t>>(it->second.body) != raw || it->second.count != *count ||
             it->second.next != *index || it->second.total != total) {
    if (it != open_.end()) open_.erase(it);
    return qova::base::fail(wrong);
  }
  auto& b = it->second;
  const std::size_t before = b.used;
  const bool fits = std::visit([&](auto& buffer) { return read_growing(read, buffer, b.used, total + 1); }, b.body);
  const bool last = b.next + 1 == b.count;
  if (!fits || b.used == before || b.used > total || (last && b.used != total)) {
    open_.erase(it);
    return qova::base::fail(wrong);
  }
  ++b.next;
  if (!last) return std::optional<PartedBody>();
  PartedBody done = std::move(b);
  open_.erase(it);
  std::visit([&](auto& buffer) { buffer.resize(total); }, done.body);
  return std::optional<PartedBody>(std::move(done));
}

template <class Buffer>
qova::base::Result<Buffer> read_whole_body(const std::string& command, std::uint64_t announced,
                                           const PartedBodies::Read& read) {
  constexpr auto kMost = static_cast<std::size_t>(PartedBodies::kMostWholeBody);
  const auto too_large = [&] {
    return qova::base::fail("The body of command " + command + " is too large to be sent whole (more than 8 MiB).");
  };
  if (announced > kMost) return too_large();
  // One byte more than announced, so that the end is read without growing,
  // and never more than one past the most, so that a longer body is seen.
  Buffer out;
  if (announced > 0 && !got_memory([&] { out.resize(static_cast<std::size_t>(announced) + 1); }))
    return qova::base::fail(no_memory(command, announced));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > kMost) return too_large();
      const std::size_t grown = std::min(kMost + 1, std::max(2 * used, used + (std::size_t{256} << 10)));
      if (!got_memory([&] { out.resize(grown); })) return qova::base::fail(no_memory(command, grown));
    }
    const std::size_t n = read(reinterpret_cast<char*>(out.data()) + used, out.size() - used);
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}
template qova::base::Result<std::string> read_whole_body(const std::string&, std::uint64_t, const PartedBodies::Read&);
template qova::base::Result<std::vector<std::uint8_t>> read_whole_body(const std::string&, std::uint64_t,
                                                                       const PartedBodies::Read&);

std::size_t PartedBodies::held_bytes() const {
  std::size_t n = 0;
  for (const auto& [id, b] : open_) n += std::visit([](const auto& buffer) { return buffer.size(); }, b.body);
  return n;
}

}  // namespace qova::shell::gtk
