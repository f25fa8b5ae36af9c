#pragma once
// File search: names (and, for plain queries, text content) matching an
// agent's query inside one granted folder or all of them.
//
// Each call walks the roots depth first within fixed bounds: folders at
// most 16 levels below a root, 20,000 entries examined, files of at most
// 256 KiB and 8 MiB of content in all. Matches are sorted by their
// lower-cased path (stably) and cut into pages; a page's cursor holds only
// the offset of the next page and a fingerprint of the query and the roots,
// so every page repeats the whole walk.
//
// Content is opened without following a link and without blocking
// (O_NOFOLLOW|O_NONBLOCK) and read only when it is a regular file, so a
// link swapped in after the walk saw a file cannot leak matches from
// outside the grants, and a FIFO cannot stall the worker.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "platform/rt/cancel.h"
#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::uint64_t kMaxSearchLimit = 100;
inline constexpr std::size_t kMaxQueryBytes = 512;
inline constexpr unsigned kMaxSearchLevel = 16;
inline constexpr std::size_t kMaxSearchEntries = 20'000;
inline constexpr std::uint64_t kMaxContentFileBytes = 262'144;
inline constexpr std::uint64_t kContentBudgetBytes = 8'388'608;

// True when the query holds a wildcard ("*" or "?").
bool is_wildcard_query(std::string_view query);

// The name pattern of a query: every character matches itself, "*" any run
// of characters and "?" any one character (neither a line feed), anchored
// at both ends and without regard to letter case. INVALID_QUERY "A query of
// at most 512 characters is required." for 0 or more than 512 bytes, "The
// search pattern is invalid." when the expression engine refuses it.
FileResult<std::unique_ptr<re2::RE2>> glob_regex(std::string_view query);

// How a query tests an entry's name (what the results call "name"). A
// wildcard query matches the whole name as glob_regex() does; a plain one
// matches when the lower-cased name holds the lower-cased query, or when
// glob_regex() matches the whole name. An ASCII query against an ASCII name
// is decided without the expression engine: there its case-insensitive
// match is ASCII's.
class NameQuery {
 public:
  // The errors of glob_regex().
  static FileResult<NameQuery> make(std::string_view query);

  bool wildcard() const { return wildcard_; }
  // The query lower-cased as lower_text() does (full Unicode mapping).
  const std::string& lowered() const { return lowered_; }
  bool lowered_ascii() const { return lowered_ascii_; }

  // `name` is valid UTF-8 and `lowered` its lower-cased form.
  bool matches(std::string_view name, std::string_view lowered) const;

 private:
  std::unique_ptr<re2::RE2> pattern_;
  std::string lowered_;
  std::string ascii_glob_;  // the query, ASCII lower-cased, when it is ASCII
  bool query_ascii_ = false;
  bool lowered_ascii_ = false;
  bool wildcard_ = false;
};

// files_search: {"nextCursor","query","results","truncated"}.
FileResult<Json> search_with_cancel(const GrantStore& grants, const SearchInput& input,
                                    const qova::rt::CancelToken& token);

}  // namespace qova_desktop_app_lib::files
