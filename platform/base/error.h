#pragma once
// The one error type of the code base. An Error carries the complete
// user-facing sentence it becomes at the command boundary; `code` is an
// optional machine-readable tag for callers that branch on the kind.
// Modules spell their codes as named constants beside their sentences
// (`inline constexpr std::string_view kNotFound = "NOT_FOUND";`); an Error
// and fail() take such a constant as it is, as well as a literal or a string:
//   return fail(kNameRequired);
//   return fail(kNotFound, path + " does not exist.");
//
// Propagation:
//   auto text = QOVA_TRY(read_text(path));  // returns the error if any
//   QOVA_TRY(write_text(path, text));        // Result<void> too
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qova::base {

// The text of an error's code or sentence as its caller has it: a literal,
// a string_view constant or a string (moved in when given as an rvalue).
class Text {
 public:
  Text(const char* text) : value_(text) {}
  Text(std::string_view text) : value_(text) {}
  Text(const std::string& text) : value_(text) {}
  Text(std::string&& text) : value_(std::move(text)) {}

  std::string take() && { return std::move(value_); }

 private:
  std::string value_;
};

struct [[nodiscard]] Error {
  std::string message;  // one complete sentence
  std::string code;     // optional, e.g. "NOT_FOUND"; empty when unused

  Error() = default;
  explicit Error(Text msg) : message(std::move(msg).take()) {}
  Error(Text c, Text msg) : message(std::move(msg).take()), code(std::move(c).take()) {}

  bool has_code(std::string_view c) const { return code == c; }
  // Two errors are the same when they say the same with the same code.
  bool operator==(const Error&) const = default;
};

// The answer of anything that can fail: a std::expected of an Error that the
// caller must look at. Dropping one (`write_text(path, text);`) fails the
// build; a call whose failure truly does not matter says so with `(void)`
// and a word on why. Everything std::expected offers works as it does there:
// construction from a value or from fail()/std::unexpected, assignment,
// has_value()/value()/error(), and comparison with a value, an unexpected or
// another Result of the same type.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // A plain expected of an Error becomes a Result as it is.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // std::expected's own operators, given a type derived from it, also match
  // their value overload with the Result itself as the value and end up
  // ambiguous or recursive: these exact ones are preferred.
  friend bool operator==(const Result& a, const Result& b) { return as_base(a) == as_base(b); }
  template <class G>
  friend bool operator==(const Result& a, const std::unexpected<G>& e) {
    return as_base(a) == e;
  }
  template <class U>
  requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>) friend bool operator==(const Result& a, const U& value) {
    return as_base(a) == value;
  }

 private:
  static const Base& as_base(const Result& r) { return r; }
};

inline std::unexpected<Error> fail(Text message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Text code, Text message) {
  return std::unexpected<Error>(Error(std::move(code), std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The system's text for an errno value, as strerror gives it ("No such file
// or directory"), without its shared buffer: the reason in a sentence about
// a failed system call.
inline std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The same with its number, "No such file or directory (os error 2)": for a
// sentence that is the reason alone, where the number is what tells two
// failures of one text apart.
inline std::string os_error_text(int error) { return errno_text(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace qova::base

// Evaluates `expr` (a Result, or any std::expected); on an error returns it from the
// enclosing function (whose result type must take a std::unexpected of that
// error type), else gives the value (nothing for an expected<void>). A GNU
// statement expression: the compiler's library has no expected::and_then.
#define QOVA_TRY(expr)                                                                  \
  __extension__({                                                                       \
    auto&& qova_try_result_ = (expr);                                                   \
    if (!qova_try_result_) return std::unexpected(std::move(qova_try_result_).error()); \
    std::move(qova_try_result_).value();                                                \
  })
