// Command argument decoding: the input is an invocation
// {"command": ..., "args": {...}}; every argument is decoded as each type
// the command rows take, and every file command payload is parsed. A
// refusal is a sentence; nothing throws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/target.h"
#include "platform/base/json.h"
#include "src/accounts/auth/browser_sign_in_commands.h"
#include "src/commands/commands.h"
#include "src/files/inputs.h"
#include "src/shell/tray/tray.h"

namespace {

namespace cmd = qova_desktop_app_lib::commands;
namespace files = qova_desktop_app_lib::files;

// Runs one key through the required and the optional reader as T. A decoded value is dropped, so
// the only property held here is that a refusal carries a message.
template <class T>
void decode(const cmd::Call& call, const char* key) {
  auto required = call.arg<T>(key);
  if (!required) QOVA_FUZZ_CHECK(!required.error().message.empty());
  auto optional = call.opt_arg<T>(key);
  if (!optional) QOVA_FUZZ_CHECK(!optional.error().message.empty());
}

// Stricter than decode: a refused payload must carry a code as well as a message.
template <class T>
void parse(const cmd::Json& payload) {
  auto input = files::parse<T>(payload);
  if (!input) QOVA_FUZZ_CHECK(!input.error().message.empty() && !input.error().code.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto invocation = qova::base::read_json(qova::fuzz::as_text(data, size));
  if (!invocation || !invocation->is_object()) return 0;
  const auto& value = *invocation;
  // A missing or non-string name falls back to a fixed one, so {"args": {"a": 1}} still reaches
  // the decoders.
  std::string name = value.contains("command") && value["command"].is_string() ? value["command"].get<std::string>()
                                                                               : std::string("command");
  // Absent args become an empty object, while args of another JSON type are kept as they are for
  // the parsers below.
  cmd::Json args = value.contains("args") ? value["args"] : cmd::Json::object();

  // These run before the object test, so a payload such as 5 or [] reaches each file parser too.
  parse<files::PathInput>(args);
  parse<files::ListInput>(args);
  parse<files::SearchInput>(args);
  parse<files::ReadInput>(args);
  parse<files::WriteInput>(args);
  parse<files::MkdirInput>(args);
  parse<files::MoveInput>(args);
  parse<files::DeleteInput>(args);
  parse<files::UndoInput>(args);
  parse<files::UploadInput>(args);
  parse<files::WatchInput>(args);

  // From here arguments are looked up by key, which needs an object.
  if (!args.is_object()) return 0;
  cmd::Call call(name, args, "main");
  std::vector<std::string> keys;
  for (const auto& [key, _] : args.items()) keys.push_back(key);
  // Adds a lookup that normally finds nothing. With args {"a": 1} the keys are "a" and "missing":
  // 2 keys, 12 types and 2 readers make 48 decodes.
  keys.push_back("missing");
  for (const auto& key : keys) {
    // Points into the string held by keys, which no longer changes. A key with a NUL inside is
    // looked up only as far as that NUL.
    const char* k = key.c_str();
    decode<std::string>(call, k);
    decode<bool>(call, k);
    decode<double>(call, k);
    decode<std::uint32_t>(call, k);
    decode<std::int64_t>(call, k);
    decode<std::uint64_t>(call, k);
    decode<std::vector<std::string>>(call, k);
    decode<cmd::Json>(call, k);
    decode<std::vector<qova_desktop_app_lib::tray::TrayMenuEntry>>(call, k);
    decode<qova_desktop_app_lib::auth::GoogleConfig>(call, k);
    decode<qova_desktop_app_lib::auth::MicrosoftConfig>(call, k);
    decode<qova_desktop_app_lib::auth::AppleConfig>(call, k);
  }
  return 0;
}
