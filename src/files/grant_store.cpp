#include "src/files/grant_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

// The grant file is small; anything larger than this is not one.
constexpr std::uint64_t kMaxGrantFileBytes = 16ull * 1024 * 1024;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

GrantStore load_grant_store(const Path& grants_path) {
  auto text = qova::base::read_file(grants_path, kMaxGrantFileBytes);
  if (!text || !qova::base::is_valid_utf8(*text)) return GrantStore{};
  auto raw = decode_grant_store(*text);
  if (!raw || raw->version != 1) return GrantStore{};
  return GrantStore{1, repair_grants(raw->grants)};
}

FileResult<void> persist_grant_store(const Path& grants_path, const GrantStore& store) {
  auto dir_text = parent(grants_path.native());
  if (!dir_text || !grants_path.is_absolute()) return std::unexpected(io_error(msg::kGrantStoreNoParent));
  Path dir(*dir_text);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(msg::kGrantStorePrepare));

  Path temp = join(dir, ".app-file-grants-" + qova::base::Uuid::v4().to_string() + ".tmp");

  auto encoded = QOVA_TRY(encode_grant_store(store));

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error(msg::kGrantStoreCreate));

  if (!write_all(fd.get(), encoded) || ::fdatasync(fd.get()) != 0) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(io_error(msg::kGrantStorePersist));
  }
  if (::rename(temp.c_str(), grants_path.c_str()) != 0) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(io_error(msg::kGrantStoreCommit));
  }
  return {};
}

}  // namespace qova_desktop_app_lib::files
