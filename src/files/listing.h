#pragma once
// Directory listing and entry metadata.
//
// Entries are ordered by DirectoryKey: the name decoded lossily as UTF-8
// and lower-cased with the full Unicode mapping, compared byte by byte,
// then the raw name bytes ("name-folded-raw-v2"). The first page costs one
// pass over the directory and memory for limit + 1 keys (a bounded
// max-heap). A following page (a cursor) makes one full, sorted pass and
// keeps it while the directory's device, inode, modification and change
// times (ns) and size stay as they were, so paging to the end costs about
// one pass; a directory changed within the last two seconds, or changed
// during the pass, is not kept. At most 8 passes and 64 MiB of names are
// kept, the least recently used dropped first.
#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt/cancel.h"
#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kMaxListLimit = 200;
inline constexpr std::string_view kListOrderName = "name-folded-raw-v2";

struct DirectoryKey {
  std::string folded;  // UTF-8
  std::string raw;     // the name's bytes

  friend auto operator<=>(const DirectoryKey&, const DirectoryKey&) = default;
  friend bool operator==(const DirectoryKey&, const DirectoryKey&) = default;
};

DirectoryKey directory_key(std::string_view raw_name);

struct PageItem {
  DirectoryKey key;
  Path path;  // the directory joined with the raw name
  // The type the directory reader gave (a DT_* value of dirent.h; DT_UNKNOWN
  // when the file system does not say). A hint only: the item may have
  // changed since.
  unsigned char type_hint = 0;
};
struct DirectoryPage {
  std::vector<PageItem> items;  // ascending
  bool has_more = false;        // an entry after the start key was left out
};

// One pass over the directory at `dir` (opened without following any
// symbolic link): the `limit` (>= 1) smallest keys strictly greater than
// `after`. The token, when given, is checked before each entry and at the
// end. FILE_IO_ERROR "Could not read the directory." when it cannot be
// opened or read; FILE_COMMAND_CANCELLED when the token fires.
FileResult<DirectoryPage> directory_page(const Path& dir, const std::optional<DirectoryKey>& after, std::size_t limit,
                                         const qova::rt::CancelToken* token);
// The same over an already opened directory (any descriptor of it, O_PATH
// included; a readable one is read through a duplicate, without another
// lookup); entry paths are joined to `dir`.
FileResult<DirectoryPage> directory_page_at(int dirfd, const Path& dir, const std::optional<DirectoryKey>& after,
                                            std::size_t limit, const qova::rt::CancelToken* token);

// The passes that listings keep for their following pages, and the count of
// passes they made (diagnostics and tests). One per AppFilesState.
class ListPasses {
 public:
  ListPasses();
  ~ListPasses();
  ListPasses(const ListPasses&) = delete;
  ListPasses& operator=(const ListPasses&) = delete;

  std::size_t made() const;
  // Drops the passes kept (a grant revoked, the main webview gone).
  void forget();
  // The budget of names that the kept passes and those being built share (0:
  // the usual 64 MiB), and the most they held at once since it was set
  // (tests).
  void set_budget(std::size_t bytes);
  std::size_t bytes_peak() const;

  class Cache;
  Cache& cache() const { return *cache_; }

 private:
  std::unique_ptr<Cache> cache_;
};

// {"createdAt","modifiedAt","name","path","sizeBytes","type"}.
Json metadata_json(const Path& path, const EntryMetadata& metadata);

// The media type by the path's extension (ASCII case ignored);
// "application/octet-stream" when unknown.
std::string_view media_type_for(const Path& path);

// files_list: {"entries","nextCursor","path"} or a FileError.
FileResult<Json> list_with_cancel(const GrantStore& grants, const ListInput& input, const qova::rt::CancelToken& token,
                                  ListPasses& passes);
// The listing of an authorized canonical directory.
FileResult<Json> list_canonical(const Path& dir, const ListInput& input, const qova::rt::CancelToken& token,
                                ListPasses& passes);

// The list cursor fingerprints of a canonical directory.
std::string list_fingerprint_v1(const Path& dir);
std::string list_fingerprint_v2(const Path& dir);
// A version 2 cursor after `key`.
std::string encode_list_cursor(std::string_view fingerprint_v2, const DirectoryKey& key);

}  // namespace qova_desktop_app_lib::files
