#pragma once
// The input records of the file commands and their payload decoder.
// Keys are camelCase and case-sensitive; unknown keys are ignored; a field
// without a default is required; an optional field may be null. Any
// decoding failure is INVALID_PAYLOAD "The command payload is invalid.":
// the decoder's own wording never reaches the user. Value ranges are the
// operations' business, not the decoder's. The payload must be an object.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/files/errors.h"

namespace qova_desktop_app_lib::files {

using Json = nlohmann::ordered_json;

struct PathInput {
  std::string path;
};
struct ListInput {
  std::string path;
  std::optional<std::string> cursor;
  std::uint64_t limit = 100;
};
struct SearchInput {
  std::string query;
  std::optional<std::string> path;
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};
struct ReadInput {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 65536;
};
struct WriteInput {
  std::string path;
  std::string content;
  std::string mode = "create";
};
struct MkdirInput {
  std::string path;
  bool recursive = false;
};
struct MoveInput {
  std::string source_path;
  std::string destination_path;
  bool overwrite = false;
};
struct DeleteInput {
  std::string path;
  bool recursive = false;
};
struct UndoInput {
  std::string undo_token;
};
struct UploadInput {
  std::string path;
  std::string upload_url;
  std::map<std::string, std::string> required_headers;
  std::string expires_at;
};
struct WatchInput {
  std::string path;
  bool recursive = true;
  std::optional<std::string> pattern;
  std::uint64_t timeout_seconds = 600;
  std::string watch_id;
  std::string thread_id;
};

template <class T>
FileResult<T> parse(const Json& payload);

template <>
FileResult<PathInput> parse<PathInput>(const Json&);
template <>
FileResult<ListInput> parse<ListInput>(const Json&);
template <>
FileResult<SearchInput> parse<SearchInput>(const Json&);
template <>
FileResult<ReadInput> parse<ReadInput>(const Json&);
template <>
FileResult<WriteInput> parse<WriteInput>(const Json&);
template <>
FileResult<MkdirInput> parse<MkdirInput>(const Json&);
template <>
FileResult<MoveInput> parse<MoveInput>(const Json&);
template <>
FileResult<DeleteInput> parse<DeleteInput>(const Json&);
template <>
FileResult<UndoInput> parse<UndoInput>(const Json&);
template <>
FileResult<UploadInput> parse<UploadInput>(const Json&);
template <>
FileResult<WatchInput> parse<WatchInput>(const Json&);

}  // namespace qova_desktop_app_lib::files
