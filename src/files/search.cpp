#include "src/files/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/utf8.h"
#include "src/files/authorize.h"
#include "src/files/cursor.h"
#include "src/files/listing.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

bool all_ascii(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  std::uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= b[i];
  return (acc & 0x8080808080808080ull) == 0;
}

void ascii_lower_in_place(std::string& s) {
  for (auto& c : s) c = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) ? 32 : 0));
}

// The full Unicode lower-case form, with a fast path for ASCII.
std::string lower_text(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string out(utf8);
    ascii_lower_in_place(out);
    return out;
  }
  return qova::base::to_lower_unicode(utf8);
}

const char* type_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFREG: return "file";
    case S_IFLNK: return "symlink";
    default: return "other";
  }
}

bool components_less(const Path& a, const Path& b) { return components(a.native()) < components(b.native()); }
bool components_equal(const Path& a, const Path& b) { return components(a.native()) == components(b.native()); }

struct Match {
  bool on_name;
  std::string name;  // UTF-8
  std::string path;  // UTF-8
  const char* type;
};

struct Walk {
  const re2::RE2& pattern;
  bool wildcard;
  std::string lowered_query;
  bool lowered_query_ascii;
  const qova::rt::CancelToken& token;

  std::vector<Match> matches;
  std::size_t count = 0;
  std::uint64_t budget = kContentBudgetBytes;
  bool level_flag = false;
  bool budget_flag = false;
  std::unique_ptr<char[]> buffer;  // content read buffer, made once

  bool cancelled() const { return token.cancelled(); }

  // Reads a whole regular file into the buffer: the bytes read, or nullopt
  // when it cannot be read or holds more than 256 KiB.
  std::optional<std::size_t> read_whole(int fd) {
    // Room for one byte more than the limit tells a file that grew past it.
    constexpr std::size_t kRoom = static_cast<std::size_t>(kMaxContentFileBytes) + 1;
    if (!buffer) buffer = std::make_unique<char[]>(kRoom);
    std::size_t got = 0;
    for (;;) {
      if (got == kRoom) return std::nullopt;
      ssize_t n = ::read(fd, buffer.get() + got, kRoom - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return got;
      got += static_cast<std::size_t>(n);
    }
  }

  // The content test: the whole text, lower-cased, holds the lower-cased
  // query. Text that is not UTF-8 fails it quietly.
  bool text_matches(std::size_t got) {
    std::string_view text(buffer.get(), got);
    if (all_ascii(text)) {
      // ASCII text lower-cases to ASCII, which cannot hold a non-ASCII query.
      if (!lowered_query_ascii) return false;
      char* p = buffer.get();
      for (std::size_t i = 0; i < got; ++i)
        p[i] = static_cast<char>(p[i] + ((static_cast<unsigned char>(p[i] - 'A') < 26u) ? 32 : 0));
      return ::memmem(p, got, lowered_query.data(), lowered_query.size()) != nullptr;
    }
    if (!qova::base::is_valid_utf8(text)) return false;
    return qova::base::to_lower_unicode(text).find(lowered_query) != std::string::npos;
  }

  // The content test of one entry whose metadata is `m`, spending budget.
  bool content_test(int dirfd, const std::string& name, const EntryMetadata& m, UniqueFd* opened) {
    if (!S_ISREG(m.mode) || wildcard || m.size > kMaxContentFileBytes) return false;
    if (m.size > budget) {
      budget_flag = true;
      return false;
    }
    budget -= m.size;  // also when the file cannot be opened or read
    UniqueFd fd = opened && *opened
                      ? std::move(*opened)
                      : UniqueFd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto got = read_whole(fd.get());
    return got && text_matches(*got);
  }

  // Examines one folder's page; false when the walk must stop.
  //
  // The entry's own metadata decides its type and size. It is read with
  // one lookup: through the file itself when the directory says it is a
  // regular file whose content is to be searched (opened without following
  // a link or blocking, then fstat), else with statx. An entry that can
  // change nothing (a name that does not match and, by the directory's
  // word, neither a folder to descend into nor a file whose content is
  // searched) is counted without a lookup: its metadata could only decide
  // between counting it and counting it.
  FileResult<bool> read_folder(const Path& dir, unsigned level, std::vector<std::pair<Path, unsigned>>& stack) {
    auto dirfd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
    if (!dirfd) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      return true;
    }
    auto page = directory_page_at(dirfd->get(), dir, std::nullopt, kMaxSearchEntries - count, &token);
    if (!page) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      return true;
    }
    std::string lowered_name;
    for (auto& item : page->items) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      if (count >= kMaxSearchEntries) return false;
      const std::string& raw = item.key.raw;
      std::string name = qova::base::is_valid_utf8(raw) ? raw : qova::base::to_valid_utf8(raw);
      bool on_name = false;
      if (!wildcard) {
        lowered_name = lower_text(name);
        on_name = lowered_name.find(lowered_query) != std::string::npos;
      }
      if (!on_name) on_name = re2::RE2::PartialMatch(name, pattern);

      const unsigned char hint = item.type_hint;
      const bool content_wanted = !wildcard && (hint == DT_REG || hint == DT_UNKNOWN);
      if (!on_name && !content_wanted && hint != DT_DIR && hint != DT_UNKNOWN) {
        ++count;
        continue;
      }
      UniqueFd opened;
      std::optional<EntryMetadata> m;
      if (hint == DT_REG && content_wanted) {
        opened = UniqueFd(::openat(dirfd->get(), raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (opened && ::fstat(opened.get(), &st) == 0)
          m = EntryMetadata{st.st_mode, static_cast<std::uint64_t>(st.st_size), std::nullopt, std::nullopt};
      }
      if (!m) {
        opened.reset();
        auto looked = metadata_at(dirfd->get(), raw);
        if (!looked) {
          ++count;
          continue;
        }
        m = *looked;
      }
      bool on_content = content_test(dirfd->get(), raw, *m, &opened);
      if (on_name || on_content)
        matches.push_back(Match{on_name, std::move(name), path_text(item.path), type_name(m->mode)});
      if (S_ISDIR(m->mode)) stack.emplace_back(std::move(item.path), level + 1);
      ++count;
    }
    return true;
  }

  FileResult<void> run(const std::vector<Path>& roots) {
    std::vector<std::pair<Path, unsigned>> stack;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(*it, 0u);
    while (!stack.empty()) {
      auto [dir, level] = std::move(stack.back());
      stack.pop_back();
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      if (count >= kMaxSearchEntries) break;
      if (level > kMaxSearchLevel) {
        level_flag = true;
        continue;
      }
      auto go_on = QOVA_TRY(read_folder(dir, level, stack));
      if (!go_on) break;
    }
    return {};
  }
};

}  // namespace

bool is_wildcard_query(std::string_view query) { return query.find_first_of("*?") != std::string_view::npos; }

FileResult<std::unique_ptr<re2::RE2>> glob_regex(std::string_view query) {
  if (query.empty() || query.size() > kMaxQueryBytes) return fail(code::kInvalidQuery, msg::kQueryRequired);
  std::string expr = "(?i)^";
  expr.reserve(query.size() * 2 + 8);
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    if (c == '*') {
      expr += ".*";
    } else if (c == '?') {
      expr += '.';
    } else if (c == '\0') {
      expr += "\\x00";
    } else if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      expr += '\\';
      expr += c;
    } else {
      expr += c;
    }
  }
  expr += '$';
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, options);
  if (!re->ok()) return fail(code::kInvalidQuery, msg::kPatternInvalid);
  return re;
}

FileResult<Json> search_with_cancel(const GrantStore& grants, const SearchInput& input,
                                    const qova::rt::CancelToken& token) {
  if (input.limit < 1 || input.limit > kMaxSearchLimit) return fail(code::kInvalidLimit, msg::kSearchLimit);
  auto pattern = QOVA_TRY(glob_regex(input.query));

  std::vector<Path> roots;
  if (input.path) {
    auto auth = QOVA_TRY(authorize(grants, *input.path, Access::Read, Leaf::Resolve));
    roots.push_back(std::move(auth.path));
  } else {
    for (const auto& g : grants.grants)
      if (auto root = grant_root(g.path)) roots.push_back(std::move(*root));
  }
  std::sort(roots.begin(), roots.end(), components_less);
  roots.erase(std::unique(roots.begin(), roots.end(), components_equal), roots.end());
  if (roots.empty()) return fail(code::kNoGrants, msg::kNoGrants);

  std::string joined;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) joined += '\n';
    joined += path_text(roots[i]);
  }
  std::string fingerprint = cursor_fingerprint({"search", joined, input.query});
  auto offset = QOVA_TRY(decode_cursor(input.cursor, fingerprint));

  std::string lowered = qova::base::to_lower_unicode(input.query);
  bool lowered_ascii = all_ascii(lowered);
  Walk walk{*pattern, is_wildcard_query(input.query), std::move(lowered), lowered_ascii, token, {}};
  if (auto walked = walk.run(roots); !walked) return std::unexpected(walked.error());

  // Stable: matches with equal keys keep the order of the walk.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(walk.matches.size());
  for (std::size_t i = 0; i < walk.matches.size(); ++i) order.emplace_back(lower_text(walk.matches[i].path), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::uint64_t total = order.size();
  const std::uint64_t first = std::min<std::uint64_t>(offset, total);
  const std::uint64_t last = std::min<std::uint64_t>(total, first + input.limit);
  Json results = Json::array();
  for (std::uint64_t i = first; i < last; ++i) {
    Match& m = walk.matches[order[static_cast<std::size_t>(i)].second];
    Json r = Json::object();
    r["matchedOn"] = m.on_name ? "name" : "content";
    r["name"] = std::move(m.name);
    r["path"] = std::move(m.path);
    r["type"] = m.type;
    results.push_back(std::move(r));
  }
  Json out = Json::object();
  out["nextCursor"] = last < total ? Json(encode_cursor(last, fingerprint)) : Json(nullptr);
  out["query"] = input.query;
  out["results"] = std::move(results);
  out["truncated"] = walk.level_flag || walk.budget_flag || walk.count >= kMaxSearchEntries;
  return out;
}

}  // namespace qova_desktop_app_lib::files
