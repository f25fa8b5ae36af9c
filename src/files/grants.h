#pragma once
// Folder grants: the records, their JSON forms and the repair of a grant
// list read from disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/files/errors.h"
#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxGrants = 128;
inline constexpr std::string_view kGrantsFileName = "app-file-grants.v1.json";
inline constexpr std::string_view kTrashDirName = "app-file-trash";

// One granted folder; also the result of the grant commands.
struct FileGrant {
  std::string id;                // a v4 UUID, lower-case hyphenated when created; kept as stored
  Path path;                     // canonical absolute path of the folder
  std::string display_name;      // display_name(path)
  bool write = false;            // agents may change files in the folder
  std::uint64_t created_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const FileGrant&) const = default;
};

// The whole grant list, in creation order.
struct GrantStore {
  std::uint32_t version = 1;
  std::vector<FileGrant> grants;

  bool operator==(const GrantStore&) const = default;
};

// {"id","path","displayName","write","createdAt"} in that order; a path
// that is not UTF-8 is repaired lossily (for answers to the web client).
Json grant_json(const FileGrant& grant);
Json grants_json(const std::vector<FileGrant>& grants);

// The grant file's text: pretty JSON, two-space indent, keys in declared
// order, no final line break. Fails (FILE_IO_ERROR "Could not encode the
// grant store.") when a path is not valid UTF-8: the file could not give it
// back.
FileResult<std::string> encode_grant_store(const GrantStore& store);

// Reads the grant file's text with the strict reader. nullopt when the text
// is not a GrantStore: not JSON, text after the value, a field of the wrong
// type, or a grant lacking "id", "path", "displayName" or "createdAt".
// Missing "version" reads as 1, missing "grants" as empty, missing "write"
// as false; other keys are ignored. The version is returned as read.
std::optional<GrantStore> decode_grant_store(std::string_view text);

// The folder a grant stands for now: the canonical form of its stored
// path. None when the path holds a NUL byte, does not resolve, or has a
// symbolic link as any component: the user granted that folder, not
// wherever a link put in its place now points.
std::optional<Path> grant_root(const Path& stored);

// The repair of a list read from disk: keeps, in file order, each grant
// whose id reads as a UUID (any of the usual forms and cases), whose path
// has a grant_root() that is a directory, and whose UUID value and
// canonical path are not already kept; then the first kMaxGrants of them.
// Kept grants get the canonical path and a fresh display name; id, write
// and createdAt stay.
std::vector<FileGrant> repair_grants(const std::vector<FileGrant>& grants);

}  // namespace qova_desktop_app_lib::files
