#pragma once
// Call bodies that come in parts: each part is a request of its own with
// "x-qova-part: <upload>/<index>/<count>" and the whole body's size
// announced, one after the other, read into one buffer per upload. The
// buffer grows as the parts arrive (its address space is set aside for the
// whole size at the first part, but only what arrived is written), and the
// uploads open at once are bounded in number and in their announced total.
// A body sent whole is read by read_whole_body, bounded far lower.
//
// A buffer that cannot be had (the address space is limited or full) fails
// the call with a sentence; the application goes on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace qova::shell::gtk {

struct PartedBody {
  std::string command;
  std::uint32_t count = 0;
  std::uint32_t next = 0;
  std::size_t used = 0;
  std::size_t total = 0;
  std::variant<std::string, std::vector<std::uint8_t>> body;  // JSON text or a raw body
};

class PartedBodies {
 public:
  static constexpr std::uint64_t kMostBody = std::uint64_t{1} << 30;       // one body
  static constexpr std::size_t kMostOpen = 4;                              // uploads open at once
  static constexpr std::uint64_t kMostOpenBytes = std::uint64_t{2} << 30;  // their announced total
  // A body sent whole: the page sends every larger one in parts.
  static constexpr std::uint64_t kMostWholeBody = std::uint64_t{8} << 20;
  // Reads what is left of a part's request body into `into` (at most `room`
  // bytes): the count, 0 at its end or on a failure.
  using Read = std::function<std::size_t(char* into, std::size_t room)>;

  // Takes one part of `command`'s body (`raw`: bytes, else JSON text), with
  // the whole body's announced size (0 when none was). Gives the finished
  // body with its last part and nothing before; fails with a sentence, and
  // drops the upload, when a part does not fit the others, the body is
  // announced above 1 GiB, too many or too large bodies are open, or its
  // buffer cannot be had.
  qova::base::Result<std::optional<PartedBody>> take(const std::string& command, bool raw, std::string_view part,
                                                     std::uint64_t announced, const Read& read);
  // Drops every open upload (the page goes).
  void clear() { open_.clear(); }
  // The bytes the open uploads have written so far (tests).
  std::size_t held_bytes() const;

 private:
  std::map<std::string, PartedBody> open_;
};

// Reads a body sent whole (`Buffer`: std::string for JSON text, bytes for
// a raw body) into one buffer sized from its announced size (0 when none
// was), grown should more arrive. Fails with a sentence, before reading,
// when it is announced above kMostWholeBody, and when more than that
// arrives or its buffer cannot be had.
template <class Buffer>
qova::base::Result<Buffer> read_whole_body(const std::string& command, std::uint64_t announced,
                                           const PartedBodies::Read& read);
extern template qova::base::Result<std::string> read_whole_body(const std::string&, std::uint64_t,
                                                                const PartedBodies::Read&);
extern template qova::base::Result<std::vector<std::uint8_t>> read_whole_body(const std::string&, std::uint64_t,
                                                                              const PartedBodies::Read&);

}  // namespace qova::shell::gtk
