#pragma once
// The one error type of the code base. An Error carries the complete
// user-facing sentence it becomes at the command boundary; `code` is an
// optional machine-readable tag for callers that branch on the kind.
#include <expected>
#include <string>
#include <utility>

namespace qova::base {

struct Error {
  std::string message;  // one complete sentence
  std::string code;     // optional, e.g. "NOT_FOUND"; empty when unused

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string c, std::string msg) : message(std::move(msg)), code(std::move(c)) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected<Error>(Error(std::move(code), std::move(message)));
}

}  // namespace qova::base
