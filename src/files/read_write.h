#pragma once
// Reading, writing and making directories inside the grants.
//
// Every operation authorizes its path once and then reaches the canonical
// path without following any symbolic link (safe_fs.h), so a link swapped in
// after the check makes the operation fail rather than act outside the
// grants. A read opens only regular files (never a FIFO or a device, which
// could block the worker), and gives back UTF-8 text: a range cut inside a
// character is shortened to the whole characters before it; any other
// invalid byte is BINARY_FILE.
//
// Writes: "create" makes a new file (nothing may be at the path, not even a
// dangling link), "append" writes at the end (creating the file), and
// "overwrite" writes ".qova-write-<uuid>.tmp" beside the file, flushes it
// and renames it over the file. The replacement keeps the replaced file's
// permission bits, so a private file stays private; its other hard links
// keep the old content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::uint64_t kMaxReadBytes = 262'144;
inline constexpr std::size_t kMaxWriteBytes = 524'288;
inline constexpr std::string_view kDefaultWriteMode = "create";

std::string_view default_write_mode();

// files_read: {"bytesRead","content","eof","offset","path","sizeBytes"}.
FileResult<Json> read_range(const GrantStore& grants, const ReadInput& input);
// files_write: {"path","sizeBytes"}.
FileResult<Json> write_file(const GrantStore& grants, const WriteInput& input);
// files_mkdir: {"path"}.
FileResult<Json> make_directory(const GrantStore& grants, const MkdirInput& input);

// How much of `bytes` is whole UTF-8 text: the length of the valid prefix
// when the rest is only a multi-byte sequence cut short by the end, or
// nullopt when an invalid sequence lies anywhere else.
std::optional<std::size_t> utf8_text_length(std::string_view bytes);

}  // namespace qova_desktop_app_lib::files
