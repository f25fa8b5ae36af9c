#pragma once
// The arguments object of one command call, read by key, for the program's
// own command table and for the plugins' page commands alike:
//   auto path = QOVA_TRY(reader.arg<std::string>("path"));
//   auto mode = QOVA_TRY(reader.opt_arg<std::uint32_t>("mode"));
// The sentence for an argument a command cannot use is made here and
// nowhere else:
//   "invalid args `name` for command `greet`: command greet missing required key name"
//   "invalid args `name` for command `greet`: <why the value does not fit>"
// What goes after the colon follows the call's wording (ArgWording).
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/decode.h"
#include "platform/base/error.h"

namespace qova::base {

// How a value that does not fit is worded after the colon.
enum class ArgWording {
  // As the decoder says it, naming the value it got:
  // "invalid type: integer `5`, expected a string". A null is a value.
  Described,
  // Naming only what the command wants ("invalid type: expected a string",
  // "the number is too large"); a null reads as an absent argument and a
  // number must be finite. The plugins' page commands are worded so.
  Plain,
};

class ArgReader {
 public:
  // `command` and `args` must outlive the reader. Arguments that are not an
  // object read as an object without keys. A reader over arguments it may
  // change moves values out in take_arg(); over const ones it copies them.
  ArgReader(std::string_view command, const Json& args, ArgWording wording = ArgWording::Described)
      : command_(command), args_(&args), wording_(wording) {}
  ArgReader(std::string_view command, Json& args, ArgWording wording = ArgWording::Described)
      : command_(command), args_(&args), owned_(&args), wording_(wording) {}
  ArgReader(std::string_view command, Json&& args, ArgWording wording = ArgWording::Described) = delete;

  std::string_view command() const { return command_; }
  const Json& json() const { return *args_; }

  // The value under `key` (a null value included), or nullptr when absent.
  const Json* find(std::string_view key) const;
  // The value under `key`, or the missing-key sentence (also for a null in
  // the plain wording).
  Result<const Json*> require(std::string_view key) const;

  // A required argument, decoded by `D` (Decode<T> unless the caller has a
  // decoder of its own).
  template <class T, class D = Decode<T>>
  Result<T> arg(const char* key) const {
    const Json* v = QOVA_TRY(require(key));
    return fit<T>(key, *v, D::from(*v));
  }

  // arg<T>(), but a string or JSON value is moved out of the arguments
  // instead of copied (the key then holds null): for a body that reads a
  // large argument once.
  template <class T, class D = Decode<T>>
  Result<T> take_arg(const char* key) const {
    const Json* v = QOVA_TRY(require(key));
    if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string>) {
      if (owned_ && (std::is_same_v<T, Json> || v->is_string())) {
        Json& slot = *owned_->find(key);  // require() found it
        if constexpr (std::is_same_v<T, Json>) {
          return std::exchange(slot, Json(nullptr));
        } else {
          std::string s = std::move(slot.get_ref<std::string&>());
          slot = nullptr;
          return s;
        }
      }
    }
    return fit<T>(key, *v, D::from(*v));
  }

  // An optional argument: missing or null decodes to absent.
  template <class T, class D = Decode<T>>
  Result<std::optional<T>> opt_arg(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto d = QOVA_TRY(fit<T>(key, *v, D::from(*v)));
    return std::optional<T>(std::move(d));
  }

  // "invalid args `{key}` for command `{command}`: {why}"
  Error invalid(std::string_view key, std::string_view why) const;
  // invalid() with "command {command} missing required key {key}".
  Error missing(std::string_view key) const;

 private:
  // What the plain wording calls the type a command wants.
  enum class Wanted { Other, Text, Flag, WholeNumber, Number, Object };
  template <class T>
  static constexpr Wanted wanted() {
    if constexpr (std::is_same_v<T, std::string>)
      return Wanted::Text;
    else if constexpr (std::is_same_v<T, bool>)
      return Wanted::Flag;
    else if constexpr (std::is_integral_v<T>)
      return Wanted::WholeNumber;
    else if constexpr (std::is_floating_point_v<T>)
      return Wanted::Number;
    else if constexpr (std::is_same_v<T, JsonObject>)
      return Wanted::Object;
    else
      return Wanted::Other;
  }

  // The decoded value, or the sentence for a value that does not fit.
  template <class T>
  Result<T> fit(const char* key, const Json& v, Result<T> decoded) const {
    if (!decoded) return std::unexpected(unfit(key, v, wanted<T>(), decoded.error()));
    if constexpr (std::is_floating_point_v<T>) {
      if (wording_ == ArgWording::Plain && !std::isfinite(*decoded))
        return std::unexpected(invalid(key, "the number is not finite"));
    }
    return decoded;
  }
  Error unfit(std::string_view key, const Json& v, Wanted wanted, const Error& decoder) const;

  std::string_view command_;
  const Json* args_;
  Json* owned_ = nullptr;
  ArgWording wording_;
};

}  // namespace qova::base
