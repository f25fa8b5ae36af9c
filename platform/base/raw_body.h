#pragma once
// The body and headers of a raw-body call, as the shell reads them from the
// request and as the command body finally sees them: one type, moved from
// the one to the other, so the bytes are never copied on the way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"

namespace qova::base {

struct RawBody {
  std::vector<std::uint8_t> body;
  // Names as sent, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
  }
};

}  // namespace qova::base
