/*
 * Unpacks a gzipped tar into a staging folder beside the installed application and exchanges the
 * two trees by rename. Bytes flow from the caller's reader through Gunzip to Extractor, which
 * writes files at once but holds back links and folder modes until finish() has checked the links
 * together. install_tree() fixes the order: extract, finish, flush to disk, let the caller accept
 * the tree, swap, then delete the staging folder, which by then holds the old tree. A failure
 * before the swap leaves the installed application as it was. The remaining functions read an
 * installed tree's version and clear staging folders left by interrupted runs.
 */
#include "platform/shell/plugins/package.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "platform/base/staged_file.h"
#include "platform/shell/plugins/plist.h"

namespace qova::shell::plugins::package {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

using base::errno_text;

// Streams the decompressed bytes of a gzip file read in pieces (members
// one after another are read as one stream, as gzip itself does).
class Gunzip {
 public:
  // Keeps a reference to `input`, which must outlive this object. The zeroed stream has no input,
  // so the first read() begins with a refill.
  explicit Gunzip(const ArchiveReader& input) : input_(input), buffer_(256 * 1024) {
    std::memset(&zs_, 0, sizeof zs_);
    // Adding 16 to the window bits makes zlib expect the gzip header and check its trailer. A
    // failure is kept in `ok_` and reported by read(), as a constructor has no result.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Fills `out` fully unless the stream ends first; returns the count.
  Result<std::size_t> read(std::uint8_t* out, std::size_t n) {
    if (!ok_) return fail("The update package could not be unpacked: the decompressor did not start.");
    std::size_t got = 0;
    while (got < n && !finished_) {
      if (zs_.avail_in == 0) QOVA_TRY(refill());
      // zlib counts in uInt, so one round asks for at most 1 GiB and the cast below cannot cut the
      // number short.
      std::size_t want = std::min<std::size_t>(n - got, 1u << 30);
      zs_.next_out = out + got;
      zs_.avail_out = static_cast<uInt>(want);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      got += want - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // A member has ended and another may follow. Without this refill, a member that ends
        // exactly with the buffer would be taken for the end of the file and the rest lost.
        if (zs_.avail_in == 0) QOVA_TRY(refill());
        if (zs_.avail_in == 0) {
          finished_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {
          return fail("The update package is not a valid gzip file.");
        }
        continue;
      }
      // No progress, no input left and no end marker seen: the file was cut off, which gets its
      // own message.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && input_ended_) return fail("The update package is truncated.");
      if (rc != Z_OK) return fail("The update package is not a valid gzip file.");
    }
    return got;
  }

 private:
  // Overwrites the buffer, so it is called only once zlib has used up the previous piece. A count
  // of 0 marks the end, after which the reader is not called again.
  Result<void> refill() {
    if (input_ended_) return {};
    auto n = QOVA_TRY(input_(std::span(buffer_)));
    if (n == 0) input_ended_ = true;
    zs_.next_in = buffer_.data();
    zs_.avail_in = static_cast<uInt>(n);
    return {};
  }

  const ArchiveReader& input_;
  std::vector<std::uint8_t> buffer_;
  z_stream zs_;
  bool ok_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
};

// Reads a numeric tar field, either octal text or, when the top bit of the first byte is set, a
// big-endian binary number. "0000644" and a NUL give 420; a blank field gives 0. Nothing is
// returned for stray characters or a value too large for 64 bits.
std::optional<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t len) {
  if (len > 0 && (field[0] & 0x80)) {  // GNU base-256
    std::uint64_t v = field[0] & 0x7f;
    for (std::size_t i = 1; i < len; ++i) {
      // The next shift would push a set bit out at the top.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops while v * 8 still fits into 64 bits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  if (!any) return 0;
  return v;
}

// A name that fills its field has no NUL after it, so the length bounds the search.
std::string field_text(const std::uint8_t* field, std::size_t len) {
  std::size_t n = 0;
  while (n < len && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The sum runs over the 512 header bytes with the checksum's own eight counted as spaces, since
// that is how they stood when the sum was made.
bool header_checksum_ok(const std::uint8_t* h) {
  auto stored = parse_number(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// "a/./b/" -> "a/b"; nullopt for absolute paths and "..".
std::optional<std::string> clean_entry_path(std::string_view p) {
  if (p.starts_with("/")) return std::nullopt;
  std::string out;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  // Empty for names such as "./" that mean the root itself; run() handles that case for each kind
  // of entry.
  return out;
}

// Unlike clean_entry_path() this keeps "..", which link targets may contain and
// link_stays_inside() resolves. The views point into the caller's text.
std::vector<std::string_view> parts_of(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// True when a link at `link_path` pointing at `target` really leads inside
// the root once every link of the tree on the way is followed, as the
// kernel will follow them (`links`: each link's path and target, relative
// to the root). False when it leaves the root, goes through an absolute
// link, or does not end within the kernel's limit of links followed.
bool link_stays_inside(const std::map<std::string, std::string, std::less<>>& links, std::string_view link_path,
                       std::string_view target) {
  constexpr int kMaxLinksFollowed = 40;  // the kernel's MAXSYMLINKS
  if (target.empty() || target.starts_with("/")) return false;
  std::vector<std::string_view> at = parts_of(link_path);
  // A relative target starts from the folder that holds the link, so the link's own name is
  // dropped.
  at.pop_back();
  std::vector<std::string_view> todo = parts_of(target);
  std::reverse(todo.begin(), todo.end());  // the next part is at the back
  int followed = 0;
  while (!todo.empty()) {
    auto part = todo.back();
    todo.pop_back();
    if (part == "..") {
      // Climbing above the root. With "a" -> "." and "b" -> "a/..", the check of "b" enters "a",
      // follows it back to the root and then meets ".." here with nothing left to leave.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto link = links.find(joined(at));
    // A part that is no link is taken as a plain folder or file, whether or not the package
    // contains it.
    if (link == links.end()) continue;
    // The count also ends cycles: "a" -> "b" with "b" -> "a" is refused at the 41st link.
    if (++followed > kMaxLinksFollowed || link->second.empty() || link->second.starts_with("/")) return false;
    at.pop_back();
    auto more = parts_of(link->second);
    // The target's parts go on top of the stack, so they are walked before what remained of the
    // path, in the place of the link just removed from `at`.
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return true;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t n, const std::string& rel) {
  if (!base::write_all(fd, data, n))
    return fail(fmt::format("The update could not write {}: {}.", rel, errno_text(errno)));
  return {};
}

// Links wait here until the archive has been read, so no file of the package can be written
// through one.
struct PendingLink {
  std::string path;
  std::string target;
};
// The mode is applied at the very end; a folder made read-only earlier would refuse the files
// still to be put into it.
struct PendingDir {
  std::string path;
  mode_t mode;
};

// Used once and in order: run() reads the whole archive, root_prefix() names the tree's root from
// what was seen, and finish() creates the links and sets the folder modes.
class Extractor {
 public:
  explicit Extractor(fs::path staging) : staging_(std::move(staging)) {}

  Result<void> run(const ArchiveReader& archive) {
    Gunzip gz(archive);
    std::vector<std::uint8_t> block(512);
    // Long names arrive in entries of their own ahead of the one they describe, so they are held
    // until the next real entry takes them.
    std::optional<std::string> long_name, long_link;
    bool any_entry = false;
    for (;;) {
      auto got = QOVA_TRY(gz.read(block.data(), 512));
      if (got == 0 && any_entry) break;  // end without the zero blocks: tolerated
      // Covers a partial block and also a stream that holds no bytes at all.
      if (got != 512) return fail("The update package is truncated.");
      if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) break;
      if (!header_checksum_ok(block.data())) return fail("The update package is not a valid tar archive.");
      any_entry = true;

      auto size = parse_number(block.data() + 124, 12);
      if (!size) return fail("The update package is not a valid tar archive.");
      char type = static_cast<char>(block[156]);
      std::string name = field_text(block.data(), 100);
      std::string prefix = field_text(block.data() + 345, 155);
      bool ustar = std::memcmp(block.data() + 257, "ustar", 5) == 0;
      // The prefix field exists only in the POSIX form, whose magic ends with a NUL. GNU tar
      // writes a space there and uses the same bytes for other things.
      if (ustar && !prefix.empty() && std::memcmp(block.data() + 257, "ustar\0", 6) == 0) name = prefix + "/" + name;
      std::string link = field_text(block.data() + 157, 100);
      auto mode = parse_number(block.data() + 100, 8).value_or(0644);

      // These describe other entries and create nothing themselves. The data of a global header
      // ('g') is read to get past it and then ignored.
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        auto data = QOVA_TRY(read_data(gz, *size));
        if (type == 'L') long_name = field_text(data.data(), data.size());
        if (type == 'K') long_link = field_text(data.data(), data.size());
        if (type == 'x') {
          QOVA_TRY(read_pax(data, long_name, long_link, pax_size_));
        }
        continue;
      }
      // Taking a value also clears it, so it applies to this one entry. The size matters beyond
      // the file itself: a wrong one would leave the reader in the middle of data where it expects
      // the next header.
      if (long_name) name = *std::exchange(long_name, std::nullopt);
      if (long_link) link = *std::exchange(long_link, std::nullopt);
      if (pax_size_) size = *std::exchange(pax_size_, std::nullopt);

      auto clean = clean_entry_path(name);
      if (!clean)
        return fail(fmt::format("The update package holds an entry outside the application folder: {}.", name));
      // Records the first part of the path, "Qova.app" for "Qova.app/Contents/x"; root_prefix()
      // decides from this set.
      if (!clean->empty()) tops_.insert(clean->substr(0, clean->find('/')));

      switch (type) {
        // A NUL type is the old form of a regular file, and '7', a contiguous file, is treated as
        // one too.
        case '0':
        case '\0':
        case '7': {
          if (clean->empty()) return fail("The update package is not a valid tar archive.");
          QOVA_TRY(write_file(gz, *clean, *size, static_cast<mode_t>(mode)));
          break;
        }
        case '5': {
          // Folders and links normally carry no data, but whatever the header declares is passed
          // over so that the next read starts at a header.
          QOVA_TRY(skip(gz, *size));
          if (clean->empty()) break;
          QOVA_TRY(make_dirs(*clean));
          dirs_.push_back({*clean, static_cast<mode_t>(mode & 0777)});
          break;
        }
        case '2': {
          QOVA_TRY(skip(gz, *size));
          // Refuses absolute targets at once. Relative ones that climb out need the other links to
          // be judged and wait for finish().
          if (clean->empty() || link.empty() || link.starts_with("/"))
            return fail(fmt::format("The update package holds a link that leaves the application folder: {}.", name));
          links_.push_back({*clean, link});
          break;
        }
        // Hard links, devices and pipes end up here and stop the installation.
        default:
          return fail(fmt::format("The update package holds an entry of a kind that cannot be installed: {}.", name));
      }
    }
    // Reached when the archive begins with its end marker, a block of zeros.
    if (!any_entry) return fail("The update package is empty.");
    return {};
  }

  // The folder inside the staging folder that becomes the new tree.
  std::string root_prefix() const {
    // A single top-level folder named like "Qova.app" becomes the new tree itself; with a second
    // top-level entry beside it, or any other name, the tree is everything extracted. Links are
    // not on disk yet, so a link of that name does not count as a folder.
    if (tops_.size() == 1 && tops_.begin()->size() > 4 && tops_.begin()->ends_with(".app")) {
      std::error_code ec;
      if (fs::is_directory(staging_ / *tops_.begin(), ec)) return *tops_.begin();
    }
    return {};
  }

  Result<void> finish(const std::string& root) {
    // Links are checked against the root the tree will have, and each is
    // followed through every other link of the package, so that no chain
    // of them ("a" -> ".", "b" -> "a/..") can climb out of it.
    std::map<std::string, std::string, std::less<>> in_root;
    for (const auto& l : links_) {
      std::string_view rel = l.path;
      if (!root.empty()) {
        if (!rel.starts_with(root + "/"))
          return fail(fmt::format("The update package holds a link that leaves the application folder: {}.", l.path));
        rel.remove_prefix(root.size() + 1);
      }
      // Two links at one path are refused, as the checks below could judge just one of the
      // targets.
      if (!in_root.emplace(rel, l.target).second)
        return fail(fmt::format("The update package holds two links at {}.", l.path));
    }
    for (const auto& [rel, target] : in_root) {
      auto parents = parts_of(rel);
      parents.pop_back();
      // Tests each folder above the link: for "a/b/c" these are "a" and "a/b". A link below
      // another link would be created wherever the outer one points.
      for (std::size_t n = 1; n <= parents.size(); ++n)
        if (in_root.contains(joined({parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(n)})))
          return fail(fmt::format("The update package holds a link inside a link: {}.", rel));
      if (!link_stays_inside(in_root, rel, target))
        return fail(fmt::format("The update package holds a link that leaves the application folder: {}.", rel));
    }
    for (const auto& l : links_) {
      QOVA_TRY(no_link_in_parents(l.path));
      fs::path at = staging_ / l.path;
      // An archive may list a link without its folder. symlink() does not overwrite, so a file
      // already at that path makes the step below fail.
      QOVA_TRY(make_dirs(fs::path(l.path).parent_path().string()));
      if (::symlink(l.target.c_str(), at.c_str()) != 0)
        return fail(fmt::format("The update could not create the link {}: {}.", l.path, errno_text(errno)));
    }
    // Goes backwards so that folders listed after their parents are changed first; a parent that
    // loses its search permission would put them out of reach.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      fs::path at = staging_ / it->path;
      if (::chmod(at.c_str(), it->mode) != 0)
        return fail(fmt::format("The update could not set the permissions of {}: {}.", it->path, errno_text(errno)));
    }
    return {};
  }

 private:
  Result<std::vector<std::uint8_t>> read_data(Gunzip& gz, std::uint64_t size) {
    // Bounds the memory that a header can make this allocate; names and attributes need far less
    // than 1 MiB.
    if (size > (1u << 20)) return fail("The update package is not a valid tar archive.");
    // Tar data fills whole blocks: 700 bytes occupy (700 + 511) / 512 * 512 = 1024. The padding is
    // read along and then cut off.
    std::vector<std::uint8_t> data(static_cast<std::size_t>((size + 511) / 512 * 512));
    auto got = QOVA_TRY(gz.read(data.data(), data.size()));
    if (got != data.size()) return fail("The update package is truncated.");
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

  // Each record is a length, a space, key=value and a newline, and the length counts all of it,
  // its own digits included. "12 path=a/b" with its newline is 12 bytes, and the record cut out is
  // the 8 bytes from position 3. Keys other than the three below are ignored, and a repeated key
  // takes its last value.
  static Result<void> read_pax(const std::vector<std::uint8_t>& data, std::optional<std::string>& name,
                               std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) return fail("The update package is not a valid tar archive.");
      std::size_t len = 0;
      for (char c : rest.substr(0, sp)) {
        // Testing `len` before each digit is added stops a long row of digits well before the
        // number could overflow.
        if (c < '0' || c > '9' || len > rest.size()) return fail("The update package is not a valid tar archive.");
        len = len * 10 + static_cast<std::size_t>(c - '0');
      }
      // Makes sure that the subtraction below cannot go under zero and that the record ends where
      // it claims to.
      if (len <= sp + 1 || len > rest.size() || rest[len - 1] != '\n')
        return fail("The update package is not a valid tar archive.");
      auto record = rest.substr(sp + 1, len - sp - 2);
      rest.remove_prefix(len);
      auto eq = record.find('=');
      if (eq == std::string_view::npos) return fail("The update package is not a valid tar archive.");
      auto key = record.substr(0, eq);
      auto value = record.substr(eq + 1);
      if (key == "path") name = std::string(value);
      if (key == "linkpath") link = std::string(value);
      if (key == "size") {
        std::uint64_t v = 0;
        for (char c : value) {
          // Leaves room for one more digit of up to 9, so the step below cannot overflow.
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
            return fail("The update package is not a valid tar archive.");
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        size = v;
      }
    }
    return {};
  }

  // A compressed stream cannot seek, so unwanted data is decompressed and thrown away, padding
  // included.
  static Result<void> skip(Gunzip& gz, std::uint64_t size) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t left = (size + 511) / 512 * 512;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto got = QOVA_TRY(gz.read(buf.data(), want));
      if (got != want) return fail("The update package is truncated.");
      left -= want;
    }
    return {};
  }

  Result<void> make_dirs(const std::string& rel) {
    if (rel.empty()) return {};
    std::error_code ec;
    fs::create_directories(staging_ / rel, ec);
    if (ec) return fail(fmt::format("The update could not create the folder {}: {}.", rel, ec.message()));
    return {};
  }

  // Looks at what is on disk, where links of this package created a moment ago may already stand.
  // A folder that does not exist yet passes; make_dirs() creates it afterwards.
  Result<void> no_link_in_parents(const std::string& rel) {
    fs::path at = staging_;
    fs::path parent = fs::path(rel).parent_path();
    for (const auto& part : parent) {
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(fmt::format("The update package holds a link inside a link: {}.", rel));
    }
    return {};
  }

  Result<void> write_file(Gunzip& gz, const std::string& rel, std::uint64_t size, mode_t mode) {
    QOVA_TRY(make_dirs(fs::path(rel).parent_path().string()));
    fs::path at = staging_ / rel;
    struct stat st {};
    // A later entry of the same path wins, as with tar: its rename replaces
    // the earlier file.
    if (::lstat(at.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return fail(fmt::format("The update package holds two entries of different kinds at {}.", rel));
    // Written beside its place and renamed there once whole; the tree is
    // flushed at once at the end (syncfs), so no file is flushed alone.
    base::StagedFileOptions options;
    options.sync = false;
    // Receives the errno of a failed create() for the message below.
    base::AtomicFailure created;
    options.failure = &created;
    auto staged = base::StagedFile::create(at.parent_path(), std::move(options));
    if (!staged) return fail(fmt::format("The update could not create {}: {}.", rel, errno_text(created.error)));
    const int fd = staged->fd();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t left = size;
    Result<void> result;
    // The first failure ends the loop and is kept in `result`, which the steps after it test
    // before they run.
    while (left > 0 && result) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto got = gz.read(buf.data(), want);
      if (!got) {
        result = std::unexpected(got.error());
      } else if (*got != want) {
        result = fail("The update package is truncated.");
      } else {
        result = write_all(fd, buf.data(), want, rel);
        left -= want;
      }
    }
    // Set on the open file before it gets its name, so it appears with its final mode. The mask
    // drops the set-user-id, set-group-id and sticky bits.
    if (result && ::fchmod(fd, mode & 0777) != 0)
      result = fail(fmt::format("The update could not set the permissions of {}: {}.", rel, errno_text(errno)));
    if (result && !staged->commit(at.filename().string()))
      result = fail(fmt::format("The update could not write {}: {}.", rel, errno_text(staged->failure().error)));
    if (!result) return result;
    // The outer remainder turns a full block into none: 1000 bytes need 512 - 488 = 24 more, 1024
    // need 0.
    std::uint64_t pad = (512 - size % 512) % 512;
    return skip_padding(gz, pad);
  }

  static Result<void> skip_padding(Gunzip& gz, std::uint64_t pad) {
    std::uint8_t buf[512];
    if (pad == 0) return {};
    auto got = QOVA_TRY(gz.read(buf, static_cast<std::size_t>(pad)));
    if (got != pad) return fail("The update package is truncated.");
    return {};
  }

  fs::path staging_;
  std::set<std::string> tops_;
  std::vector<PendingLink> links_;
  std::vector<PendingDir> dirs_;
  std::optional<std::uint64_t> pax_size_;
};

// Makes the rename in this folder durable. It runs after the swap has succeeded, so a failure here
// is not reported as a failed update.
void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Flushes the whole file system that holds `dir`, which stands in for flushing each file. It has
// to come before the swap; otherwise a power loss could leave the new tree in place with
// incomplete files.
Result<void> sync_tree(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("The update could not be flushed to disk: {}.", errno_text(errno)));
  int rc = ::syncfs(fd);
  // Kept at once, as close() may change errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("The update could not be flushed to disk: {}.", errno_text(e)));
  return {};
}

// Looks at `target` without following it, so a link there is itself replaced. All the paths must
// be on one file system, which install_tree() ensures by staging in the target's parent folder.
Result<void> swap_in(const fs::path& staged_root, const fs::path& target, const fs::path& staging) {
  struct stat st {};
  // With nothing installed yet, a plain rename is enough.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return fail(
          fmt::format("The installed application at {} cannot be read: {}.", target.string(), errno_text(errno)));
    if (::rename(staged_root.c_str(), target.c_str()) != 0)
      return fail(fmt::format("The update could not be moved to {}: {}.", target.string(), errno_text(errno)));
    return {};
  }
  // Exchanges both names in one step, so the target path is not missing at any moment. The old
  // tree lands in the staging folder and is deleted with it.
  if (::renameat2(AT_FDCWD, staged_root.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS)
    return fail(fmt::format("The update could not replace {}: {}.", target.string(), errno_text(errno)));
  // No atomic exchange on this file system: move the old tree aside first.
  fs::path aside = staging / ".previous";
  // From here until the next rename nothing stands at the target. If that rename fails, the old
  // tree is moved back.
  if (::rename(target.c_str(), aside.c_str()) != 0)
    return fail(fmt::format("The update could not replace {}: {}.", target.string(), errno_text(errno)));
  if (::rename(staged_root.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::rename(aside.c_str(), target.c_str());
    return fail(fmt::format("The update could not replace {}: {}.", target.string(), errno_text(e)));
  }
  return {};
}

// Removes the folder `name` in the folder open at `dirfd` with all it
// holds, never following a link. A folder of the package may have been made
// read-only: it is made writable again to be emptied.
void remove_folder_at(int dirfd, const std::string& name) {
  (void)base::remove_tree_at(dirfd, name, {.make_writable = true});
}

}  // namespace

std::optional<std::string> declared_version(const fs::path& root) {
  constexpr std::size_t kMaxPlist = 1u << 20;
  // Neither the folder nor the file may be a link: what is read is the
  // tree's own file.
  base::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::nullopt;
  base::UniqueFd contents(::openat(top.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!contents) return std::nullopt;
  // Opening a pipe of this name would block without O_NONBLOCK; the test below then refuses
  // whatever is not a regular file.
  base::UniqueFd fd(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // Checked on the open descriptor, so the size and kind belong to the file that is read even if
  // the name is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxPlist)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = base::retry_eintr([&] { return ::read(fd.get(), text.data() + got, text.size() - got); });
    // An end before the expected size means that the file shrank; no version is returned from part
    // of it.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return plist::top_level_string(text, "CFBundleShortVersionString");
}

// Must not run while an installation to the same target is under way, as that one's staging folder
// matches too. For "/opt/Qova.app" it looks in "/opt" for names like ".Qova.app.update-Ab12Cd".
// Failures are passed over in silence.
void remove_leftover_staging(const fs::path& target_in) {
  fs::path target = target_in.lexically_normal();
  // A path ending in a slash has an empty file name; its parent path is the same folder without
  // the slash.
  if (target.filename().empty()) target = target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".update-";
  base::UniqueFd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent || target.filename().empty()) return;
  for (const auto& name : base::names_at(parent.get()).value_or(std::vector<std::string>{})) {
    // Only the names install_tree() makes: the prefix and mkdtemp's six
    // letters and digits.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
      continue;
    struct stat st {};
    // A link or file with a matching name is left alone; install_tree() makes folders.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_folder_at(parent.get(), name);
  }
}

// Presents the bytes in memory as a reader: `offset` advances with each piece, and at the end the
// count becomes 0, which Gunzip takes as the end of input.
Result<void> install_tree(std::span<const std::uint8_t> archive, const fs::path& target, const Acceptor& accept) {
  std::size_t offset = 0;
  return install_tree(
      [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        std::size_t n = std::min(buffer.size(), archive.size() - offset);
        std::memcpy(buffer.data(), archive.data() + offset, n);
        offset += n;
        return n;
      },
      target, accept);
}

Result<void> install_tree(const ArchiveReader& archive, const fs::path& target_in, const Acceptor& accept) {
  fs::path target = target_in.lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  fs::path parent = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    return fail(fmt::format("The folder {} that should hold the application does not exist.", parent.string()));

  // Staging in the target's own parent keeps both on one file system, which rename needs.
  // mkdtemp() writes the unique letters into `tmpl`.
  std::string tmpl = (parent / ("." + target.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(
        fmt::format("The update could not create a staging folder in {}: {}.", parent.string(), errno_text(errno)));
  fs::path staging = tmpl;

  // Wrapped in a lambda so that an early return from any step still reaches the cleanup below.
  auto result = [&]() -> Result<void> {
    // Entries go one level down, so that the staging folder can take the
    // old tree after the exchange.
    fs::path extracted = staging / "t";
    // mkdtemp() makes its folder private to the user; this one may become the application folder
    // itself, hence the wider mode.
    if (::mkdir(extracted.c_str(), 0755) != 0)
      return fail(
          fmt::format("The update could not create a staging folder in {}: {}.", parent.string(), errno_text(errno)));
    Extractor ex(extracted);
    QOVA_TRY(ex.run(archive));
    std::string root = ex.root_prefix();
    QOVA_TRY(ex.finish(root));
    fs::path staged_root = root.empty() ? extracted : extracted / root;
    QOVA_TRY(sync_tree(staging));
    // The caller sees the complete tree, already on disk, and can still refuse it without the
    // installed application having been touched.
    if (accept) QOVA_TRY(accept(staged_root));
    QOVA_TRY(swap_in(staged_root, target, staging));
    fsync_dir(parent);
    return {};
  }();

  // After a swap, this is the old tree.
  if (base::UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); above)
    remove_folder_at(above.get(), staging.filename().string());
  // A cleanup that fails does not change the result; remove_leftover_staging() can clear the
  // folder later.
  return result;
}

}  // namespace qova::shell::plugins::package
