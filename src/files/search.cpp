#include "src/files/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/utf8.h"
#include "platform/base/wildcard.h"
#include "src/files/authorize.h"
#include "src/files/cursor.h"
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

// Lower-cases the ASCII letters of `n` bytes that are all ASCII, eight at
// a time: no byte is above 0x7F, so the sums below carry into no neighbour.
void ascii_lower_bytes(char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t at_least_a = w + 0x3f3f3f3f3f3f3f3full;  // high bit: byte >= 'A'
    const std::uint64_t past_z = w + 0x2525252525252525ull;      // high bit: byte > 'Z'
    w |= ((at_least_a & ~past_z) & 0x8080808080808080ull) >> 2;  // 0x20 for 'A'..'Z'
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] + ((static_cast<unsigned char>(p[i] - 'A') < 26u) ? 32 : 0));
}

// The full Unicode lower-case form, with a fast path for ASCII.
std::string lower_text(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string out(utf8);
    ascii_lower_bytes(out.data(), out.size());
    return out;
  }
  return qova::base::to_lower_unicode(utf8);
}

bool has_ascii_upper(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c - 'A') < 26u) return true;
  return false;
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
  const char* type;
  std::string name;  // UTF-8
  std::string path;  // UTF-8
  std::string key;   // the lower-cased path; empty when that is `path` itself
};

// One entry of a folder being read: its raw name (NUL-terminated) and its
// folded form (the listing's, see DirectoryKey), both in the reader's arena.
struct Entry {
  std::uint32_t raw;
  std::uint32_t folded;
  std::uint16_t raw_size;
  std::uint16_t folded_size;  // at most 3 bytes per byte of a 255-byte name
  unsigned char type_hint;
  bool ascii;
};

// Reads one folder into its entries in listing order (folded name, then
// raw bytes), the `limit` smallest only, in memory for about twice that
// many. Reused from folder to folder: one directory buffer and one arena
// per walk.
class FolderReader {
 public:
  // False when the folder cannot be read or the token fires.
  bool read(int fd, std::size_t limit, const qova::rt::CancelToken& token) {
    entries_.clear();
    arena_.clear();
    if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
    const std::size_t keep_at = 2 * limit + 64;
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_.get(), kBufferBytes);
      if (n < 0) {
        // A directory removed while it is read ends like readdir(3) does:
        // as an end, not an error.
        if (errno == ENOENT) break;
        return false;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer_.get() + at);
        at += e->d_reclen;
        if (token.cancelled()) return false;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        add(name, e->d_type);
        if (entries_.size() >= keep_at) keep_smallest(limit);
      }
    }
    if (token.cancelled()) return false;
    if (entries_.size() > limit) keep_smallest(limit);
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
    return true;
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view raw(const Entry& e) const { return {arena_.data() + e.raw, e.raw_size}; }
  const char* raw_c_str(const Entry& e) const { return arena_.data() + e.raw; }
  std::string_view folded(const Entry& e) const { return {arena_.data() + e.folded, e.folded_size}; }

 private:
  static constexpr std::size_t kBufferBytes = 32 * 1024;

  void add(std::string_view name, unsigned char type) {
    Entry e{};
    e.raw = static_cast<std::uint32_t>(arena_.size());
    e.raw_size = static_cast<std::uint16_t>(name.size());
    e.type_hint = type;
    e.ascii = all_ascii(name);
    arena_.append(name);
    arena_.push_back('\0');
    if (e.ascii && !has_ascii_upper(name)) {
      e.folded = e.raw;
      e.folded_size = e.raw_size;
    } else {
      e.folded = static_cast<std::uint32_t>(arena_.size());
      if (e.ascii) {
        arena_.append(name);
        ascii_lower_bytes(arena_.data() + e.folded, name.size());
      } else {
        arena_.append(qova::base::to_lower_unicode(qova::base::to_valid_utf8(name)));
      }
      e.folded_size = static_cast<std::uint16_t>(arena_.size() - e.folded);
    }
    entries_.push_back(e);
  }

  bool less(const Entry& a, const Entry& b) const {
    if (int c = folded(a).compare(folded(b)); c != 0) return c < 0;
    return raw(a) < raw(b);
  }

  // Drops all but the `limit` smallest entries, and their bytes.
  void keep_smallest(std::size_t limit) {
    if (entries_.size() <= limit) return;
    auto cut = entries_.begin() + static_cast<std::ptrdiff_t>(limit);
    std::nth_element(entries_.begin(), cut, entries_.end(),
                     [this](const Entry& a, const Entry& b) { return less(a, b); });
    entries_.erase(cut, entries_.end());
    std::string kept;
    for (auto& e : entries_) {
      const bool shared = e.folded == e.raw;
      const auto raw_at = static_cast<std::uint32_t>(kept.size());
      kept.append(arena_, e.raw, e.raw_size + 1u);
      if (!shared) {
        const auto folded_at = static_cast<std::uint32_t>(kept.size());
        kept.append(arena_, e.folded, e.folded_size);
        e.folded = folded_at;
      } else {
        e.folded = raw_at;
      }
      e.raw = raw_at;
    }
    arena_.swap(kept);
  }

  std::unique_ptr<char[]> buffer_;
  std::string arena_;
  std::vector<Entry> entries_;
};

struct Walk {
  const NameQuery& query;
  const qova::rt::CancelToken& token;

  std::vector<Match> matches;
  std::size_t count = 0;
  std::uint64_t budget = kContentBudgetBytes;
  bool level_flag = false;
  bool budget_flag = false;
  FolderReader reader;
  std::unique_ptr<char[]> buffer;  // content read buffer, made once

  bool cancelled() const { return token.cancelled(); }

  // Reads a whole regular file of `size` bytes (by its metadata) into the
  // buffer: the bytes read, or nullopt when it cannot be read or holds more
  // than 256 KiB. Having read as many bytes as its metadata gave, the end
  // is taken as reached (a file of size 0, which may be a generated one,
  // is read until the end).
  std::optional<std::size_t> read_whole(int fd, std::uint64_t size) {
    // Room for one byte more than the limit tells a file that grew past it.
    constexpr std::size_t kRoom = static_cast<std::size_t>(kMaxContentFileBytes) + 1;
    if (!buffer) buffer = std::make_unique<char[]>(kRoom);
    std::size_t got = 0;
    for (;;) {
      if (got == kRoom) return std::nullopt;
      const ssize_t n = qova::base::read_some(fd, buffer.get() + got, kRoom - got);
      if (n < 0) return std::nullopt;
      if (n == 0) return got;
      got += static_cast<std::size_t>(n);
      if (size > 0 && got == size) return got;
    }
  }

  // The content test: the whole text, lower-cased, holds the lower-cased
  // query. Text that is not UTF-8 fails it quietly.
  bool text_matches(std::size_t got) {
    std::string_view text(buffer.get(), got);
    const std::string& lowered_query = query.lowered();
    if (all_ascii(text)) {
      // ASCII text lower-cases to ASCII, which cannot hold a non-ASCII query.
      if (!query.lowered_ascii()) return false;
      ascii_lower_bytes(buffer.get(), got);
      return ::memmem(buffer.get(), got, lowered_query.data(), lowered_query.size()) != nullptr;
    }
    if (!qova::base::is_valid_utf8(text)) return false;
    return qova::base::to_lower_unicode(text).find(lowered_query) != std::string::npos;
  }

  // The content test of one entry of type `mode` and `size` bytes,
  // spending budget. `opened`, when it holds a descriptor, is the entry
  // opened already, and `mode` and `size` are its own.
  bool content_test(int dirfd, const char* name, mode_t mode, std::uint64_t size, UniqueFd* opened) {
    if (!S_ISREG(mode) || query.wildcard() || size > kMaxContentFileBytes) return false;
    if (size > budget) {
      budget_flag = true;
      return false;
    }
    budget -= size;  // also when the file cannot be opened or read
    UniqueFd fd;
    if (opened && *opened) {
      fd = std::move(*opened);
    } else {
      fd = UniqueFd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    auto got = read_whole(fd.get(), size);
    return got && text_matches(*got);
  }

  // Examines one folder's entries; false when the walk must stop.
  //
  // The type of an entry is the one the directory gives; only where it
  // gives none is the entry looked up (statx). A regular file whose content
  // is to be searched is opened (without following a link or blocking) and
  // its size read from the open file; when that fails it is looked up
  // instead. An entry that can change nothing (a name that does not match
  // and, by the directory's word, neither a folder to descend into nor a
  // file whose content is searched) is counted without more.
  FileResult<bool> read_folder(const std::string& dir, unsigned level,
                               std::vector<std::pair<std::string, unsigned>>& stack) {
    auto dirfd = open_no_symlinks(Path(dir), O_RDONLY | O_DIRECTORY);
    if (!dirfd) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      return true;
    }
    if (!reader.read(dirfd->get(), kMaxSearchEntries - count, token)) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      return true;
    }
    const bool dir_valid = qova::base::is_valid_utf8(dir);
    const bool wildcard = query.wildcard();
    const std::string_view separator = !dir.empty() && dir.back() == '/' ? "" : "/";
    std::string repaired;
    for (const Entry& item : reader.entries()) {
      if (cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
      if (count >= kMaxSearchEntries) return false;
      const std::string_view raw = reader.raw(item);
      const bool name_valid = item.ascii || qova::base::is_valid_utf8(raw);
      std::string_view name = raw;
      if (!name_valid) {
        repaired = qova::base::to_valid_utf8(raw);
        name = repaired;
      }
      const bool on_name = query.matches(name, reader.folded(item));

      const unsigned char hint = item.type_hint;
      const bool content_wanted = !wildcard && (hint == DT_REG || hint == DT_UNKNOWN);
      if (!on_name && !content_wanted && hint != DT_DIR && hint != DT_UNKNOWN) {
        ++count;
        continue;
      }
      UniqueFd opened;
      std::optional<std::pair<mode_t, std::uint64_t>> m;  // type and size
      if (hint == DT_REG && content_wanted) {
        opened =
            UniqueFd(::openat(dirfd->get(), reader.raw_c_str(item), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (opened && ::fstat(opened.get(), &st) == 0) m.emplace(st.st_mode, static_cast<std::uint64_t>(st.st_size));
      } else if (hint != DT_UNKNOWN && !content_wanted) {
        m.emplace(static_cast<mode_t>(DTTOIF(hint)), 0);  // no content test wants the size
      }
      if (!m) {
        opened.reset();
        auto looked = metadata_at(dirfd->get(), std::string(raw));
        if (!looked) {
          ++count;
          continue;
        }
        m.emplace(looked->mode, looked->size);
      }
      bool on_content = content_test(dirfd->get(), reader.raw_c_str(item), m->first, m->second, &opened);
      if (on_name || on_content || S_ISDIR(m->first)) {
        std::string path;
        path.reserve(dir.size() + separator.size() + raw.size());
        path.append(dir).append(separator).append(raw);
        if (S_ISDIR(m->first)) {
          if (on_name || on_content) add_match(on_name, std::string(name), path, dir_valid && name_valid, m->first);
          stack.emplace_back(std::move(path), level + 1);
        } else {
          add_match(on_name, std::string(name), std::move(path), dir_valid && name_valid, m->first);
        }
      }
      ++count;
    }
    return true;
  }

  void add_match(bool on_name, std::string name, std::string path, bool path_valid, mode_t mode) {
    if (!path_valid) path = qova::base::to_valid_utf8(path);
    matches.push_back(Match{on_name, type_name(mode), std::move(name), std::move(path), {}});
  }

  FileResult<void> run(const std::vector<Path>& roots) {
    std::vector<std::pair<std::string, unsigned>> stack;
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(it->native(), 0u);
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

FileResult<NameQuery> NameQuery::make(std::string_view query) {
  NameQuery q;
  q.pattern_ = QOVA_TRY(glob_regex(query));
  q.wildcard_ = is_wildcard_query(query);
  q.lowered_ = qova::base::to_lower_unicode(query);
  q.lowered_ascii_ = all_ascii(q.lowered_);
  q.query_ascii_ = all_ascii(query);
  if (q.query_ascii_) {
    q.ascii_glob_.assign(query);
    ascii_lower_bytes(q.ascii_glob_.data(), q.ascii_glob_.size());
  }
  return q;
}

bool NameQuery::matches(std::string_view name, std::string_view lowered) const {
  // Between ASCII texts the expression engine's case-insensitive match is
  // ASCII's, and "." refuses only a line feed; an ASCII name lower-cases
  // byte by byte.
  const bool ascii = query_ascii_ && all_ascii(name);
  if (wildcard_) {
    if (ascii && name.find('\n') == std::string_view::npos)
      return qova::base::wildcard_match(ascii_glob_, lowered, true);
    return re2::RE2::PartialMatch(name, *pattern_);
  }
  if (lowered.find(lowered_) != std::string_view::npos) return true;
  // Whole-name equality regardless of ASCII case implies the containment
  // just refused.
  if (ascii) return false;
  return re2::RE2::PartialMatch(name, *pattern_);
}

FileResult<Json> search_with_cancel(const GrantStore& grants, const SearchInput& input,
                                    const qova::rt::CancelToken& token) {
  if (input.limit < 1 || input.limit > kMaxSearchLimit) return fail(code::kInvalidLimit, msg::kSearchLimit);
  auto query = QOVA_TRY(NameQuery::make(input.query));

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

  Walk walk{query, token};
  QOVA_TRY(walk.run(roots));

  // Ordered by lower-cased path, equal ones in the order of the walk (as a
  // stable sort would); only the page asked for is put in order.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(walk.matches.size());
  for (std::size_t i = 0; i < walk.matches.size(); ++i) {
    Match& m = walk.matches[i];
    if (!all_ascii(m.path) || has_ascii_upper(m.path)) m.key = lower_text(m.path);
    order.emplace_back(m.key.empty() ? std::string_view(m.path) : std::string_view(m.key), i);
  }
  const std::uint64_t total = order.size();
  const std::uint64_t first = std::min<std::uint64_t>(offset, total);
  const std::uint64_t last = std::min<std::uint64_t>(total, first + input.limit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(last), order.end());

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
