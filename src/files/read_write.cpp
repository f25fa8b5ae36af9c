#include "src/files/read_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/base/fd.h"
#include "platform/base/staged_file.h"
#include "platform/base/utf8.h"
#include "src/files/authorize.h"
#include "src/files/recovery.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

Json write_result(const Path& path, std::uint64_t size) {
  Json out = Json::object();
  out["path"] = path_text(path);
  out["sizeBytes"] = size;
  return out;
}

FileResult<void> create_new(int dirfd, const std::string& name, std::string_view content) {
  // O_EXCL: anything at the path, a dangling link included, is refused.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return fail(code::kAlreadyExists, msg::kDestinationExists);
    return std::unexpected(io_error("Could not create the file."));
  }
  if (!qova::base::write_all(fd.get(), content.data(), content.size()))
    return std::unexpected(io_error("Could not write the file."));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error("Could not flush the file."));
  return {};
}

FileResult<void> append_to(int dirfd, const std::string& name, std::string_view content) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat st;
  // Only a regular file is appended to: a FIFO or a device at the path
  // could block or act on something other than a file.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(io_error("Could not open the file for append."));
  if (!qova::base::write_all(fd.get(), content.data(), content.size()))
    return std::unexpected(io_error("Could not append to the file."));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error("Could not flush the file."));
  return {};
}

FileResult<void> replace(int dirfd, const Path& folder, const std::string& name, std::string_view content) {
  struct stat existing;
  bool exists = ::fstatat(dirfd, name.c_str(), &existing, 0) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(code::kNotAFile, msg::kDestinationIsDirectory);
  // The replacement takes the replaced file's permission bits before it
  // becomes visible under its name; a new file gets the umask's.
  const bool keep_mode = exists && S_ISREG(existing.st_mode);
  qova::base::StagedFileOptions options;
  const std::string temp = temp_name(kWriteTempPrefix);
  options.temp_name = temp;
  options.mode = keep_mode ? (existing.st_mode & 0777) : 0666;
  options.exact_mode = keep_mode;
  qova::base::AtomicFailure failure;
  options.failure = &failure;
  options.fault = [](qova::base::AtomicStep step) {
    if (step == qova::base::AtomicStep::Rename) crash_point("write-renaming");
    return 0;
  };
  // A crash can leave the temporary file; the record (made before the file
  // is, dropped after it is gone) lets the next start remove it.
  RecordedTemp recorded(dirfd, folder, temp);
  auto staged = qova::base::StagedFile::create_at(dirfd, std::move(options));
  if (!staged) return std::unexpected(io_error("Could not create the temporary file."));
  crash_point("write-temp-made");
  struct stat made;
  if (::fstat(staged->fd(), &made) != 0) return std::unexpected(io_error("Could not create the temporary file."));
  recorded.made(made.st_dev, made.st_ino);
  if (!staged->write(content)) return std::unexpected(io_error("Could not write the temporary file."));
  if (staged->commit(name)) return {};
  switch (staged->failure().step) {
    case qova::base::AtomicStep::Open:
    case qova::base::AtomicStep::Write:
    case qova::base::AtomicStep::Fsync: return std::unexpected(io_error("Could not write the temporary file."));
    // The file is in place; only the folder's flush failed.
    case qova::base::AtomicStep::FsyncDirectory: return {};
    case qova::base::AtomicStep::Rename: break;
  }
  return std::unexpected(io_error("Could not atomically replace the file."));
}

}  // namespace

std::string_view default_write_mode() { return kDefaultWriteMode; }

std::optional<std::size_t> utf8_text_length(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, 32 and then eight bytes at a time.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, b + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, b + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && b[i] < 0x80) ++i;
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t need = qova::base::utf8_sequence_at(s, i, bad);
    if (need == 0) {
      // A valid start that the end cut short: the text so far.
      const bool cut_short = i + bad >= n && (bad > 1 || (b[i] >= 0xC2 && b[i] <= 0xF4));
      if (cut_short) return i;
      return std::nullopt;
    }
    i += need;
  }
  return n;
}

FileResult<Json> read_range(const GrantStore& grants, const ReadInput& input) {
  if (input.max_bytes == 0 || input.max_bytes > kMaxReadBytes) return fail(code::kInvalidRange, msg::kMaxBytesRange);
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Read, Leaf::Resolve));

  // The object itself, reached without following a link; it is opened for
  // reading only once it is known to be a regular file.
  // Relative to its parent, as a path of the full 4096 bytes is too long
  // for the kernel to open whole.
  auto pn = open_parent_no_symlinks(auth.path);
  if (!pn) return fail(code::kNotFound, msg::kFileUnavailable);
  UniqueFd handle(::openat(pn->parent.get(), pn->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!handle || ::fstat(handle.get(), &st) != 0 || S_ISLNK(st.st_mode))
    return fail(code::kNotFound, msg::kFileUnavailable);
  if (!S_ISREG(st.st_mode)) return fail(code::kNotAFile, msg::kNotARegularFile);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  auto fd = reopen(handle.get(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(io_error("Could not open the file."));
  if (input.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(io_error("Could not seek in the file."));

  std::string buf;
  // A range that would end beyond the largest file offset is cut there: an
  // offset past the end of the file reads nothing rather than failing.
  const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - input.offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input.max_bytes, room));
  ssize_t got = -1;
  // One read call; the buffer is not cleared first, only what it returned is kept.
  buf.resize_and_overwrite(static_cast<std::size_t>(input.max_bytes), [&](char* p, std::size_t) {
    got = qova::base::retry_eintr([&] { return ::pread(fd->get(), p, want, static_cast<off_t>(input.offset)); });
    return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
  });
  if (got < 0) return std::unexpected(io_error("Could not read the file."));
  auto text = utf8_text_length(buf);
  if (!text) return fail(code::kBinaryFile, msg::kRangeNotUtf8);
  buf.resize(*text);

  const std::uint64_t read = *text;
  const std::uint64_t end = input.offset > std::numeric_limits<std::uint64_t>::max() - read
                                ? std::numeric_limits<std::uint64_t>::max()
                                : input.offset + read;
  Json out = Json::object();
  // Room for every key first: growing an object's storage copies its
  // members (their keys are const), the content included.
  out.get_ref<Json::object_t&>().reserve(6);
  out["bytesRead"] = read;
  out["content"] = std::move(buf);
  out["eof"] = end >= size;
  out["offset"] = input.offset;
  out["path"] = path_text(auth.path);
  out["sizeBytes"] = size;
  return out;
}

FileResult<Json> write_file(const GrantStore& grants, const WriteInput& input) {
  if (input.content.size() > kMaxWriteBytes) return fail(code::kFileTooLarge, msg::kWriteTooLarge);
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Write, Leaf::Resolve));
  auto name = file_name(auth.path.native());
  auto up = parent(auth.path.native());
  if (!name || !up) return fail(code::kInvalidPath, msg::kDestinationNoParent);
  auto dir = open_no_symlinks(Path(*up), O_PATH | O_DIRECTORY);
  if (!dir) return fail(code::kParentNotFound, msg::kParentNotFound);

  if (input.mode == "create")
    QOVA_TRY(create_new(dir->get(), *name, input.content));
  else if (input.mode == "append")
    QOVA_TRY(append_to(dir->get(), *name, input.content));
  else if (input.mode == "overwrite")
    QOVA_TRY(replace(dir->get(), Path(*up), *name, input.content));
  else
    return fail(code::kInvalidMode, msg::kInvalidMode);

  struct stat st;
  if (::fstatat(dir->get(), name->c_str(), &st, 0) != 0)
    return std::unexpected(io_error("Could not verify the written file."));
  return write_result(auth.path, static_cast<std::uint64_t>(st.st_size));
}

FileResult<Json> make_directory(const GrantStore& grants, const MkdirInput& input) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Write, Leaf::Resolve));
  auto failed = [] { return std::unexpected(io_error("Could not create the directory.")); };
  if (!input.recursive) {
    auto pn = open_parent_no_symlinks(auth.path);
    if (!pn || ::mkdirat(pn->parent.get(), pn->name.c_str(), 0777) != 0) return failed();
  } else {
    // Down from the root, making what is missing; no link is followed.
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed();
    for (const auto& c : components(auth.path.native())) {
      int fd = ::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(dir.get(), c.c_str(), 0777) != 0 && errno != EEXIST) return failed();
        fd = ::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return failed();
      dir = UniqueFd(fd);
    }
  }
  Json out = Json::object();
  out["path"] = path_text(auth.path);
  return out;
}

}  // namespace qova_desktop_app_lib::files
