/*
 * Loads the grant list from its file and replaces that file as a whole. Loading passes the text
 * through decoding, a version test and repair, and falls back to an empty list; what repair drops
 * stays in the file until a later persist. Saving turns the step that failed into its sentence.
 */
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

}  // namespace

GrantStore load_grant_store(const Path& grants_path) {
  auto text = qova::base::read_file(grants_path, kMaxGrantFileBytes);
  if (!text || !qova::base::is_valid_utf8(*text)) return GrantStore{};
  auto raw = decode_grant_store(*text);
  // A text without a version decodes as 1 and passes; version 2 gives an empty list.
  if (!raw || raw->version != 1) return GrantStore{};
  return GrantStore{1, repair_grants(raw->grants)};
}

FileResult<void> persist_grant_store(const Path& grants_path, const GrantStore& store) {
  auto dir_text = parent(grants_path.native());
  // A relative path is refused with the same sentence as one without a parent.
  if (!dir_text || !grants_path.is_absolute()) return std::unexpected(io_error(msg::kGrantStoreNoParent));
  Path dir(*dir_text);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code decides, since create_directories also returns false when the folder already
  // exists.
  if (ec) return std::unexpected(io_error(msg::kGrantStorePrepare));

  auto encoded = QOVA_TRY(encode_grant_store(store));

  using qova::base::AtomicStep;
  qova::base::AtomicFailure failure;
  qova::base::StagedFileOptions options;
  options.mode = 0600;
  options.temp_name =
      std::string(kGrantTempPrefix) + qova::base::Uuid::v4().to_string() + std::string(kGrantTempSuffix);
  options.failure = &failure;
  if (qova::base::write_file_atomic(grants_path, encoded, options)) return {};
  switch (failure.step) {
    case AtomicStep::Open: return std::unexpected(io_error(msg::kGrantStoreCreate));
    case AtomicStep::Write:
    case AtomicStep::Fsync: return std::unexpected(io_error(msg::kGrantStorePersist));
    case AtomicStep::Rename: return std::unexpected(io_error(msg::kGrantStoreCommit));
    // Counted as success: after the rename, an error would make the grant commands keep their old
    // list while the file holds the new one.
    case AtomicStep::FsyncDirectory: break;  // the new file is in place
  }
  return {};
}

}  // namespace qova_desktop_app_lib::files
