#include "src/files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>

#include "platform/base/base64.h"
#include "platform/base/utf8.h"
#include "src/files/authorize.h"
#include "src/files/cursor.h"

namespace qova_desktop_app_lib::files {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<Json> millis_or_null(const std::optional<Timestamp>& t) {
  if (!t || t->seconds < 0) return std::nullopt;
  return Json(static_cast<std::uint64_t>(t->seconds) * 1000u + t->nanos / 1'000'000u);
}

const char* type_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFREG: return "file";
    case S_IFLNK: return "symlink";
    default: return "other";
  }
}

// The folded form of a name into `out` (ASCII lower-cased in place, the
// rest through the full Unicode mapping).
void fold_name(std::string_view raw, std::string& out) {
  if (is_ascii(raw)) {
    out.assign(raw);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  out = qova::base::to_lower_unicode(qova::base::to_valid_utf8(raw));
}

// Orders (folded, raw) against a key as DirectoryKey's operator<=> does.
int compare_key(std::string_view folded, std::string_view raw, const DirectoryKey& key) {
  if (int c = folded.compare(key.folded); c != 0) return c;
  return raw.compare(key.raw);
}

struct HeldEntry {
  DirectoryKey key;
  unsigned char type;
  bool operator<(const HeldEntry& o) const { return key < o.key; }
};

// One pass over the directory behind `dirfd`: visit(name, folded name,
// d_type) for every entry but "." and "..", until it returns false. The
// token is checked before each entry and at the end.
// `passes`, when given, counts the pass.
template <class Visit>
FileResult<void> read_entries(int dirfd, const qova::rt::CancelToken* token, std::atomic<std::size_t>* passes,
                              Visit visit) {
  std::expected<UniqueFd, int> reading = std::unexpected(EBADF);
  int flags = ::fcntl(dirfd, F_GETFL);
  if (flags >= 0 && !(flags & O_PATH)) {
    // Already readable: a duplicate shares its offset, so start it over.
    UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (dup && ::lseek(dup.get(), 0, SEEK_SET) == 0) reading = std::move(dup);
  } else {
    reading = reopen(dirfd, O_RDONLY | O_DIRECTORY);
  }
  if (!reading) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(reading->get()));
  if (!stream) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  reading->release();  // the stream owns it now
  if (passes) passes->fetch_add(1);

  std::string folded;  // reused for every entry
  for (;;) {
    if (token && token->cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      // A read error would end the pass early and pass off a partial
      // directory as complete, so it fails the page instead.
      if (errno != 0) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    fold_name(name, folded);
    if (!visit(name, folded, e->d_type)) break;
  }
  if (token && token->cancelled()) return fail(code::kFileCommandCancelled, msg::kCommandCancelled);
  return {};
}

// directory_page_at(), the pass counted in `passes` when given.
FileResult<DirectoryPage> page_at(int dirfd, const Path& dir, const std::optional<DirectoryKey>& after,
                                  std::size_t limit, const qova::rt::CancelToken* token,
                                  std::atomic<std::size_t>* passes) {
  if (limit == 0) limit = 1;
  // A max-heap of at most `limit` keys: the greatest is dropped first.
  std::vector<HeldEntry> heap;
  heap.reserve(limit + 1);
  bool has_more = false;
  QOVA_TRY(
      read_entries(dirfd, token, passes, [&](std::string_view name, const std::string& folded, unsigned char type) {
        if (after && compare_key(folded, name, *after) <= 0) return true;
        if (heap.size() == limit) {
          has_more = true;
          if (compare_key(folded, name, heap.front().key) >= 0) return true;
          std::pop_heap(heap.begin(), heap.end());
          heap.back().key.folded.assign(folded);
          heap.back().key.raw.assign(name);
          heap.back().type = type;
        } else {
          heap.push_back(HeldEntry{DirectoryKey{folded, std::string(name)}, type});
        }
        std::push_heap(heap.begin(), heap.end());
        return true;
      }));
  std::sort_heap(heap.begin(), heap.end());
  DirectoryPage page;
  page.has_more = has_more;
  page.items.reserve(heap.size());
  for (auto& held : heap) {
    Path p = join(dir, held.key.raw);
    page.items.push_back(PageItem{std::move(held.key), std::move(p), held.type});
  }
  return page;
}

// ---- passes kept for the following pages

// What identifies one state of a directory: a change of its entries moves
// its modification and change times (and often its size).
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  off_t size = 0;
  bool operator==(const DirStamp&) const = default;
};

std::optional<DirStamp> stamp_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirStamp{st.st_dev,         st.st_ino,          st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size};
}

// A change in the same clock tick as the stamp could leave the times as they
// were: a directory changed within the last two seconds is not kept.
constexpr std::int64_t kSettledSeconds = 2;
bool settled(const DirStamp& s) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return s.ctime_s + kSettledSeconds < now.tv_sec && s.mtime_s + kSettledSeconds < now.tv_sec;
}

// Every entry of one directory in order, as one pass found it.
struct FullPass {
  std::string dir;
  DirStamp stamp;
  std::vector<HeldEntry> items;  // ascending
  std::size_t bytes = 0;
};

std::size_t entry_bytes(std::string_view name, const std::string& folded) {
  return sizeof(HeldEntry) + name.size() + folded.size();
}

// The kept passes, most recently used first: at most kMaxKeptPasses of them,
// and kMaxKeptPassBytes of names in all between them and the passes being
// built (many pagers at once each build their own).
constexpr std::size_t kMaxKeptPasses = 8;
constexpr std::size_t kMaxKeptPassBytes = 64u << 20;
// A pass being built takes the budget in steps of this size.
constexpr std::size_t kPassBudgetStep = 1u << 20;

}  // namespace

class ListPasses::Cache {
 public:
  // Passes over directories made by listings.
  std::atomic<std::size_t> made{0};

  // Takes `n` bytes of the budget for a pass being built, dropping kept
  // passes (least recently used first) to make room; false when the
  // passes being built hold the rest.
  bool reserve(std::size_t n) {
    std::lock_guard g(mutex_);
    while (bytes_ + building_ + n > budget_ && !passes_.empty()) {
      bytes_ -= passes_.back()->bytes;
      passes_.pop_back();
    }
    if (bytes_ + building_ + n > budget_) return false;
    building_ += n;
    peak_ = std::max(peak_, bytes_ + building_);
    return true;
  }
  void release(std::size_t n) {
    std::lock_guard g(mutex_);
    building_ -= n;
  }
  std::size_t budget() {
    std::lock_guard g(mutex_);
    return budget_;
  }
  void set_budget(std::size_t bytes) {
    std::lock_guard g(mutex_);
    budget_ = bytes ? bytes : kMaxKeptPassBytes;
    peak_ = 0;
  }
  std::size_t peak() {
    std::lock_guard g(mutex_);
    return peak_;
  }

  std::shared_ptr<const FullPass> find(const std::string& dir, const DirStamp& stamp) {
    std::lock_guard g(mutex_);
    for (auto it = passes_.begin(); it != passes_.end(); ++it) {
      if ((*it)->dir != dir) continue;
      if ((*it)->stamp != stamp) {
        bytes_ -= (*it)->bytes;
        passes_.erase(it);
        return nullptr;
      }
      passes_.splice(passes_.begin(), passes_, it);
      return passes_.front();
    }
    return nullptr;
  }

  void keep(std::shared_ptr<const FullPass> pass) {
    std::lock_guard g(mutex_);
    std::erase_if(passes_, [&](const auto& p) {
      if (p->dir != pass->dir) return false;
      bytes_ -= p->bytes;
      return true;
    });
    bytes_ += pass->bytes;
    passes_.push_front(std::move(pass));
    peak_ = std::max(peak_, bytes_ + building_);
    while (passes_.size() > kMaxKeptPasses || bytes_ + building_ > budget_) {
      bytes_ -= passes_.back()->bytes;
      passes_.pop_back();
    }
  }

  void clear() {
    std::lock_guard g(mutex_);
    passes_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<const FullPass>> passes_;
  std::size_t bytes_ = 0;     // of the kept passes
  std::size_t building_ = 0;  // taken by passes being built
  std::size_t budget_ = kMaxKeptPassBytes;
  std::size_t peak_ = 0;  // the most held at once (tests)
};

namespace {

// The budget a pass being built holds, given back when it ends.
class PassBudget {
 public:
  explicit PassBudget(ListPasses::Cache& cache) : cache_(cache) {}
  PassBudget(const PassBudget&) = delete;
  PassBudget& operator=(const PassBudget&) = delete;
  ~PassBudget() { give_back(); }
  // Whether `bytes` in all fit the budget, taking more in steps.
  bool cover(std::size_t bytes);
  void give_back();

 private:
  ListPasses::Cache& cache_;
  std::size_t held_ = 0;
};

bool PassBudget::cover(std::size_t bytes) {
  if (bytes <= held_) return true;
  const std::size_t step = std::max(bytes - held_, std::min(kPassBudgetStep, cache_.budget() / 16));
  if (!cache_.reserve(step)) return false;
  held_ += step;
  return true;
}

void PassBudget::give_back() {
  if (held_ > 0) cache_.release(held_);
  held_ = 0;
}

DirectoryPage page_of(const FullPass& pass, const Path& dir, const std::optional<DirectoryKey>& after,
                      std::size_t limit) {
  if (limit == 0) limit = 1;
  auto it = pass.items.begin();
  if (after)
    it = std::upper_bound(pass.items.begin(), pass.items.end(), *after,
                          [](const DirectoryKey& k, const HeldEntry& e) { return k < e.key; });
  DirectoryPage page;
  const auto left = static_cast<std::size_t>(pass.items.end() - it);
  page.has_more = left > limit;
  const auto take = std::min(left, limit);
  page.items.reserve(take);
  for (auto end = it + static_cast<std::ptrdiff_t>(take); it != end; ++it)
    page.items.push_back(PageItem{it->key, join(dir, it->key.raw), it->type});
  return page;
}

// The pages of one listing call. The first page of a directory costs one
// bounded pass; a following page (a cursor) makes one full pass and keeps it
// while the directory stays as it was, so that paging to the end costs about
// one pass instead of one per page.
class Pager {
 public:
  Pager(int dirfd, const Path& dir, const qova::rt::CancelToken& token, ListPasses::Cache& cache)
      : dirfd_(dirfd), dir_(dir), token_(token), cache_(cache), stamp_(stamp_of(dirfd)) {}

  FileResult<DirectoryPage> page(const std::optional<DirectoryKey>& after, std::size_t limit) {
    if (stamp_) {
      if (auto kept = cache_.find(path_text(dir_), *stamp_)) return page_of(*kept, dir_, after, limit);
    }
    if (!after || !stamp_) return page_at(dirfd_, dir_, after, limit, &token_, &cache_.made);
    auto pass = QOVA_TRY(full_pass());
    if (!pass) return page_at(dirfd_, dir_, after, limit, &token_, &cache_.made);
    return page_of(*pass, dir_, after, limit);
  }

 private:
  // Every entry, in order; none when the names pass the cache's bound.
  FileResult<std::shared_ptr<const FullPass>> full_pass() {
    auto pass = std::make_shared<FullPass>();
    pass->dir = path_text(dir_);
    pass->stamp = *stamp_;
    bool too_big = false;
    PassBudget budget(cache_);
    QOVA_TRY(read_entries(dirfd_, &token_, &cache_.made,
                          [&](std::string_view name, const std::string& folded, unsigned char type) {
                            pass->bytes += entry_bytes(name, folded);
                            if (!budget.cover(pass->bytes)) {
                              too_big = true;
                              return false;
                            }
                            pass->items.push_back(HeldEntry{DirectoryKey{folded, std::string(name)}, type});
                            return true;
                          }));
    if (too_big) return std::shared_ptr<const FullPass>();
    std::sort(pass->items.begin(), pass->items.end());
    // Kept only when nothing moved during the pass and the directory has
    // been still long enough for its times to tell a change; its bytes then
    // count as kept instead.
    budget.give_back();
    if (stamp_of(dirfd_) == stamp_ && settled(*stamp_)) cache_.keep(pass);
    return std::shared_ptr<const FullPass>(std::move(pass));
  }

  int dirfd_;
  const Path& dir_;
  const qova::rt::CancelToken& token_;
  ListPasses::Cache& cache_;
  std::optional<DirStamp> stamp_;
};

// The start key of a listing from its cursor; `end` set when a version 1
// offset lies at or beyond the end of the directory.
struct Start {
  std::optional<DirectoryKey> key;
  bool end = false;
};

FileResult<Start> resolve_cursor(Pager& pager, const Path& dir, const std::optional<std::string>& cursor) {
  if (!cursor) return Start{};
  // Kept in its Result: optimising, GCC 12 takes a string moved out of
  // QOVA_TRY here for one that may be uninitialised (-Wmaybe-uninitialized).
  auto text = cursor_text(*cursor);
  if (!text) return std::unexpected(text.error());
  std::string_view t = *text;
  if (t.size() >= 2 && t.substr(0, 2) == "2:") {
    // "2:" fingerprint ":" folded ":" raw; the raw part keeps any ':'.
    std::string_view rest = t.substr(2);
    auto c1 = rest.find(':');
    if (rest.substr(0, c1) != list_fingerprint_v2(dir)) return fail(code::kInvalidCursor, msg::kCursorOtherDirectory);
    if (c1 == std::string_view::npos) return fail(code::kInvalidCursor, msg::kCursorInvalid);
    rest = rest.substr(c1 + 1);
    auto c2 = rest.find(':');
    if (c2 == std::string_view::npos) return fail(code::kInvalidCursor, msg::kCursorInvalid);
    auto folded = decode_base64url_canonical(rest.substr(0, c2));
    auto raw = decode_base64url_canonical(rest.substr(c2 + 1));
    if (!folded || !qova::base::is_valid_utf8(*folded) || !raw || raw->empty())
      return fail(code::kInvalidCursor, msg::kCursorInvalid);
    return Start{DirectoryKey{std::move(*folded), std::move(*raw)}, false};
  }
  auto offset = QOVA_TRY(decode_cursor(cursor, list_fingerprint_v1(dir)));
  // An offset becomes the key of its last item by paging from the start.
  Start start;
  std::uint64_t remaining = offset;
  while (remaining > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMaxListLimit));
    auto page = QOVA_TRY(pager.page(start.key, n));
    if (!page.has_more) return Start{std::nullopt, true};
    start.key = page.items.back().key;
    remaining -= page.items.size();
  }
  return start;
}

Json listing_result(Json entries, Json next_cursor, const Path& dir) {
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["nextCursor"] = std::move(next_cursor);
  out["path"] = path_text(dir);
  return out;
}

}  // namespace

DirectoryKey directory_key(std::string_view raw_name) {
  DirectoryKey k;
  k.raw.assign(raw_name);
  fold_name(raw_name, k.folded);
  return k;
}

FileResult<DirectoryPage> directory_page(const Path& dir, const std::optional<DirectoryKey>& after, std::size_t limit,
                                         const qova::rt::CancelToken* token) {
  auto fd = open_no_symlinks(dir, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  return directory_page_at(fd->get(), dir, after, limit, token);
}

FileResult<DirectoryPage> directory_page_at(int dirfd, const Path& dir, const std::optional<DirectoryKey>& after,
                                            std::size_t limit, const qova::rt::CancelToken* token) {
  return page_at(dirfd, dir, after, limit, token, nullptr);
}

ListPasses::ListPasses() : cache_(std::make_unique<Cache>()) {}
ListPasses::~ListPasses() = default;
std::size_t ListPasses::made() const { return cache_->made.load(); }
void ListPasses::forget() { cache_->clear(); }
void ListPasses::set_budget(std::size_t bytes) { cache_->set_budget(bytes); }
std::size_t ListPasses::bytes_peak() const { return cache_->peak(); }

Json metadata_json(const Path& path, const EntryMetadata& m) {
  Json out = Json::object();
  auto born = millis_or_null(m.born);
  auto modified = millis_or_null(m.modified);
  out["createdAt"] = born ? *born : Json(nullptr);
  out["modifiedAt"] = modified ? *modified : Json(nullptr);
  auto name = file_name(path.native());
  out["name"] = (name && qova::base::is_valid_utf8(*name)) ? *name : std::string();
  out["path"] = path_text(path);
  out["sizeBytes"] = m.size;
  out["type"] = type_name(m.mode);
  return out;
}

std::string_view media_type_for(const Path& path) {
  auto name = file_name(path.native());
  if (!name) return "application/octet-stream";
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name->substr(dot + 1);
  if (!qova::base::is_valid_utf8(ext)) return "application/octet-stream";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},    {"txt", "text/plain"},      {"csv", "text/csv"},    {"json", "application/json"},
      {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"png", "image/png"},   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},       {"webp", "image/webp"}, {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},       {"mp4", "video/mp4"},   {"mov", "video/quicktime"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::string list_fingerprint_v1(const Path& dir) {
  std::string text = path_text(dir);
  return cursor_fingerprint({"list", text});
}

std::string list_fingerprint_v2(const Path& dir) {
  std::string text = path_text(dir);
  return cursor_fingerprint({"list", kListOrderName, text});
}

std::string encode_list_cursor(std::string_view fingerprint_v2, const DirectoryKey& key) {
  using qova::base::base64url_encode;
  using qova::base::Padding;
  std::string text = "2:" + std::string(fingerprint_v2) + ":" + base64url_encode(key.folded, Padding::None) + ":" +
                     base64url_encode(key.raw, Padding::None);
  return base64url_encode(text, Padding::None);
}

FileResult<Json> list_with_cancel(const GrantStore& grants, const ListInput& input, const qova::rt::CancelToken& token,
                                  ListPasses& passes) {
  if (input.limit < 1 || input.limit > kMaxListLimit) return fail(code::kInvalidLimit, msg::kListLimit);
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Read, Leaf::Resolve));
  return list_canonical(auth.path, input, token, passes);
}

FileResult<Json> list_canonical(const Path& dir, const ListInput& input, const qova::rt::CancelToken& token,
                                ListPasses& passes) {
  if (input.limit < 1 || input.limit > kMaxListLimit) return fail(code::kInvalidLimit, msg::kListLimit);
  // The directory the check approved, reached without following any link:
  // a link swapped in since then makes it unavailable.
  auto dirfd = open_no_symlinks(dir, O_PATH);
  if (!dirfd) return fail(code::kNotFound, msg::kDirectoryUnavailable);
  auto self = metadata_at(dirfd->get(), "");
  if (!self) return fail(code::kNotFound, msg::kDirectoryUnavailable);
  if (!S_ISDIR(self->mode)) return fail(code::kNotADirectory, msg::kNotADirectory);

  Pager pager(dirfd->get(), dir, token, passes.cache());
  auto start = QOVA_TRY(resolve_cursor(pager, dir, input.cursor));
  if (start.end) return listing_result(Json::array(), nullptr, dir);

  auto page = QOVA_TRY(pager.page(start.key, static_cast<std::size_t>(input.limit)));

  Json entries = Json::array();
  for (const auto& item : page.items) {
    // An item that vanished since the pass is left out.
    auto m = metadata_at(dirfd->get(), item.key.raw);
    if (!m) continue;
    entries.push_back(metadata_json(item.path, *m));
  }
  Json next = nullptr;
  if (page.has_more && !page.items.empty()) next = encode_list_cursor(list_fingerprint_v2(dir), page.items.back().key);
  return listing_result(std::move(entries), std::move(next), dir);
}

}  // namespace qova_desktop_app_lib::files
